// The 25 JSON-RPC methods on a stand-in node: every method by name and by position, every
// error code, message waits and replies, batches and notifications, and rpc.discover.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../../src/rpc_methods/method_set.hpp"
#include "fake_node.hpp"
#include "ravelnet/api/base64.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeNode;
using testing::FakeRoute;

// The key comes from fixed bytes, so it is the same in each run. The tests use it as the owner of
// 400:aa::/64 and as the sender of received messages, so expected texts can be built from it.
const PublicKey kOther = PublicKey::from(SecretKey(SecretKey::Bytes{9}));

// Drives the coroutine to its end on a private io_context. io.run() returns once no work is left,
// timed waits included, so the future is ready when f.get() reads it; the other way round, f.get()
// would block for good. An exception thrown in the handler comes out of f.get(). An empty optional
// means the message got no answer, as with a batch of notifications.
std::optional<std::string> run(const RpcModule& m, const std::string& text) {
    asio::io_context io;
    auto f = asio::co_spawn(io, handle_rpc_message(m, text), asio::use_future);
    io.run();
    return f.get();
}

// The fixture shares one node between the test body and the module's handlers. A test sets up or
// inspects the node directly and makes its calls through the module. GoogleTest builds a new
// fixture for each test, so no state passes from one test to the next.
class RpcMethods : public ::testing::Test {
  protected:
    // An ASSERT_ macro returns from the function and so cannot be used in a constructor, hence
    // EXPECT_TRUE.
    RpcMethods() : node_(std::make_shared<FakeNode>()) {
        auto m = ::ravelnet::detail::rpc::all_methods<FakeNode>(node_);
        EXPECT_TRUE(m);
        module_ = std::move(*m);
    }

    // The whole response, keys in the order sent.
    ordered_json call(const std::string& method, const std::string& params) {
        // Both arguments are pasted into the request as they are, so params must itself be valid
        // JSON text: an object, an array or null.
        const auto text = run(module_, R"({"jsonrpc":"2.0","id":1,"method":")" + method +
                                           R"(","params":)" + params + "}");
        EXPECT_TRUE(text);
        // A missing answer is parsed as JSON null, so the empty optional is not dereferenced; the
        // check above has by then recorded the failure.
        return ordered_json::parse(text.value_or("null"));
    }
    // The result as compact text, or "error <code>".
    std::string outcome(const std::string& method, const std::string& params) {
        // Since dump() writes no spaces and ordered_json keeps the order of arrival, comparing
        // this text also checks the order of the members. For an error just the code is kept, so a
        // test that cares about the message or data must use call() instead.
        const auto r = call(method, params);
        if (r.contains("error")) {
            return "error " + std::to_string(r["error"]["code"].get<int>());
        }
        return r["result"].dump();
    }

    static std::string b64(std::string_view s) { return base64::encode(s); }

    // The module is built from this pointer. A test that puts another node here must also rebuild
    // module_, or its calls would still reach the old node.
    std::shared_ptr<FakeNode> node_;
    RpcModule module_;
};

std::string key_hex(const PublicKey& k) {
    return k.to_string();
}

// One step of a session: the call by name, the same call by position, and what it answers.
struct Step {
    std::string method;
    // The params text as a JSON object; positional below holds the same arguments as a JSON array.
    std::string named;
    std::string positional;
    // Compared with what outcome() returns: compact JSON of the result, or "error" and the code.
    std::string expect;
};

