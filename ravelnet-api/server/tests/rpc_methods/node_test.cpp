// The JSON-RPC API on real nodes (no TUN, no discovery, no QUIC): one node managed over HTTP
// and WebSocket, and a message with its reply between two nodes linked over loopback TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "ravelnet/api/base64.hpp"
#include "ravelnet/api/http_client.hpp"
#include "ravelnet/api/rpc_methods.hpp"
#include "ravelnet/api/testing/io_threads.hpp"

namespace ravelnet::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A port that was free a moment ago.
std::uint16_t free_port() {
    // Binding to port 0 makes the system pick an unused loopback port. The acceptor closes on
    // return, which leaves that port free for a node to listen on.
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// One node with the JSON-RPC server that manages it. The server is declared after the node, so it
// is destroyed first, while this record still holds its reference to the node.
struct RpcNode {
    std::shared_ptr<Node> node;
    std::optional<JsonRpc> rpc;
    std::uint16_t tcp_port = 0;

    // Posts a single request to this node's own server and returns the whole reply object, so a
    // test can look at either "result" or "error". A transport failure is recorded as a test
    // failure and yields a null value instead of ending the test.
    json call(const std::string& method, const json& params, std::chrono::seconds timeout = 30s) {
        const json request = {
            {"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
        auto r = http_request(
            "POST", "http://127.0.0.1:" + std::to_string(rpc->local_endpoint().port()) + "/",
            request.dump(), timeout);
        EXPECT_TRUE(r) << r.error().message;
        if (!r) {
            return json();
        }
        return json::parse(r->body);
    }
};

class RpcOnNodes : public ::testing::Test {
  protected:
    // Nodes and their servers run on the threads of io_, so they are taken down while io_ still
    // exists.
    ~RpcOnNodes() override { nodes_.clear(); }

    // Each record lives behind its own unique_ptr, so the returned reference stays valid when
    // further nodes are added and the vector grows.
    RpcNode& add_node() {
        RpcNode n;
        NodeConfig config;
        config.no_tun = true;
        // The port is chosen up front and kept in the record because another node needs it to dial
        // this one.
        n.tcp_port = free_port();
        config.tcp_listen_port = n.tcp_port;
        config.metrics = std::make_shared<NoMetrics>();
        config.timings = default_timings().scaled(1, 20);
        // Static routes go out soon, so that the nodes route to each other within a second.
        config.timings.static_route_interval = 500ms;
        // Derived last, so that it takes in both the scaled timings and the shorter static route
        // interval.
        config.message_timings = MessageTimings::from(config.timings);
        auto node = Node::create(io_.get_executor(), std::move(config));
        EXPECT_TRUE(node) << node.error().message;
        n.node = std::make_shared<Node>(std::move(*node));
        // Port 0 again: the server reports the port it really got through local_endpoint(), and
        // call() reads it from there.
        auto rpc =
            start_jsonrpc_api(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, n.node);
        EXPECT_TRUE(rpc) << rpc.error().message;
        n.rpc.emplace(std::move(*rpc));
        nodes_.push_back(std::make_unique<RpcNode>(std::move(n)));
        return *nodes_.back();
    }

    ::ravelnet::api::testing::IoThreads io_{4};
    std::vector<std::unique_ptr<RpcNode>> nodes_;
};

TEST_F(RpcOnNodes, OneNodeManagedOverHttp) {
    auto& a = add_node();
    // getInfo takes no notice of the two stray parameters and answers as usual.
    EXPECT_EQ(a.call("getInfo", json::array({1, 2}))["result"],
              json::parse(R"({"nodeSubnet":")" + a.node->node_subnet().to_string() +
                          R"(","nodePubkey":")" + a.node->node_public_key().to_string() + R"("})"));
    for (const auto* m : {"getPeers", "getSelectedRoutes", "getFallbackRoutes", "getQueriedSubnets",
                          "getNoRouteEntries", "getTopics"}) {
        SCOPED_TRACE(m);
        EXPECT_EQ(a.call(m, json::array())["result"], json::array());
    }

    // Two calls for one endpoint at once: the node takes exactly one of them.
    const json same = json::array({"tcp://127.0.0.1:2"});
    // One request goes out from a second thread while this thread sends the same one, so both can
    // reach the node together.
    auto first = std::async(std::launch::async, [&] { return a.call("addPeer", same); });
    auto second = a.call("addPeer", same);
    const auto other = first.get();
    // Which call wins is left open, so the successes are added up: 1 + 0 and 0 + 1 both pass,
    // while 2 would mean a duplicate was accepted and 0 that neither was.
    EXPECT_EQ((second.contains("result") ? 1 : 0) + (other.contains("result") ? 1 : 0), 1)
        << second.dump() << " " << other.dump();
    // Clears the peer again; the peer list checked further down must hold exactly one entry.
    EXPECT_EQ(a.call("deletePeer", same)["result"], true);

    const json ep = {{"endpoint", "tcp://127.0.0.1:1"}};
    EXPECT_EQ(a.call("addPeer", ep)["result"], true);
    // Adding an endpoint that is already a peer is an error, not a silent success.
    EXPECT_EQ(a.call("addPeer", ep)["error"]["code"], -32010);
    const auto peers = a.call("getPeers", json::object())["result"];
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]["endpoint"], json::parse(R"({"proto":"tcp","socketAddr":"127.0.0.1:1"})"));
    EXPECT_EQ(peers[0]["type"], "static");
    EXPECT_EQ(a.call("deletePeer", json::array({"tcp://127.0.0.1:1"}))["result"], true);
    // The peer was just deleted by position; naming the same endpoint through an object finds
    // nothing left to delete.
    EXPECT_EQ(a.call("deletePeer", ep)["error"]["code"], -32011);
    EXPECT_EQ(a.call("getPublicKeyFromIp", json::array({"400:ee::1"}))["error"]["code"], -32008);

    // Topics, through the node's message stack.
    const auto t = base64::encode(std::string_view("chat"));
    // The topic is not configured yet, so its sources cannot be listed. The same call succeeds
    // once addTopicSource has run.
    EXPECT_EQ(a.call("getTopicSources", json::array({t}))["error"]["code"], -32030);
    // An unconfigured topic has no socket to set or remove; a relative path is refused.
    EXPECT_EQ(a.call("setTopicForwardSocket", json::array({t, "/tmp/none.sock"}))["error"]["code"],
              -32030);
    EXPECT_EQ(a.call("removeTopicForwardSocket", json::array({t}))["error"]["code"], -32030);
    // With an absolute path this unconfigured topic gave -32030. The relative path gives -32602
    // instead, so the path is checked before the topic is looked up.
    EXPECT_EQ(a.call("setTopicForwardSocket", json::array({t, "none.sock"}))["error"]["code"],
              -32602);
    // Reading is more lenient than setting: an unconfigured topic simply has a null socket.
    EXPECT_EQ(a.call("getTopicForwardSocket", json::array({t}))["result"], nullptr);
    // Adding a source also configures the topic, which is why getTopics lists it next and the
    // forward socket can then be set.
    EXPECT_EQ(a.call("addTopicSource", json::array({t, "400:aa::/64"}))["result"], true);
    EXPECT_EQ(a.call("getTopics", json::array())["result"], json::array({t}));
    EXPECT_EQ(a.call("getTopicSources", json::object({{"topic", t}}))["result"],
              json::array({"400:aa::/64"}));
    EXPECT_EQ(a.call("setTopicForwardSocket",
                     json::object({{"topic", t}, {"socketPath", "/tmp/none.sock"}}))["result"],
              true);
    EXPECT_EQ(a.call("getTopicForwardSocket", json::array({t}))["result"], "/tmp/none.sock");
    // The true here only reports that the call worked; the stored action is the false read back
    // below.
    EXPECT_EQ(a.call("setDefaultTopicAction", json::array({false}))["result"], true);
    EXPECT_EQ(a.call("getDefaultTopicAction", json::array())["result"], false);

    // Messages: nothing in the inbox; a pushed message has a status.
    EXPECT_EQ(a.call("popMessage", json::array())["error"]["code"], -32014);
    // "aGk=" decodes to the two bytes "hi", hence the msgLen of 2 below. The push is accepted
    // although no node with that address is linked.
    const json msg = {{"dst", {{"ip", "400:aa::1"}}}, {"payload", "aGk="}};
    const auto pushed = a.call("pushMessage", json::array({msg}));
    ASSERT_TRUE(pushed["result"].contains("id")) << pushed.dump();
    const auto status = a.call("getMessageInfo", json::array({pushed["result"]["id"]}));
    EXPECT_EQ(status["result"]["dst"], "400:aa::1");
    EXPECT_EQ(status["result"]["msgLen"], 2);
    json big = msg;
    // The topic is 256 bytes long once decoded, which is over the limit; everything else in the
    // message is as before.
    big["topic"] = base64::encode(std::string(256, 'x'));
    EXPECT_EQ(a.call("pushMessage", json::array({big}))["error"]["code"], -32015);
}

