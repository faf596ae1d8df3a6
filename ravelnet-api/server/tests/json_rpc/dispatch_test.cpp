// JSON-RPC framing and dispatch, without sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ravelnet/api/json_rpc.hpp"

namespace ravelnet::api {
namespace {

using nlohmann::json;

// Feeds request texts straight into handle_rpc_message and compares the answers as JSON. run()
// gives each message its own io_context and runs it on the calling thread until the answer is
// ready, so no socket or second thread takes part. test_module() supplies the handlers, which
// between them cover success, refused params, a thrown exception, a long result and a coroutine.
// This counter is the one piece of state the tests share and nothing resets it, so a test must
// compare it with a value taken earlier. The last test leaves dispatch aside and checks how
// RpcModule registers and merges names.
std::atomic<int> notified{0};

// "add" takes a and b by name or by position, as the method handlers will.
RpcOutcome add(const RpcParams& p) {
    json a, b;
    if (p.by_name()) {
        // contains() has to come first: p is const, and operator[] on a const json object requires
        // the key to exist. With both members missing the error names `a`, since it is looked up
        // first.
        if (!p.value.contains("a")) {
            return tl::unexpected(RpcError::invalid_params("missing field `a`"));
        }
        if (!p.value.contains("b")) {
            return tl::unexpected(RpcError::invalid_params("missing field `b`"));
        }
        a = p.value["a"];
        b = p.value["b"];
    } else {
        // Only too few values are refused and extra ones are ignored, so [2,3,4] adds 2 and 3.
        // Absent params arrive as an empty array and end here with "invalid length 0".
        if (p.value.size() < 2) {
            return tl::unexpected(
                RpcError::invalid_params("invalid length " + std::to_string(p.value.size())));
        }
        a = p.value[0];
        b = p.value[1];
    }
    // Holds for signed and unsigned integers but not for floats, so 2.0 is refused as well as "2".
    if (!a.is_number_integer() || !b.is_number_integer()) {
        return tl::unexpected(RpcError::invalid_params("invalid type"));
    }
    return json(a.get<long>() + b.get<long>());
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot stand in a
// function that returns the module.
RpcModule test_module() {
    RpcModule m;
    EXPECT_TRUE(m.register_sync_method("add", add));
    EXPECT_TRUE(
        m.register_sync_method("echo", [](const RpcParams& p) -> RpcOutcome { return p.value; }));
    // Wraps the params text in a JSON string, where "echo" returns the parsed tree. The difference
    // shows what parsing would lose.
    EXPECT_TRUE(m.register_sync_method(
        "raw", [](const RpcParams& p) -> RpcOutcome { return json(p.raw); }));
    EXPECT_TRUE(m.register_sync_method("fail", [](const RpcParams&) -> RpcOutcome {
        return tl::unexpected(RpcError::server_error(-32010));
    }));
    // The counter is the only trace a notification leaves, as its result is never sent.
    EXPECT_TRUE(m.register_sync_method("notify", [](const RpcParams&) -> RpcOutcome {
        ++notified;
        return json(true);
    }));
    // Leaves by an exception instead of an error value. The caller must still get an answer, and
    // the expected "Internal error" does not carry the text "bug".
    EXPECT_TRUE(m.register_sync_method(
        "throws", [](const RpcParams&) -> RpcOutcome { throw std::runtime_error("bug"); }));
    // 200 characters are more than the 150-byte response limit used below, whatever the framing
    // adds.
    EXPECT_TRUE(m.register_sync_method(
        "big", [](const RpcParams&) -> RpcOutcome { return json(std::string(200, 'x')); }));
    // The lambda captures nothing, so the coroutine needs no closure object to stay alive, and it
    // takes its params by value so that they live in its own frame.
    EXPECT_TRUE(m.register_method("async", [](RpcParams p) -> asio::awaitable<RpcOutcome> {
        co_return json(p.value.size());
    }));
    return m;
}

// Returns the response text, or nullopt when the message calls for none. io.run() returns only
// once the coroutine has finished, so f.get() does not block, and m and text outlive their use. An
// exception escaping the dispatcher would be rethrown by f.get() and fail the test.
std::optional<std::string> run(const RpcModule& m, std::string text, RpcLimits limits = {}) {
    asio::io_context io;
    auto f = asio::co_spawn(io, handle_rpc_message(m, text, limits), asio::use_future);
    io.run();
    return f.get();
}

TEST(JsonRpc, Calls) {
    const auto m = test_module();
    struct Case {
        const char* name;
        std::string request;
        std::string response;  // compared as JSON
    };
    // The id in a response depends on how far the request could be understood. A wrong version
    // still echoes id 1, while text that does not parse, an object as id, or a member given twice
    // is answered with a null id. The "too deep" row is well-formed JSON, 200 nested arrays, so
    // its parse error comes from the depth alone.
    const std::vector<Case> cases = {
        {"by name", R"({"jsonrpc":"2.0","id":1,"method":"add","params":{"a":2,"b":3,"c":9}})",
         R"({"jsonrpc":"2.0","id":1,"result":5})"},
        {"by position", R"({"jsonrpc":"2.0","id":"x","method":"add","params":[2,3,4]})",
         R"({"jsonrpc":"2.0","id":"x","result":5})"},
        {"invalid params", R"({"jsonrpc":"2.0","id":2,"method":"add","params":{"a":1}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params",
             "data":"missing field `b`"}})"},
        {"absent params are an empty array", R"({"jsonrpc":"2.0","id":3,"method":"echo"})",
         R"({"jsonrpc":"2.0","id":3,"result":[]})"},
        {"null params are absent", R"({"jsonrpc":"2.0","id":3,"method":"echo","params":null})",
         R"({"jsonrpc":"2.0","id":3,"result":[]})"},
        {"async method", R"({"jsonrpc":"2.0","id":4,"method":"async","params":[1,2,3]})",
         R"({"jsonrpc":"2.0","id":4,"result":3})"},
        {"server error", R"({"jsonrpc":"2.0","id":5,"method":"fail"})",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32010,"message":"Server error"}})"},
        {"unknown method", R"({"jsonrpc":"2.0","id":6,"method":"nope"})",
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found"}})"},
        {"names are case-sensitive", R"({"jsonrpc":"2.0","id":7,"method":"Add","params":[1,2]})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
        {"method throws", R"({"jsonrpc":"2.0","id":8,"method":"throws"})",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":"Internal error"}})"},
        {"null id is a call", R"({"jsonrpc":"2.0","id":null,"method":"add","params":[1,1]})",
         R"({"jsonrpc":"2.0","id":null,"result":2})"},
        {"parse error", R"({"jsonrpc":"2.0","id":1,"method":"add")",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {"trailing text", R"({"jsonrpc":"2.0","id":1,"method":"add"} x)",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {"not UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {"too deep", std::string(200, '[') + std::string(200, ']'),
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {"empty batch", "[]",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
        {"not an object", "42",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
        {"no version", R"({"id":1,"method":"add","params":[1,2]})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid request"}})"},
        {"wrong version", R"({"jsonrpc":"1.0","id":1,"method":"add","params":[1,2]})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid request"}})"},
        {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":5})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid request"}})"},
        {"scalar params", R"({"jsonrpc":"2.0","id":1,"method":"echo","params":5})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid request"}})"},
        {"object id", R"({"jsonrpc":"2.0","id":{},"method":"echo"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
        {"method given twice", R"({"jsonrpc":"2.0","id":1,"method":"echo","method":"add"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
        {"invalid request without id is answered", R"({"jsonrpc":"2.0","method":1})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(m, c.request);
        // Stops here on a missing response, since the next line dereferences the optional.
        ASSERT_TRUE(r);
        // Parsing both sides makes member order and whitespace irrelevant; the raw text is printed
        // on a mismatch.
        EXPECT_EQ(json::parse(*r), json::parse(c.response)) << *r;
    }
}

TEST(JsonRpc, ParamsKeepTheirExactText) {
    const auto m = test_module();
    // A reader that refuses a member given twice needs the text: the tree keeps only one.
    const auto r = run(m, R"({"jsonrpc":"2.0","id":1,"method":"raw",
                              "params": {"topic":"YQ==","topic":"Yg=="}})");
    ASSERT_TRUE(r);
    // The result is a JSON string holding the params text. It starts at the brace, without the
    // space that follows the colon in the request, and keeps both `topic` members.
    EXPECT_EQ(json::parse(*r)["result"], R"({"topic":"YQ==","topic":"Yg=="})");
}

