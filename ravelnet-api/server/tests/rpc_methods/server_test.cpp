// The method set behind the JSON-RPC server, over HTTP POST and WebSocket on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "../../src/rpc_methods/method_set.hpp"
#include "fake_node.hpp"
#include "ravelnet/api/http_client.hpp"
#include "ravelnet/api/testing/io_threads.hpp"
#include "ravelnet/api/testing/raw_http.hpp"

namespace ravelnet::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::ravelnet::testing::FakeNode;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Serves the complete method set for a FakeNode on a loopback port picked by the system. Tests
// send calls through post(), raw() or a WebSocket from connect_ws(), and look at or feed node_
// directly, since the server's methods and the test share that one object. The server's work runs
// on the threads of io_, so the server is reset while those are still there.
class RpcMethodsServer : public ::testing::Test {
  protected:
    RpcMethodsServer() : node_(std::make_shared<FakeNode>()) {
        auto methods = ::ravelnet::detail::rpc::all_methods<FakeNode>(node_);
        EXPECT_TRUE(methods);
        auto s = RpcServer::start(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                  std::move(*methods));
        EXPECT_TRUE(s) << s.error().message;
        server_.emplace(std::move(*s));
        port_ = server_->local_endpoint().port();
    }
    ~RpcMethodsServer() override { server_.reset(); }

    Result<HttpClientResponse, Error> post(std::string body) {
        return http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/",
                            std::move(body), 30s);
    }

    // Sends the request bytes exactly as written, so a test can choose its own Host and Origin
    // headers.
    std::string raw(const std::string& request) const {
        return ::ravelnet::api::testing::raw_exchange(port_, request);
    }

    // A blocking WebSocket client. The stream is built on io and so must follow it in this struct;
    // an io_context cannot be moved, which is why connect_ws() hands the whole thing out through a
    // unique_ptr.
    struct Ws {
        asio::io_context io;
        websocket::stream<tcp::socket> ws{io};
        // Outcome of the upgrade, kept so that a test can check a refusal.
        boost::system::error_code handshake;

        void send(const std::string& message) {
            ws.text(true);
            ws.write(asio::buffer(message));
        }
        json receive() {
            beast::flat_buffer b;
            ws.read(b);
            return json::parse(beast::buffers_to_string(b.data()));
        }
        // Returns whichever message comes next, without matching ids. If another call is still
        // pending on the socket, its reply could be the one that is read.
        json exchange(const std::string& message) {
            send(message);
            return receive();
        }
    };
    std::unique_ptr<Ws> connect_ws(std::string origin = "") {
        auto c = std::make_unique<Ws>();
        c->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
        // The decorator runs when the handshake builds its request, so it must be set before the
        // handshake. An empty origin sends no Origin header at all.
        c->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
            if (!origin.empty()) {
                r.set(beast::http::field::origin, origin);
            }
        }));
        // The error_code form keeps a declined upgrade from throwing; a failed connect above still
        // throws.
        c->ws.handshake("127.0.0.1:" + std::to_string(port_), "/", c->handshake);
        return c;
    }

    std::shared_ptr<FakeNode> node_;
    ::ravelnet::api::testing::IoThreads io_{2};
    std::optional<RpcServer> server_;
    unsigned short port_ = 0;
};

TEST_F(RpcMethodsServer, HttpPost) {
    auto info = post(R"({"jsonrpc":"2.0","id":7,"method":"getInfo"})");
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->status, 200u);
    // The result keeps the record's key order on the wire.
    EXPECT_EQ(info->body, R"({"jsonrpc":"2.0","result":{"nodeSubnet":"400:1:2:3::/64",)"
                          R"("nodePubkey":")" +
                              node_->node_public_key().to_string() + R"("},"id":7})");

    // The first call has no id and is a notification, so four calls give three replies and r[0]
    // belongs to id 1. That reply already lists the new topic, so the notification took effect
    // before the call after it. Ids 2 and 3 add the same peer, and only the first succeeds.
    auto batch = post(R"([{"jsonrpc":"2.0","method":"addTopic","params":{"topic":"YQ=="}},
        {"jsonrpc":"2.0","id":1,"method":"getTopics"},
        {"jsonrpc":"2.0","id":2,"method":"addPeer","params":["tcp://[::1]:9651"]},
        {"jsonrpc":"2.0","id":3,"method":"addPeer","params":["tcp://[::1]:9651"]}])");
    ASSERT_TRUE(batch);
    const auto r = json::parse(batch->body);
    ASSERT_EQ(r.size(), 3u) << batch->body;
    EXPECT_EQ(r[0]["result"], json::parse(R"(["YQ=="])"));
    EXPECT_EQ(r[1]["result"], true);
    EXPECT_EQ(r[2]["error"], json::parse(R"({"code":-32010,"message":"Server error"})"));

    auto notification =
        post(R"({"jsonrpc":"2.0","method":"setDefaultTopicAction","params":[false]})");
    ASSERT_TRUE(notification);
    // A lone notification has nothing to answer, so the status is 204; its effect is checked on
    // the node itself.
    EXPECT_EQ(notification->status, 204u);
    EXPECT_FALSE(node_->unconfigure_topic_action());
}