TEST_F(RpcOnNodes, TheNodeIsServedEveryMethodAndDiscoverListsTheOthers) {
    auto& a = add_node();
    auto methods = jsonrpc_methods(a.node);
    ASSERT_TRUE(methods);
    auto names = methods->method_names();
    // The 10 admin and 16 message methods checked below add up to these 26, with rpc.discover
    // among them. Adding or removing a method means changing these counts, and perhaps the index
    // of rpc.discover.
    ASSERT_EQ(names.size(), 26u);
    EXPECT_EQ(names[9], "rpc.discover");
    EXPECT_EQ(admin_rpc_methods(a.node).method_names().size(), 10u);
    EXPECT_EQ(message_rpc_methods(a.node).method_names().size(), 16u);
    std::set<std::string> others(names.begin(), names.end());
    // The discovery document leaves itself out, so its name is dropped before the two sets are
    // compared. The comparison then fails both for a method that is served but not described and
    // for one described but not served.
    others.erase("rpc.discover");
    std::set<std::string> listed;
    const auto doc = a.call("rpc.discover", json::array());
    for (const auto& m : doc["result"]["methods"]) {
        listed.insert(m["name"].get<std::string>());
    }
    EXPECT_EQ(listed, others);
}

TEST_F(RpcOnNodes, ATakenPortEndsStartUp) {
    auto& a = add_node();
    // The first server still listens on this endpoint, so the second must come back with an error
    // value.
    auto again = start_jsonrpc_api(io_.get_executor(), a.rpc->local_endpoint(), a.node);
    ASSERT_FALSE(again);
    // rfind with position 0 can match only at the very start, so a result of 0 means the message
    // begins with this prefix. The system's own error text after it is left open.
    EXPECT_EQ(again.error().message.rfind("Failed to build JSON-RPC server: ", 0), 0u)
        << again.error().message;
}