TEST(JsonRpc, IdIsEchoedAsSent) {
    const auto m = test_module();
    // The id has 23 digits, more than a 64-bit integer can hold.
    const auto r = run(m, R"({"jsonrpc":"2.0","id":12345678901234567890123,"method":"fail"})");
    ASSERT_TRUE(r);
    // Searches the raw text, because json::parse would turn this id into a double and hide a loss
    // of digits.
    EXPECT_NE(r->find(R"("id":12345678901234567890123)"), std::string::npos) << *r;
    // An escaped quote inside the id must stay escaped in the response, or the text would no
    // longer parse.
    const auto s = run(m, R"({"jsonrpc":"2.0","id":"a\"b","method":"fail"})");
    ASSERT_TRUE(s);
    EXPECT_EQ(json::parse(*s)["id"], "a\"b");
}

TEST(JsonRpc, NotificationsRunWithoutResponse) {
    const auto m = test_module();
    // Other tests may have raised the counter already, so only the difference from this value
    // counts.
    const int before = notified;
    EXPECT_FALSE(run(m, R"({"jsonrpc":"2.0","method":"notify"})"));
    EXPECT_EQ(notified, before + 1);
    // A notification gets no answer even when it fails: the unknown method is not reported.
    EXPECT_FALSE(run(m, R"({"jsonrpc":"2.0","method":"unknown"})"));
    // A batch made up of notifications yields no response at all, not an empty array. Only its
    // first entry names a known method, so the count rises by one, to before + 2.
    EXPECT_FALSE(run(m, R"([{"jsonrpc":"2.0","method":"notify"},{"jsonrpc":"2.0","method":"x"}])"));
    EXPECT_EQ(notified, before + 2);
}

