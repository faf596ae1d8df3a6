// The built-in OpenRPC document as "rpc.discover" answers it.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ravelnet/api/openrpc.hpp"

namespace ravelnet::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Calls "rpc.discover" through the real dispatcher and checks the OpenRPC document it answers:
// member order, method table, schemas and references. discover() builds a module holding that one
// method and passes the request to call(), which runs it on a private io_context and throws if
// there is no response. Each test fetches its own copy of the document. It is kept as
// ordered_json, because plain json sorts its keys and would hide the order in which they were
// sent.
std::string call(const RpcModule& m, const std::string& text) {
    asio::io_context io;
    auto f = asio::co_spawn(io, handle_rpc_message(m, text), asio::use_future);
    io.run();
    return f.get().value();
}

// The document as it crosses the wire, with the members in the order sent.
ordered_json discover(const std::string& params = "[]") {
    RpcModule m;
    EXPECT_TRUE(m.register_method("rpc.discover", rpc_discover_method()));
    // params is spliced into the request as it stands, so it must be JSON text itself, such as
    // [1,2].
    const auto text =
        call(m, R"({"jsonrpc":"2.0","id":1,"method":"rpc.discover","params":)" + params + "}");
    return ordered_json::parse(text)["result"];
}

// Walks the whole tree and requires the keys of each object to rise strictly. Comparison is by
// byte, so upper case sorts before lower case. `where` grows into a path such as /methods/0/params
// that locates a failure.
void expect_sorted(const ordered_json& j, const std::string& where) {
    if (j.is_object()) {
        std::string previous;
        bool first = true;
        for (const auto& [key, value] : j.items()) {
            // The first key has no predecessor; the flag avoids comparing it with the empty
            // initial string.
            if (!first) {
                EXPECT_LT(previous, key) << "at " << where;
            }
            previous = key;
            first = false;
            expect_sorted(value, where + "/" + key);
        }
    } else if (j.is_array()) {
        // The order of array elements is left alone; only the objects inside them are checked.
        for (std::size_t i = 0; i < j.size(); ++i) {
            expect_sorted(j[i], where + "/" + std::to_string(i));
        }
    }
}

TEST(OpenRpc, DiscoverAnswersTheDocumentWithSortedMembers) {
    const auto doc = discover();
    ASSERT_TRUE(doc.is_object());
    expect_sorted(doc, "");
    std::vector<std::string> top;
    for (const auto& [k, v] : doc.items()) {
        top.push_back(k);
    }
    // An exact list, so an added top-level member fails the test just as a missing one does.
    EXPECT_EQ(top,
              (std::vector<std::string>{"components", "info", "methods", "openrpc", "servers"}));
    EXPECT_EQ(doc["openrpc"], "1.2.6");
    EXPECT_EQ(doc["info"]["version"], "1.0.0");
    EXPECT_EQ(doc["info"]["title"], "Ravelnet JSON-RPC API");
    ASSERT_EQ(doc["servers"].size(), 1u);
    EXPECT_EQ(doc["servers"][0]["url"], "http://127.0.0.1:8990");
    EXPECT_EQ(doc["servers"][0]["name"], "Ravelnet JSON-RPC API");
    // Whitespace of the built-in text is not kept, and params make no difference.
    EXPECT_EQ(discover(R"({"x":1})"), doc);
    // Compares the serialized texts, so a difference in member order would show as well.
    EXPECT_EQ(discover("[1,2]").dump(), doc.dump());
    // The text and the parsed form are exposed by two separate functions, and this keeps them in
    // agreement.
    EXPECT_EQ(json::parse(openrpc_document_text()), openrpc_document());
}