TEST_F(RpcMethods, EveryMethodByNameAndByPosition) {
    const std::string ep = "tcp://[::1]:9651";
    // This text is built from the fixture's first node, yet it is compared with answers from the
    // nodes made in the loop below. It therefore relies on each new FakeNode having the same
    // subnet and key.
    const std::string me = R"({"nodeSubnet":"400:1:2:3::/64","nodePubkey":")" +
                           key_hex(node_->node_public_key()) + R"("})";
    const std::string peer =
        R"([{"endpoint":{"proto":"tcp","socketAddr":"[::1]:9651"},"type":"static",)"
        R"("connectionState":"connecting","txBytes":0,"rxBytes":0,"discovered":3,)"
        R"("lastConnected":null}])";
    const std::string hello = b64("hello");
    // The steps form one script, and later ones depend on what earlier ones left behind.
    // getTopicSources answers -32030 until addTopic has run, then an empty list. Adding
    // 400:dd::/64 twice lists it twice, and a single removeTopicSource clears both. Removing a
    // topic that is already gone still answers true. A step added in the middle can change the
    // answers expected after it.
    const std::vector<Step> steps = {
        {"getInfo", "{}", "[]", me},
        {"getInfo", R"({"x":1})", "[1,2]", me},
        {"getPublicKeyFromIp", R"({"ip":"400:aa::1"})", R"(["400:aa::1"])",
         R"({"NodePubKey":")" + key_hex(kOther) + R"("})"},
        {"getPeers", "{}", "[]", "[]"},
        {"addPeer", R"({"endpoint":")" + ep + R"("})", R"([")" + ep + R"("])", "true"},
        {"getPeers", "{}", "[]", peer},
        {"deletePeer", R"({"endpoint":")" + ep + R"("})", R"([")" + ep + R"("])", "true"},
        {"getSelectedRoutes", "{}", "[]",
         R"([{"subnet":"400:aa::/64","nextHop":"TCP [::1]:1 <-> [::1]:2","metric":13,"seqno":5}])"},
        {"getFallbackRoutes", "{}", "[]",
         R"([{"subnet":"400:aa::/64","nextHop":"TCP [::1]:3 <-> [::1]:4","metric":"infinite",)"
         R"("seqno":7}])"},
        {"getQueriedSubnets", "{}", "[]", R"([{"subnet":"400:bb::/64","expiration":"37"}])"},
        {"getNoRouteEntries", "{}", "[]", R"([{"subnet":"400:cc::/64","expiration":"0"}])"},
        {"getDefaultTopicAction", "{}", "[]", "true"},
        {"setDefaultTopicAction", R"({"accept":false})", "[false]", "true"},
        {"getDefaultTopicAction", "{}", "[]", "false"},
        {"getTopicSources", R"({"topic":")" + hello + R"("})", R"([")" + hello + R"("])",
         "error -32030"},
        {"addTopic", R"({"topic":")" + hello + R"("})", R"([")" + hello + R"("])", "true"},
        {"getTopics", "{}", "[]", R"([")" + hello + R"("])"},
        {"getTopicSources", R"({"topic":")" + hello + R"("})", R"([")" + hello + R"("])", "[]"},
        {"addTopicSource", R"({"topic":")" + hello + R"(","subnet":"400:dd::/64"})",
         R"([")" + hello + R"(","400:dd::/64"])", "true"},
        {"addTopicSource", R"({"subnet":"400:dd::/64","topic":")" + hello + R"("})",
         R"([")" + hello + R"(","400:dd::/64"])", "true"},
        {"getTopicSources", R"({"topic":")" + hello + R"("})", R"([")" + hello + R"("])",
         R"(["400:dd::/64","400:dd::/64"])"},
        {"removeTopicSource", R"({"topic":")" + hello + R"(","subnet":"400:dd::/64"})",
         R"([")" + hello + R"(","400:dd::/64"])", "true"},
        {"getTopicSources", R"({"topic":")" + hello + R"("})", R"([")" + hello + R"("])", "[]"},
        {"getTopicForwardSocket", R"({"topic":")" + hello + R"("})", R"([")" + hello + R"("])",
         "null"},
        {"setTopicForwardSocket", R"({"topic":")" + hello + R"(","socketPath":"/no/such.sock"})",
         R"([")" + hello + R"(","/no/such.sock"])", "true"},
        {"getTopicForwardSocket", R"({"topic":")" + hello + R"("})", R"([")" + hello + R"("])",
         R"("/no/such.sock")"},
        {"setTopicForwardSocket", R"({"topic":")" + hello + R"(","socket_path":"/b.sock"})",
         R"([")" + hello + R"(","/b.sock"])", "true"},
        {"getTopicForwardSocket", R"({"topic":")" + hello + R"("})", R"([")" + hello + R"("])",
         R"("/b.sock")"},
        {"removeTopicForwardSocket", R"({"topic":")" + hello + R"("})", R"([")" + hello + R"("])",
         "true"},
        {"getTopicForwardSocket", R"({"topic":")" + hello + R"("})", R"([")" + hello + R"("])",
         "null"},
        {"removeTopic", R"({"topic":")" + hello + R"("})", R"([")" + hello + R"("])", "true"},
        {"getTopics", "{}", "[]", "[]"},
        {"removeTopic", R"({"topic":")" + hello + R"("})", R"([")" + hello + R"("])", "true"},
        {"addTopic", R"({"topic":""})", R"([""])", "true"},
        {"getTopics", "{}", "[]", R"([""])"},
    };
    // The whole script runs twice, first with params by name and then by position, on a new node
    // each time, so that both passes start from the same state.
    for (const bool by_name : {true, false}) {
        node_ = std::make_shared<FakeNode>();
        // getPublicKeyFromIp asks for 400:aa::1, which lies inside this /64, so the answer is the
        // key of its owner.
        node_->owners = {{*Subnet::parse("400:aa::/64"), kOther}};
        node_->selected = {{*Subnet::parse("400:aa::/64"), "TCP [::1]:1 <-> [::1]:2",
                            ravelnet::Metric(13), SeqNo(5)}};
        // An infinite metric is sent as the string "infinite", while the selected route's 13 is
        // sent as a number.
        node_->fallback = {{*Subnet::parse("400:aa::/64"), "TCP [::1]:3 <-> [::1]:4",
                            ravelnet::Metric::infinite(), SeqNo(7)}};
        // The answer is in whole seconds, as a string. The extra 500 ms leaves room for the time
        // that passes before the step runs: 37.5 s less a few milliseconds still gives "37", where
        // a plain 37 s could already read "36".
        node_->queried = {{*Subnet::parse("400:bb::/64"), Clock::now() + 37500ms}};
        // An expiry in the past is answered as "0", not as a negative number.
        node_->no_route = {{*Subnet::parse("400:cc::/64"), Clock::now() - 1s}};
        // The module made by the fixture still works on the node it was given, so a new one is
        // built on the new node.
        module_ = std::move(*::ravelnet::detail::rpc::all_methods<FakeNode>(node_));
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const auto& s = steps[i];
            // Several steps share a method name, so the index is needed to tell which of them
            // failed.
            SCOPED_TRACE((by_name ? "by name, step " : "by position, step ") + std::to_string(i) +
                         " " + s.method);
            EXPECT_EQ(outcome(s.method, by_name ? s.named : s.positional), s.expect);
        }
    }
}