TEST(JsonRpc, BatchesAnswerEachCallInOrder) {
    const auto m = test_module();
    const auto r = run(m, R"([
        {"jsonrpc":"2.0","id":1,"method":"add","params":[1,2]},
        {"jsonrpc":"2.0","method":"notify"},
        {"jsonrpc":"2.0","id":2,"method":"nope"},
        1,
        {"jsonrpc":"2.0","id":3,"method":"add","params":{"a":5,"b":5}}
    ])");
    ASSERT_TRUE(r);
    // Five entries give four answers. The notification leaves no gap, and the bare 1 gets an error
    // with a null id in its own place. Array comparison is sensitive to order, so this also fixes
    // the sequence.
    EXPECT_EQ(json::parse(*r), json::parse(R"([
        {"jsonrpc":"2.0","id":1,"result":3},
        {"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}},
        {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}},
        {"jsonrpc":"2.0","id":3,"result":10}
    ])"));
}

TEST(JsonRpc, RequestAndResponseLimits) {
    const auto m = test_module();
    // The request limit comes first, then the response limit, both in bytes. The call below has 54
    // bytes and passes.
    RpcLimits limits{100, 150};
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"add","params":[1,2]})";
    EXPECT_EQ(json::parse(*run(m, call, limits))["result"], 3);

    // 51 bytes before the filler, 60 of filler and 3 after make 114, over the limit of 100. The
    // refusal carries a null id although the text holds id 1.
    const std::string over =
        R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[")" + std::string(60, 'x') + "\"]}";
    ASSERT_GT(over.size(), limits.max_request_bytes);
    EXPECT_EQ(json::parse(*run(m, over, limits)), json::parse(R"({"jsonrpc":"2.0","id":null,
                  "error":{"code":-32600,"message":"Request is too big"}})"));

    // Here the request was accepted and its method ran, so the error keeps the id 9.
    EXPECT_EQ(json::parse(*run(m, R"({"jsonrpc":"2.0","id":9,"method":"big"})", limits)),
              json::parse(R"({"jsonrpc":"2.0","id":9,
                  "error":{"code":-32603,"message":"Response is too big"}})"));

    // Each response fits, the batch does not.
    std::string five = "[" + call;
    // Five calls of 54 bytes with commas and brackets make 276 bytes, which is why the request
    // limit is raised to 1000 below. A compact answer such as {"jsonrpc":"2.0","id":1,"result":3}
    // takes 35 bytes, so five take 175 and exceed 150.
    for (int i = 0; i < 4; ++i) {
        five += "," + call;
    }
    const auto batch = run(m, five + "]", RpcLimits{1000, 150});
    // One error object with a null id replaces the whole array; no partial batch is sent.
    EXPECT_EQ(json::parse(*batch), json::parse(R"({"jsonrpc":"2.0","id":null,
                  "error":{"code":-32603,"message":"Response is too big"}})"));
}