TEST_F(RpcMethodsServer, WebSocket) {
    auto c = connect_ws();
    ASSERT_FALSE(c->handshake) << c->handshake.message();
    EXPECT_EQ(c->exchange(R"({"jsonrpc":"2.0","id":1,"method":"addPeer",)"
                          R"("params":{"endpoint":"quic://127.0.0.1:9651"}})"),
              json::parse(R"({"jsonrpc":"2.0","id":1,"result":true})"));
    // No reply may come for this notification: exchange() takes the next message, and that has to
    // be the batch's answer.
    c->send(R"({"jsonrpc":"2.0","method":"addTopic","params":["Yg=="]})");
    const auto batch = c->exchange(R"([{"jsonrpc":"2.0","id":"a","method":"getPeers"},
        {"jsonrpc":"2.0","id":"b","method":"getTopics","params":[]},
        {"jsonrpc":"2.0","id":"c","method":"deletePeer","params":["quic://127.0.0.1:9651"]},
        {"jsonrpc":"2.0","id":"d","method":"getMessageInfo","params":["zz"]}])");
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(batch[0]["result"][0]["endpoint"],
              json::parse(R"({"proto":"quic","socketAddr":"127.0.0.1:9651"})"));
    EXPECT_EQ(batch[1]["result"], json::parse(R"(["Yg=="])"));
    EXPECT_EQ(batch[2]["result"], true);
    // "zz" is not hexadecimal, so it cannot be a message id and only this entry of the batch
    // fails.
    EXPECT_EQ(batch[3]["error"]["code"], -32020);
}

// An inbox wait holds nothing that other calls need: a second connection is served meanwhile.
TEST_F(RpcMethodsServer, WaitingPopDoesNotHoldUpOtherCalls) {
    auto waiting = connect_ws();
    ASSERT_FALSE(waiting->handshake);
    waiting->send(R"({"jsonrpc":"2.0","id":1,"method":"popMessage","params":{"timeout":20}})");
    // Gives the server time to take up the pop before the other calls are made.
    std::this_thread::sleep_for(100ms);

    const auto start = std::chrono::steady_clock::now();
    auto other = connect_ws();
    ASSERT_FALSE(other->handshake);
    EXPECT_EQ(other->exchange(R"({"jsonrpc":"2.0","id":2,"method":"getDefaultTopicAction"})"),
              json::parse(R"({"jsonrpc":"2.0","id":2,"result":true})"));
    auto over_http = post(R"({"jsonrpc":"2.0","id":3,"method":"getPeers"})");
    ASSERT_TRUE(over_http);
    // The limit is half of the pop's 20 s wait: calls held up until that wait ran out would take
    // almost 20 s and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    ReceivedMessage m;
    m.id = MessageId::random();
    m.src_ip = asio::ip::make_address("400:aa::1");
    m.dst_ip = asio::ip::make_address("400:1:2:3::1");
    m.data = {'x'};
    // Nothing has ended the pop so far; this delivery is what completes it on the first
    // connection.
    node_->deliver(m);
    const auto r = waiting->receive();
    EXPECT_EQ(r["result"]["id"], m.id.as_hex());
}

// On one socket too: calls sent after a waiting pop are answered while it waits.
TEST_F(RpcMethodsServer, LaterCallsOnTheSameSocketOvertakeAWaitingPop) {
    auto c = connect_ws();
    ASSERT_FALSE(c->handshake);
    c->send(R"({"jsonrpc":"2.0","id":1,"method":"popMessage","params":{"timeout":20}})");
    c->send(R"({"jsonrpc":"2.0","id":2,"method":"rpc.discover"})");
    // The pop was sent first, yet the first message back has id 2, so replies follow completion
    // and not the order of sending. Clients have to match them by id.
    const auto discover = c->receive();
    EXPECT_EQ(discover["id"], 2);
    EXPECT_EQ(discover["result"]["openrpc"], "1.2.6");
    EXPECT_EQ(c->exchange(R"({"jsonrpc":"2.0","id":3,"method":"getDefaultTopicAction"})"),
              json::parse(R"({"jsonrpc":"2.0","id":3,"result":true})"));

    ReceivedMessage m;
    m.id = MessageId::random();
    m.src_ip = asio::ip::make_address("400:aa::1");
    m.dst_ip = asio::ip::make_address("400:1:2:3::1");
    m.data = {'y'};
    node_->deliver(m);
    const auto popped = c->receive();
    // The pop's reply still carries its own id after two later calls have been answered.
    EXPECT_EQ(popped["id"], 1);
    EXPECT_EQ(popped["result"]["id"], m.id.as_hex());
}

TEST_F(RpcMethodsServer, ForeignOriginsAndHostsAreRefused) {
    auto evil = connect_ws("https://evil.example");
    EXPECT_EQ(evil->handshake, websocket::error::upgrade_declined);
    // The call is valid in itself, so in the two requests below only the Host or the Origin can be
    // the cause of a refusal.
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"addTopic","params":["YQ=="]})";
    const auto foreign_host =
        raw("POST / HTTP/1.1\r\nHost: evil.example:8990\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(call.size()) + "\r\nConnection: close\r\n\r\n" + call);
    // "HTTP/1.1 " is nine characters long, so the three characters from index 9 are the status
    // code.
    EXPECT_EQ(foreign_host.substr(9, 3), "403");
    // The Host is a local one this time, which leaves the Origin header as the reason for the 403.
    const auto foreign_origin =
        raw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
            "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(call.size()) + "\r\nConnection: close\r\n\r\n" + call);
    EXPECT_EQ(foreign_origin.substr(9, 3), "403");
    // Neither refused request may have reached addTopic.
    EXPECT_TRUE(node_->topic_entries.empty());
}

}  // namespace
}  // namespace ravelnet::api