TEST_F(RpcMethods, ErrorCodes) {
    // With an owner for 400:aa::/64, the bracketed address and the one with a prefix length fail
    // for their form (-32007) and not for want of an owner. The well-formed 400:ee::1 has no owner
    // and gives -32008.
    node_->owners = {{*Subnet::parse("400:aa::/64"), kOther}};
    // This message is valid ("aGk=" is "hi"), so the pushMessageReply cases can fail only on the
    // id: one has 15 digits, the other has 16 characters but ends in g.
    const std::string msg = R"({"dst":{"ip":"400:aa::1"},"payload":"aGk="})";
    // These 256 bytes are proper base64, so pushMessage refuses the topic with -32015 and not with
    // a decoding error.
    const std::string big_topic = b64(std::string(256, 't'));
    struct Case {
        std::string method;
        std::string params;
        int code;
    };
    // Topics must be strict base64: padding is required, spaces and the URL alphabet are refused,
    // and so are stray bits. "YQ==" is the letter a, but in "YR==" the four bits left over after
    // that byte are 0001 instead of zero. Where both arguments are bad, as in addTopicSource with
    // "YQ" and "nope", the topic's code -32021 wins over the subnet's -32023. Method names are
    // case-sensitive, so getinfo is not found.
    const std::vector<Case> cases = {
        {"getPublicKeyFromIp", R"(["nope"])", -32007},
        {"getPublicKeyFromIp", R"(["[400:aa::1]"])", -32007},
        {"getPublicKeyFromIp", R"(["400:aa::1/64"])", -32007},
        {"getPublicKeyFromIp", R"(["400:ee::1"])", -32008},
        {"getPublicKeyFromIp", R"(["10.0.0.1"])", -32008},
        {"addPeer", R"(["[::1]:9651"])", -32009},
        {"addPeer", R"(["udp://[::1]:9651"])", -32009},
        {"deletePeer", R"(["[::1]:9651"])", -32012},
        {"deletePeer", R"(["tcp://[::1]:9651"])", -32011},
        {"popMessage", "[]", -32014},
        {"popMessage", R"({"topic":"YQ"})", -32013},
        {"popMessage", R"([false, 5, "YQ="])", -32013},
        {"pushMessage",
         R"([{"dst":{"ip":"400:aa::1"},"topic":")" + big_topic + R"(","payload":""}])", -32015},
        {"pushMessageReply", R"(["0123456789abcde",)" + msg + "]", -32018},
        {"pushMessageReply", R"(["0123456789abcdeg",)" + msg + "]", -32018},
        {"getMessageInfo", R"(["zz"])", -32020},
        {"getMessageInfo", R"(["0011223344556677"])", -32019},
        {"addTopic", R"(["YQ"])", -32021},
        {"addTopic", R"(["-_8="])", -32021},
        {"addTopic", R"(["Y Q=="])", -32021},
        {"removeTopic", R"(["YR=="])", -32021},
        {"getTopicSources", R"(["YQ="])", -32021},
        {"getTopicSources", R"(["YQ=="])", -32030},
        {"addTopicSource", R"(["YQ==","nope"])", -32023},
        {"addTopicSource", R"(["YQ","nope"])", -32021},
        {"removeTopicSource", R"(["YQ==","400::/200"])", -32023},
        {"getTopicForwardSocket", R"(["!"])", -32021},
        {"setTopicForwardSocket", R"(["!","/x"])", -32021},
        {"removeTopicForwardSocket", R"(["!"])", -32021},
        {"getinfo", "[]", -32601},
        {"GetInfo", "[]", -32601},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params);
        const auto r = call(c.method, c.params);
        // An ASSERT, because reading a missing member of a const JSON object is undefined
        // behaviour.
        ASSERT_TRUE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["error"]["code"], c.code);
        // An unknown method has its own standard message. The other codes here share one text, so
        // a client can tell them apart by the number alone.
        EXPECT_EQ(r["error"]["message"], c.code == -32601 ? "Method not found" : "Server error");
        EXPECT_FALSE(r["error"].contains("data"));
    }
    // Nothing was changed by the refused calls.
    EXPECT_TRUE(node_->pushes.empty());
    EXPECT_TRUE(node_->topic_entries.empty());
    EXPECT_TRUE(node_->peers.empty());
}