TEST(OpenRpc, MethodsInDocumentOrder) {
    const auto doc = discover();
    // One expected method. An empty errors list matches a method that has no "errors" member, and
    // result is the name given to the result, not its type.
    struct Method {
        const char* name;
        const char* summary;
        std::vector<std::string> tags;
        std::vector<std::pair<std::string, bool>> params;  // name, required
        const char* result;
        std::vector<int> errors;
    };
    // Rows stand in document order and are compared by index, so a method inserted in the document
    // needs its row at the same place. The schema test below also reaches into the list by
    // position.
    const std::vector<Method> expected = {
        {"getInfo", "Get general info about the node", {"Admin"}, {}, "info", {}},
        {"getPeers", "List known peers", {"Admin", "Peer"}, {}, "peers", {}},
        {"addPeer",
         "Add a new peer",
         {"Admin", "Peer"},
         {{"endpoint", true}},
         "success",
         {400, 409}},
        {"deletePeer",
         "Remove an existing peer",
         {"Admin", "Peer"},
         {{"endpoint", true}},
         "success",
         {400, 404}},
        {"getSelectedRoutes", "List all selected routes", {"Admin", "Route"}, {}, "routes", {}},
        {"getFallbackRoutes",
         "List all active fallback routes",
         {"Admin", "Route"},
         {},
         "routes",
         {}},
        {"getQueriedSubnets",
         "List all currently queried subnets",
         {"Admin", "Route"},
         {},
         "subnets",
         {}},
        {"getNoRouteEntries",
         "List all subnets which are explicitly marked as no route",
         {"Admin", "Route"},
         {},
         "subnets",
         {}},
        {"popMessage",
         "Get a message from the inbound message queue",
         {"Message"},
         {{"peek", false}, {"timeout", false}, {"topic", false}},
         "message",
         {204}},
        {"pushMessage",
         "Submit a new message to the system",
         {"Message"},
         {{"message", true}, {"reply_timeout", false}},
         "response",
         {408}},
        {"pushMessageReply",
         "Reply to a message with the given ID",
         {"Message"},
         {{"id", true}, {"message", true}},
         "success",
         {}},
        {"getMessageInfo",
         "Get the status of an outbound message",
         {"Message"},
         {{"id", true}},
         "info",
         {404}},
        {"takeMessage",
         "Take a message from the inbound message queue by its id",
         {"Message"},
         {{"id", true}},
         "taken",
         {-32024, -32025}},
        {"getPublicKeyFromIp",
         "Get the pubkey from node ip",
         {"Admin"},
         {{"ip", true}},
         "pubkey",
         {404}},
        {"getDefaultTopicAction",
         "Get the default topic action",
         {"Message", "Topic"},
         {},
         "accept",
         {}},
        {"setDefaultTopicAction",
         "Set the default topic action",
         {"Message", "Topic"},
         {{"accept", true}},
         "success",
         {}},
        {"getTopics", "Get all configured topics", {"Message", "Topic"}, {}, "topics", {}},
        {"addTopic", "Add a new topic", {"Message", "Topic"}, {{"topic", true}}, "success", {}},
        {"removeTopic", "Remove a topic", {"Message", "Topic"}, {{"topic", true}}, "success", {}},
        {"getTopicSources",
         "Get sources for a topic",
         {"Message", "Topic"},
         {{"topic", true}},
         "sources",
         {}},
        {"addTopicSource",
         "Add a source to a topic",
         {"Message", "Topic"},
         {{"topic", true}, {"subnet", true}},
         "success",
         {}},
        {"removeTopicSource",
         "Remove a source from a topic",
         {"Message", "Topic"},
         {{"topic", true}, {"subnet", true}},
         "success",
         {}},
        {"getTopicForwardSocket",
         "Get the forward socket for a topic",
         {"Message", "Topic"},
         {{"topic", true}},
         "socket_path",
         {}},
        {"setTopicForwardSocket",
         "Set the forward socket for a topic",
         {"Message", "Topic"},
         {{"topic", true}, {"socket_path", true}},
         "success",
         {}},
        {"removeTopicForwardSocket",
         "Remove the forward socket for a topic",
         {"Message", "Topic"},
         {{"topic", true}},
         "success",
         {}},
    };
    const auto& methods = doc["methods"];
    // Must stop on a mismatch, because the loop indexes both lists up to expected.size().
    ASSERT_EQ(methods.size(), expected.size());
    // Catches a method dropped from the document and the table together, which the comparison
    // above would accept.
    ASSERT_EQ(methods.size(), 25u);  // every method but rpc.discover itself
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& e = expected[i];
        const auto& m = methods[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(m["name"], e.name);
        EXPECT_EQ(m["summary"], e.summary);
        // ASSERT rather than EXPECT, since get<std::string>() on the next line throws for any
        // other type.
        ASSERT_TRUE(m["description"].is_string());
        EXPECT_FALSE(m["description"].get<std::string>().empty());
        std::vector<std::string> tags;
        // Tags are objects in the document; only their names are compared, in order.
        for (const auto& t : m["tags"]) {
            tags.push_back(t["name"]);
        }
        EXPECT_EQ(tags, e.tags);
        std::vector<std::pair<std::string, bool>> params;
        for (const auto& p : m["params"]) {
            // Optional params must carry the flag too: popMessage states "required" as false for
            // peek, timeout and topic.
            params.emplace_back(p["name"], p["required"]);
            EXPECT_TRUE(p.contains("schema"));
            EXPECT_TRUE(p["description"].is_string());
        }
        EXPECT_EQ(params, e.params);
        EXPECT_EQ(m["result"]["name"], e.result);
        EXPECT_TRUE(m["result"].contains("schema"));
        std::vector<int> errors;
        // The member is optional, and looking up an absent key in a const object is not allowed.
        // For getInfo the list stays empty and equals the {} in its row.
        if (m.contains("errors")) {
            for (const auto& err : m["errors"]) {
                errors.push_back(err["code"]);
                EXPECT_TRUE(err["message"].is_string());
            }
        }
        EXPECT_EQ(errors, e.errors);
    }
}