// Mangled messages never crash the dispatcher, and whatever it answers is JSON.
TEST(JsonRpc, MangledMessagesAreAnsweredWithJsonOrNothing) {
    const auto m = test_module();
    const std::vector<std::string> seeds = {
        R"({"jsonrpc":"2.0","id":1,"method":"add","params":{"a":2,"b":3}})",
        R"([{"jsonrpc":"2.0","id":"x","method":"echo","params":["a\"b",{"c":[1,2]}]},
            {"jsonrpc":"2.0","method":"notify"}])",
        R"({"jsonrpc":"2.0","id":null,"method":"raw","params":{"k":"\u00e9","k":true}})",
    };
    // Holds JSON punctuation, number characters and the letters of true, false and null, so that
    // edits often stay close to valid JSON. The last three bytes are a control character and the
    // two halves of a UTF-8 sequence, which break the encoding when inserted singly.
    const std::string alphabet = "{}[]\",:\\ 0123456789eE.-+truefalsnul\x01\xc3\xa9";
    // The fixed seed makes the same messages come up on every run, so a failure can be repeated.
    std::mt19937 rng(20261231);
    for (int i = 0; i < 3000; ++i) {
        std::string text = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        // Erasing can empty the text, and rng() % text.size() would then divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const auto at = rng() % text.size();
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(text.begin() + static_cast<long>(at), c);
                    break;
                default:
                    // erase() stops at the end of the text, so a count reaching past it is
                    // allowed.
                    text.erase(at, 1 + rng() % 3);
            }
        }
        SCOPED_TRACE(text);
        const auto r = run(m, text);
        // No answer is a valid outcome, as an edit can turn a call into a notification, for
        // instance by damaging its "id" key.
        if (r) {
            EXPECT_TRUE(json::accept(*r)) << *r;
        }
    }
}

TEST(RpcModule, RefusesDuplicateNamesAndMergesInOrder) {
    RpcModule admin;
    auto ok = [](const RpcParams&) -> RpcOutcome { return json(true); };
    ASSERT_TRUE(admin.register_sync_method("getInfo", ok));
    ASSERT_TRUE(admin.register_sync_method("getPeers", ok));
    EXPECT_FALSE(admin.register_sync_method("getInfo", ok));
    EXPECT_TRUE(admin.register_sync_method("getinfo", ok));  // another name

    RpcModule message;
    ASSERT_TRUE(message.register_sync_method("popMessage", ok));
    ASSERT_TRUE(message.register_sync_method("getPeers", ok));
    // Merging into a copy leaves admin as the reference for the comparison and for the merge
    // further down.
    RpcModule copy_of_admin = admin;
    // Only getPeers clashes, yet popMessage must not be added either: a refused merge changes
    // nothing.
    const auto clash = copy_of_admin.merge(message);
    EXPECT_FALSE(clash);
    EXPECT_EQ(copy_of_admin.method_names(), admin.method_names());  // unchanged

    RpcModule topics;
    ASSERT_TRUE(topics.register_sync_method("getTopics", ok));
    ASSERT_TRUE(admin.merge(std::move(topics)));
    // Merged names follow the existing ones in order of registration, not alphabetically.
    EXPECT_EQ(admin.method_names(),
              (std::vector<std::string>{"getInfo", "getPeers", "getinfo", "getTopics"}));
}

}  // namespace
}  // namespace ravelnet::api