TEST_F(RpcMethods, UnreadableParamsAreInvalidParamsWithTheReadersText) {
    struct Case {
        std::string method;
        std::string params;
        // A part of the reader's text that must appear in the error's data member.
        std::string data;
    };
    // These params fail while being read into the method's parameters, which gives -32602 in place
    // of a method's own code. A payload with bad base64 ("aGk" without padding) belongs here,
    // whereas a bad topic is refused with a server error. socket_path and socketPath are two
    // spellings of one field, so giving both counts as a duplicate and is reported under the first
    // spelling.
    const std::vector<Case> cases = {
        {"addPeer", "[]", "invalid length 0, expected struct ParamsObject with 1 element"},
        {"addPeer", "{}", "missing field `endpoint`"},
        {"addPeer", R"({"endpoint":5})", "invalid type: integer `5`, expected a string"},
        {"addTopic", R"({"topic":"YQ==","topic":"Yg=="})", "duplicate field `topic`"},
        {"addTopicSource", R"(["YQ=="])",
         "invalid length 1, expected struct ParamsObject with 2 elements"},
        {"setTopicForwardSocket", R"({"topic":"YQ==","socket_path":"/a","socketPath":"/b"})",
         "duplicate field `socket_path`"},
        {"setDefaultTopicAction", R"(["yes"])", "invalid type: string \"yes\", expected a boolean"},
        {"popMessage", R"({"timeout":-1})", "invalid value: integer `-1`, expected u64"},
        {"popMessage", R"([1])", "invalid type: integer `1`, expected a boolean"},
        {"pushMessage", R"([{"payload":"aGk="}])", "missing field `dst`"},
        {"pushMessage", R"({"message":{"dst":{"ip":"400::1"},"payload":"aGk"}})", ""},
        {"getMessageInfo", R"({"id":null})", "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params);
        const auto r = call(c.method, c.params);
        ASSERT_TRUE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["error"]["code"], -32602);
        EXPECT_EQ(r["error"]["message"], "Invalid params");
        // Checked first because get<std::string>() throws on a value of another type.
        ASSERT_TRUE(r["error"]["data"].is_string());
        // A substring search, so the reader may add more around the expected part, such as a
        // position.
        EXPECT_NE(r["error"]["data"].get<std::string>().find(c.data), std::string::npos)
            << r["error"]["data"];
    }
    // None of the unreadable calls got as far as changing the node.
    EXPECT_TRUE(node_->topic_entries.empty());
    EXPECT_TRUE(node_->pushes.empty());
}