TEST_F(RpcOnNodes, MessageAndReplyBetweenTwoNodes) {
    auto& a = add_node();
    auto& b = add_node();
    // Only A is told about the link; B is never given A as a peer and just accepts the connection.
    ASSERT_EQ(
        a.call("addPeer", json::array({"tcp://127.0.0.1:" + std::to_string(b.tcp_port)}))["result"],
        true);
    // Wait for A to select a route to B's subnet.
    const auto b_subnet = b.node->node_subnet().to_string();
    bool routed = false;
    // Polls up to 300 times with 100 ms between tries, so about 30 seconds at least pass before
    // the test gives up.
    for (int i = 0; i < 300 && !routed; ++i) {
        const auto routes = a.call("getSelectedRoutes", json::array());
        for (const auto& r : routes["result"]) {
            routed = routed || r["subnet"] == b_subnet;
        }
        if (!routed) {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(routed);
    const auto b_ip = b.node->node_address().to_string();
    EXPECT_EQ(a.call("getPublicKeyFromIp", json::object({{"ip", b_ip}}))["result"],
              json::object({{"NodePubKey", b.node->node_public_key().to_string()}}));

    // A pushes to B's key and waits for the reply; B reads its inbox over WebSocket and
    // answers.
    const auto topic = base64::encode(std::string_view("t1"));
    // With a reply_timeout the call does not return until the reply is there, and this thread has
    // to send that reply, so the push runs on another one. The 60 s HTTP timeout outlasts the 30 s
    // reply wait, so the node's own answer comes before the client gives up.
    auto pushed = std::async(std::launch::async, [&] {
        return a.call("pushMessage",
                      json::object({{"message",
                                     {{"dst", {{"pk", b.node->node_public_key().to_string()}}},
                                      {"topic", topic},
                                      {"payload", base64::encode(std::string_view("ping"))}}},
                                    {"reply_timeout", 30}}),
                      60s);
    });

    // The stream is used with blocking calls only, so nothing has to run this context.
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), b.rpc->local_endpoint().port()});
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    // The pop waits up to 30 seconds for this topic, so it does not matter whether the ping
    // arrives before or after it.
    const json pop = {{"jsonrpc", "2.0"},
                      {"id", 5},
                      {"method", "popMessage"},
                      {"params", {{"timeout", 30}, {"topic", topic}}}};
    ws.write(asio::buffer(pop.dump()));
    beast::flat_buffer buf;
    ws.read(buf);
    const auto got = json::parse(beast::buffers_to_string(buf.data()));
    ASSERT_TRUE(got.contains("result")) << got.dump();
    const auto& m = got["result"];
    EXPECT_EQ(m["srcPk"], a.node->node_public_key().to_string());
    EXPECT_EQ(m["dstPk"], b.node->node_public_key().to_string());
    EXPECT_EQ(m["topic"], topic);
    EXPECT_EQ(m["payload"], base64::encode(std::string_view("ping")));

    // The params braces become a JSON array, not an object, because their first element is a plain
    // string and not a key and value pair. The parameters are thus positional: the id of the
    // message being answered, then the reply, addressed by IP where the ping was addressed by key.
    const json reply = {
        {"jsonrpc", "2.0"},
        {"id", 6},
        {"method", "pushMessageReply"},
        {"params",
         {m["id"],
          {{"dst", {{"ip", m["srcIp"]}}}, {"payload", base64::encode(std::string_view("pong"))}}}}};
    // A read appends to the buffer, so without clearing it the next parse would see two JSON texts
    // in a row.
    buf.clear();
    ws.write(asio::buffer(reply.dump()));
    ws.read(buf);
    EXPECT_EQ(json::parse(beast::buffers_to_string(buf.data()))["result"], true);

    const auto answer = pushed.get();
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    // The reply carries the id of the message it answers, which is how the waiting push recognises
    // it.
    EXPECT_EQ(answer["result"]["id"], m["id"]);
    EXPECT_EQ(answer["result"]["payload"], base64::encode(std::string_view("pong")));
    EXPECT_EQ(answer["result"]["srcPk"], b.node->node_public_key().to_string());
    // The reply was sent without a topic, and the key is then absent, not null or empty.
    EXPECT_FALSE(answer["result"].contains("topic"));
}

}  // namespace
}  // namespace ravelnet::api