// Gathers the target of each "$ref" at any depth into refs. The set is shared by the whole
// recursion, so a schema referred to many times is listed once. A "$ref" must hold a string,
// otherwise the conversion throws.
void collect_refs(const ordered_json& j, std::set<std::string>& refs) {
    if (j.is_object()) {
        if (j.contains("$ref")) {
            EXPECT_EQ(j.size(), 1u) << "a reference has no other member";
            refs.insert(j["$ref"]);
        }
        for (const auto& [k, v] : j.items()) {
            collect_refs(v, refs);
        }
    } else if (j.is_array()) {
        for (const auto& v : j) {
            collect_refs(v, refs);
        }
    }
}

TEST(OpenRpc, SchemasAndReferences) {
    const auto doc = discover();
    const auto& schemas = doc["components"]["schemas"];
    // A set, as the order of the schemas is already covered by the sorting test; here only the
    // exact names matter.
    std::set<std::string> names;
    for (const auto& [k, v] : schemas.items()) {
        names.insert(k);
    }
    EXPECT_EQ(names, (std::set<std::string>{
                         "Endpoint", "InboundMessage", "Info", "MessageDestination",
                         "MessageStatusResponse", "NoRouteSubnet", "PeerStats", "PublicKeyResponse",
                         "PushMessageBody", "PushMessageResponseId", "QueriedSubnet", "Route",
                         "TopicInfo", "TransmissionState"}));
    std::set<std::string> refs;
    collect_refs(doc, refs);
    // Checks one direction: each reference must lead to a schema. A schema that nothing refers to
    // is not reported.
    for (const auto& r : refs) {
        SCOPED_TRACE(r);
        const std::string prefix = "#/components/schemas/";
        // rfind with position 0 tests whether r starts with the prefix. It has to hold before
        // substr cuts the prefix off, which turns "#/components/schemas/Route" into "Route".
        ASSERT_EQ(r.rfind(prefix, 0), 0u);
        EXPECT_TRUE(names.count(r.substr(prefix.size())));
    }
    EXPECT_EQ(schemas["Info"]["properties"]["nodePubkey"]["minLength"], 64);
    // Key spelling differs between schemas: NodePubKey here, nodePubkey in Info. Clients see these
    // names, so both are pinned.
    EXPECT_EQ(schemas["PublicKeyResponse"]["properties"].begin().key(), "NodePubKey");
    // These two schemas must not state a "type" of their own.
    EXPECT_FALSE(schemas["MessageDestination"].contains("type"));
    EXPECT_FALSE(schemas["TransmissionState"].contains("type"));
    EXPECT_EQ(schemas["Route"]["properties"]["metric"]["oneOf"].size(), 2u);
    // Index 13 is getPublicKeyFromIp, counting from zero in the table above, and its only param is
    // ip. Inserting a method before it shifts this index.
    EXPECT_EQ(doc["methods"][13]["params"][0]["schema"]["format"], "ipv6");
}

}  // namespace
}  // namespace ravelnet::api