TEST_F(RpcMethods, ExtraMembersAndSurplusElementsAreIgnored) {
    EXPECT_EQ(outcome("addPeer", R"({"endpoint":"tcp://[::1]:1","other":[1,2]})"), "true");
    EXPECT_EQ(outcome("addPeer", R"(["tcp://[::1]:2", 7])"), "true");
    // The surplus 7 in the call before was dropped and the endpoint was still added, so adding the
    // same endpoint again is refused as a duplicate with -32010.
    EXPECT_EQ(outcome("addPeer", R"(["tcp://[::1]:2"])"), "error -32010");
    EXPECT_EQ(outcome("addTopic", R"({"topic":"YQ==","subnet":"x"})"), "true");
    // Ports 1 and 2; the refused duplicate left no second entry.
    EXPECT_EQ(node_->peers.size(), 2u);
}

// Builds a message from kOther to a fixed destination. The id is random, so two messages with the
// same payload can still be told apart. With the default empty topic, the answer of popMessage has
// no topic member.
ReceivedMessage message(std::string_view payload, Topic topic = {}) {
    ReceivedMessage m;
    m.id = MessageId::random();
    m.src_ip = kOther.address();
    m.src_pk = kOther;
    m.dst_ip = asio::ip::make_address("400:1:2:3::1");
    m.dst_pk = PublicKey::from(SecretKey(SecretKey::Bytes{7}));
    m.topic = std::move(topic);
    m.data.assign(payload.begin(), payload.end());
    return m;
}

TEST_F(RpcMethods, PopMessagePeeksAndTakes) {
    const auto m = message("hi");
    node_->deliver(m);
    // Member order matters here, because the text is compared as a whole. There is no topic
    // member, since the message was built without one.
    const std::string expect = R"({"id":")" + m.id.as_hex() + R"(","srcIp":")" +
                               kOther.address().to_string() + R"(","srcPk":")" + key_hex(kOther) +
                               R"(","dstIp":"400:1:2:3::1","dstPk":")" + key_hex(m.dst_pk) +
                               R"(","payload":"aGk="})";
    // Peeking twice, by name and by position, gives the same message and leaves it in the inbox.
    // Nulls for the timeout and topic count as not given.
    EXPECT_EQ(outcome("popMessage", R"({"peek":true})"), expect);
    EXPECT_EQ(outcome("popMessage", R"([true, null, null])"), expect);
    EXPECT_EQ(node_->inbox_size(), 1u);
    // Params of null mean that no parameter is given, so peek is off and the message is taken out.
    // The next call finds the inbox empty and, having no timeout, answers -32014 at once.
    EXPECT_EQ(outcome("popMessage", "null"), expect);
    EXPECT_EQ(node_->inbox_size(), 0u);
    EXPECT_EQ(outcome("popMessage", "[]"), "error -32014");

    // With a topic only that topic's messages are answered, carrying the topic.
    node_->deliver(message("a", {'a'}));
    node_->deliver(message("b", {'b'}));
    // "Yg==" is the letter b. The message under topic a came first but is passed over, and it is
    // the one still counted in the inbox below.
    const auto b = call("popMessage", R"({"topic":"Yg=="})");
    EXPECT_EQ(b["result"]["topic"], "Yg==");
    EXPECT_EQ(b["result"]["payload"], b64("b"));
    EXPECT_EQ(node_->inbox_size(), 1u);
}

// Exactly once: popMessage with peek, then takeMessage with the id.
TEST_F(RpcMethods, TakeMessageTakesThePeekedMessageByItsId) {
    const auto a = message("a");
    const auto b = message("b");
    node_->deliver(a);
    node_->deliver(b);
    // The peek shows the message that was delivered first.
    const auto peeked = call("popMessage", R"({"peek":true})");
    EXPECT_EQ(peeked["result"]["id"], a.id.as_hex());
    // The steps run in order on one inbox. Message b can be taken although a is ahead of it;
    // asking for b again gives -32025, the same as an id that was never there. An id of four
    // digits is malformed and gives -32024. Message a is still there for the last step, which
    // passes its id by position.
    const Step steps[] = {
        {"takeMessage", R"({"id":")" + b.id.as_hex() + R"("})", "", "true"},
        {"takeMessage", R"({"id":")" + b.id.as_hex() + R"("})", "", "error -32025"},
        {"takeMessage", R"({"id":"0123456789abcdef"})", "", "error -32025"},
        {"takeMessage", R"({"id":"0123"})", "", "error -32024"},
        {"takeMessage", "", R"([")" + a.id.as_hex() + R"("])", "true"},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.named + st.positional);
        // A step fills in just one of the two forms; an empty named text selects the positional
        // one.
        EXPECT_EQ(outcome(st.method, st.named.empty() ? st.positional : st.named), st.expect);
    }
    EXPECT_EQ(node_->inbox_size(), 0u);
}

// A payload over the message stack's limit is refused (-32015) and nothing is pushed.
TEST_F(RpcMethods, PayloadsOverTheStacksLimitAreRefused) {
    // 16 * 1024 * 1024 + 1 is 16,777,217 bytes, one byte more than 16 MiB before encoding.
    const auto over = R"({"message":{"dst":{"ip":"400::1"},"payload":")" +
                      b64(std::string(16 * 1024 * 1024 + 1, 'x')) + R"("}})";
    EXPECT_EQ(outcome("pushMessage", over), "error -32015");
    // The id is well formed, so the refusal is about the size and not the -32018 of a bad id.
    const auto reply = R"({"id":"0123456789abcdef","message":{"dst":{"ip":"400::1"},"payload":")" +
                       b64(std::string(16 * 1024 * 1024 + 1, 'x')) + R"("}})";
    EXPECT_EQ(outcome("pushMessageReply", reply), "error -32015");
    EXPECT_TRUE(node_->pushes.empty());
}

TEST_F(RpcMethods, PopMessageWaitsUpToItsTimeout) {
    const auto m = message("later");
    // The call below blocks this thread until it has an answer, so the message has to be delivered
    // from another one. The 150 ms lets the call start waiting first, and the timeout of 5 s is
    // far longer.
    std::thread later([&] {
        std::this_thread::sleep_for(150ms);
        node_->deliver(m);
    });
    const auto r = call("popMessage", R"({"timeout":5})");
    // Joined before anything else, since the thread uses locals of this test by reference and
    // destroying a joinable std::thread ends the program.
    later.join();
    EXPECT_EQ(r["result"]["id"], m.id.as_hex());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome("popMessage", R"([false, 1])"), "error -32014");
    // The wait should last the full second; 900 ms leaves some margin while still ruling out an
    // immediate answer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    // A time-out too large for the clock waits without a deadline; here the message is there.
    node_->deliver(m);
    EXPECT_EQ(call("popMessage", R"([false, 18446744073709551615])")["result"]["id"],
              m.id.as_hex());
}

TEST_F(RpcMethods, PushMessageAndItsReply) {
    // Without a reply time-out: the id, and the message handed on for 300 seconds.
    const auto r = call("pushMessage", R"({"message":{"dst":{"pk":")" + key_hex(kOther) +
                                           R"("},"topic":"dA==","payload":"aGk="}})");
    // Stops here on an error answer, because the lines below index the result and the recorded
    // push.
    ASSERT_TRUE(r.contains("result")) << r.dump();
    ASSERT_EQ(node_->pushes.size(), 1u);
    EXPECT_EQ(r["result"].dump(), R"({"id":")" + node_->last_id->as_hex() + R"("})");
    // The request named the destination by public key, and the node receives the address derived
    // from that key.
    EXPECT_EQ(node_->pushes[0].dst, asio::ip::address(kOther.address()));
    EXPECT_EQ(node_->pushes[0].topic, Topic{'t'});
    EXPECT_EQ(node_->pushes[0].try_duration, std::chrono::seconds(300));
    // Without a reply timeout there is nobody to wait for an answer, so no subscription is
    // requested.
    EXPECT_FALSE(node_->pushes[0].subscribe);

    // Its status, as the node gives it.
    MessageInfo info;
    info.dst = kOther.address();
    info.state.state = TransmissionProgress::State::Sending;
    info.state.pending = 1;
    info.state.sent = 2;
    info.state.acked = 3;
    info.created = 100;
    info.deadline = 400;
    info.msg_len = 2;
    // Stored under the id of the push above, which is the id the next call asks about. The
    // counters then come back nested under the name of the state, "sending".
    node_->statuses[*node_->last_id] = info;
    EXPECT_EQ(outcome("getMessageInfo", R"([")" + node_->last_id->as_hex() + R"("])"),
              R"({"dst":")" + kOther.address().to_string() +
                  R"(","state":{"sending":{"pending":1,"sent":2,"acked":3}},"created":100,)"
                  R"("deadline":400,"msgLen":2})");

    // A reply that comes within the time-out is the answer.
    const std::string push = R"([{"dst":{"ip":"400:aa::1"},"payload":"aGk="}, 5])";
    const auto reply = message("re");
    // The reply sender exists only once pushMessage has subscribed, and that happens while this
    // thread is blocked in the call. The helper therefore polls for it, up to 500 times with 5 ms
    // between tries. That is about 2.5 s, within the 5 s timeout, so it gives up in the end even
    // if no subscription appears.
    std::thread answer([&] {
        for (int i = 0; i < 500; ++i) {
            if (auto tx = node_->take_reply_sender()) {
                (void)tx->try_send(reply);
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto got = call("pushMessage", push);
    answer.join();
    // The result is the reply itself, with the reply's id, not the id of the message that was
    // pushed.
    EXPECT_EQ(got["result"]["id"], reply.id.as_hex());
    EXPECT_EQ(got["result"]["payload"], b64("re"));
    EXPECT_FALSE(got["result"].contains("topic"));
    EXPECT_TRUE(node_->pushes.back().subscribe);

    // A subscription dropped before a reply came.
    std::thread drop([&] {
        for (int i = 0; i < 500; ++i) {
            if (node_->take_reply_sender()) {
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    EXPECT_EQ(outcome("pushMessage", push), "error -32017");
    drop.join();

    // No reply in time: the id, not an error.
    for (const auto* timeout : {"0", "1"}) {
        const auto t = call("pushMessage", R"({"message":{"dst":{"ip":"400:aa::1"},"payload":""},)"
                                           R"("reply_timeout":)" +
                                               std::string(timeout) + "}");
        EXPECT_EQ(t["result"].dump(), R"({"id":")" + node_->last_id->as_hex() + R"("})");
    }
    // The camelCase spelling names the same parameter.
    EXPECT_EQ(call("pushMessage", R"({"message":{"dst":{"ip":"400:aa::1"},"payload":""},)"
                                  R"("replyTimeout":0})")["result"]
                  .size(),
              1u);
    // An unknown name would have been ignored and the push made without a subscription, so this
    // shows that replyTimeout was really read.
    EXPECT_TRUE(node_->pushes.back().subscribe);
}

TEST_F(RpcMethods, PushMessageReply) {
    const auto id = MessageId::random();
    // The answer is plain true; unlike pushMessage, no id is given back.
    EXPECT_EQ(outcome("pushMessageReply", R"({"id":")" + id.as_hex() +
                                              R"(","message":{"dst":{"ip":"400:aa::1"},)"
                                              R"("topic":"dA==","payload":"b2s="}})"),
              "true");
    ASSERT_EQ(node_->pushes.size(), 1u);
    EXPECT_EQ(node_->pushes[0].reply_to, id);
    EXPECT_EQ(node_->pushes[0].dst, asio::ip::make_address("400:aa::1"));
    // "b2s=" decodes to the two bytes of "ok".
    EXPECT_EQ(node_->pushes[0].data, (std::vector<std::uint8_t>{'o', 'k'}));
    // The request carried the topic "dA==", but it is not passed on with a reply.
    EXPECT_TRUE(node_->pushes[0].topic.empty());
    EXPECT_EQ(node_->pushes[0].try_duration, std::chrono::seconds(300));
}

TEST_F(RpcMethods, BatchesMixMethodsAndNotifications) {
    // Seven entries, two of them without an id. Those two are notifications and get no answer, so
    // five answers come back, in the order of the requests that have ids.
    const auto text = run(module_, R"([
        {"jsonrpc":"2.0","method":"addTopic","params":["YQ=="]},
        {"jsonrpc":"2.0","id":1,"method":"getTopics"},
        {"jsonrpc":"2.0","id":"two","method":"addPeer","params":{"endpoint":"nope"}},
        {"jsonrpc":"2.0","id":3,"method":"nope"},
        {"jsonrpc":"2.0","id":4,"method":"addPeer"},
        {"jsonrpc":"2.0","method":"setDefaultTopicAction","params":[false]},
        {"jsonrpc":"2.0","id":5,"method":"getDefaultTopicAction","params":[]}
    ])");
    ASSERT_TRUE(text);
    // Plain json compares objects without regard to member order, unlike the text comparisons
    // elsewhere.
    const auto r = json::parse(*text);
    ASSERT_EQ(r.size(), 5u) << *text;
    // The topic is listed because the notification ahead of this request had already run, so the
    // entries take effect in order.
    EXPECT_EQ(r[0], json::parse(R"({"jsonrpc":"2.0","id":1,"result":["YQ=="]})"));
    // The id comes back with its own type, here a string.
    EXPECT_EQ(r[1]["id"], "two");
    EXPECT_EQ(r[1]["error"]["code"], -32009);
    EXPECT_EQ(r[2]["error"]["code"], -32601);
    // addPeer without params is an invalid-params error, not a method error, because its endpoint
    // is required.
    EXPECT_EQ(r[3]["error"]["code"], -32602);
    // false is the value set by the notification just before it.
    EXPECT_EQ(r[4], json::parse(R"({"jsonrpc":"2.0","id":5,"result":false})"));

    // Only notifications: no answer at all, but their work is done.
    EXPECT_FALSE(run(module_, R"([{"jsonrpc":"2.0","method":"removeTopic","params":["YQ=="]}])"));
    EXPECT_TRUE(node_->topic_entries.empty());
}

TEST_F(RpcMethods, DiscoverListsExactlyTheOtherMethods) {
    auto names = module_.method_names();
    // Compared as a vector, so the order counts too; a new method must be added here at its place
    // in the module.
    const std::vector<std::string> expected = {
        "getInfo",
        "getPublicKeyFromIp",
        "getPeers",
        "addPeer",
        "deletePeer",
        "getSelectedRoutes",
        "getFallbackRoutes",
        "getQueriedSubnets",
        "getNoRouteEntries",
        "rpc.discover",
        "popMessage",
        "pushMessage",
        "pushMessageReply",
        "getMessageInfo",
        "takeMessage",
        "getDefaultTopicAction",
        "setDefaultTopicAction",
        "getTopics",
        "addTopic",
        "removeTopic",
        "getTopicSources",
        "addTopicSource",
        "removeTopicSource",
        "getTopicForwardSocket",
        "setTopicForwardSocket",
        "removeTopicForwardSocket",
    };
    EXPECT_EQ(names, expected);

    const auto doc = call("rpc.discover", R"({"anything":1})")["result"];
    EXPECT_EQ(call("rpc.discover", "[1,2,3]")["result"], doc);
    // A multiset keeps repeats, so a method documented twice would not match; a plain set would
    // hide it.
    std::multiset<std::string> listed;
    for (const auto& m : doc["methods"]) {
        listed.insert(m["name"].get<std::string>());
    }
    std::multiset<std::string> registered(names.begin(), names.end());
    // rpc.discover is registered but does not describe itself, which leaves 25 of the 26 names.
    registered.erase("rpc.discover");
    EXPECT_EQ(listed, registered);
    EXPECT_EQ(doc["methods"].size(), 25u);

    // Each documented parameter name is accepted by name by its method (only the missing
    // required ones are then refused, never an unknown name).
    for (const auto& m : doc["methods"]) {
        for (const auto& p : m["params"]) {
            SCOPED_TRACE(m["name"].get<std::string>() + " " + p["name"].get<std::string>());
            // Sends an object with this one parameter set to null, for example {"endpoint":null}.
            // The call may well fail on the null or on other missing parameters.
            const auto r = call(m["name"], json{{p["name"], nullptr}}.dump());
            if (r.contains("error") && r["error"]["code"] == -32602) {
                // Unknown names are ignored, so a required parameter documented under a wrong name
                // would be reported as missing although it was sent. An "invalid type" error
                // passes, since it shows that the name was recognised.
                EXPECT_EQ(r["error"]["data"].get<std::string>().find("missing field `" +
                                                                     p["name"].get<std::string>()),
                          std::string::npos);
            }
        }
    }
}

TEST_F(RpcMethods, EachCallLogsItsDebugEvent) {
    struct Case {
        std::string method;
        std::string params;
        std::string message;
        // Field names with their values as text, so a length is "2" and a flag is "true".
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // The destination is given by key, but the logged message.dst is the address derived from it.
    // The logged message.len of 2 counts the decoded bytes of "aGk=", not its four characters.
    const std::string msg = R"({"dst":{"pk":")" + key_hex(kOther) + R"("},"payload":"aGk="})";
    const std::string dst = kOther.address().to_string();
    // Several of these calls are refused, such as the one with "not an ip", and still log their
    // event: once the params have been read, the event is written whether or not the method
    // succeeds. popMessage puts peek and the timeout into the message text and not into fields.
    const std::vector<Case> cases = {
        {"getInfo", "[]", "Getting node info via RPC", {}},
        {"getPublicKeyFromIp",
         R"(["not an ip"])",
         "Getting public key from IP via RPC",
         {{"ip", "not an ip"}}},
        {"getPeers", "[]", "Fetching peer stats via RPC", {}},
        {"addPeer",
         R"(["tcp:/x"])",
         "Attempting to add peer to the system via RPC",
         {{"peer.endpoint", "tcp:/x"}}},
        {"deletePeer",
         R"(["tcp:/x"])",
         "Attempting to remove peer from the system via RPC",
         {{"peer.endpoint", "tcp:/x"}}},
        {"getSelectedRoutes", "[]", "Loading selected routes via RPC", {}},
        {"getFallbackRoutes", "[]", "Loading fallback routes via RPC", {}},
        {"getQueriedSubnets", "[]", "Loading queried subnets via RPC", {}},
        {"getNoRouteEntries", "[]", "Loading no route entries via RPC", {}},
        {"popMessage",
         R"({"peek":true})",
         "Attempt to get message via RPC, peek true, timeout 0 seconds",
         {}},
        {"pushMessage",
         "[" + msg + "]",
         "Pushing new message via RPC",
         {{"message.dst", dst}, {"message.len", "2"}}},
        {"pushMessageReply",
         R"(["0011223344556677",)" + msg + "]",
         "Pushing new reply to message via RPC",
         {{"message.id", "0011223344556677"}, {"message.dst", dst}, {"message.len", "2"}}},
        {"getMessageInfo",
         R"(["0011223344556677"])",
         "Fetching message status via RPC",
         {{"message.id", "0011223344556677"}}},
        {"getDefaultTopicAction", "[]", "Getting default topic action via RPC", {}},
        {"setDefaultTopicAction",
         "[true]",
         "Setting default topic action via RPC",
         {{"accept", "true"}}},
        {"getTopics", "[]", "Getting all whitelisted topics via RPC", {}},
        {"addTopic", R"(["YQ=="])", "Adding topic to whitelist via RPC", {}},
        {"removeTopic", R"(["YQ=="])", "Removing topic from whitelist via RPC", {}},
        {"getTopicSources", R"(["YQ=="])", "Getting sources for topic via RPC", {}},
        {"addTopicSource",
         R"(["YQ==","400::/64"])",
         "Adding source to topic whitelist via RPC",
         {}},
        {"removeTopicSource",
         R"(["YQ==","400::/64"])",
         "Removing source from topic whitelist via RPC",
         {}},
        {"getTopicForwardSocket", R"(["YQ=="])", "Getting forward socket for topic via RPC", {}},
        {"setTopicForwardSocket",
         R"(["YQ==","/s"])",
         "Setting forward socket for topic via RPC",
         {}},
        {"removeTopicForwardSocket",
         R"(["YQ=="])",
         "Removing forward socket for topic via RPC",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // A new capture for each case, so the count below covers this one call.
        log::Capture capture;
        call(c.method, c.params);
        const auto events = capture.events();
        // Exactly one event, and an ASSERT because events[0] is read next.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, log::Level::debug);
        EXPECT_EQ(events[0].target, "ravelnet_api::rpc");
        EXPECT_EQ(events[0].message, c.message);
        // Checks the listed fields and no others, so a further field on an event would not fail
        // the test.
        for (const auto& [key, value] : c.fields) {
            EXPECT_EQ(events[0].field(key), value) << key;
        }
    }
    // Params that cannot be read stop the call before its event.
    log::Capture capture;
    call("addPeer", "[]");
    call("addTopic", R"({"topic":1})");
    EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace ravelnet::api
