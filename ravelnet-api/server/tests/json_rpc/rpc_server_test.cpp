// The JSON-RPC server on 127.0.0.1 port 0, over HTTP POST and WebSocket.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "ravelnet/api/http_client.hpp"
#include "ravelnet/api/json_rpc.hpp"
#include "ravelnet/api/testing/io_threads.hpp"
#include "ravelnet/api/testing/raw_http.hpp"

namespace ravelnet::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Runs the RPC server on a loopback port chosen by the system and talks to it as a client would,
// through HTTP POST, hand-written HTTP requests and WebSocket streams. Handlers run on the
// fixture's two I/O threads while the test thread makes blocking calls. Several handlers wait on
// timers, which lets a test overlap calls, stop the server or drop a client in the middle of one.
// A test must call start() before the client helpers, since they use the port it stores. The probe
// counters are shared by the whole process and need a reset before each measurement.
asio::awaitable<RpcOutcome> slow(RpcParams) {
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return json("slow done");
}

// Answers its params after the number of milliseconds in params[0]; params[1] is any value.
asio::awaitable<RpcOutcome> echo_later(RpcParams p) {
    // The delay comes from the caller, so replies can be made to finish in another order than
    // their calls. p is held by value in the coroutine frame and stays valid across the wait.
    asio::steady_timer t(co_await asio::this_coro::executor,
                         std::chrono::milliseconds(p.value[0].get<int>()));
    co_await t.async_wait(asio::use_awaitable);
    co_return nlohmann::ordered_json(p.value);
}

// What "hold" and "handOver" saw: whether a wait was cut short, and whether a call's delivery
// hook ran or was dropped unrun.
struct DeliveryProbe {
    // Atomic because handlers and hooks change the counters on server threads while the test
    // thread reads them.
    std::atomic<int> cancelled{0};
    std::atomic<int> delivered{0};
    std::atomic<int> dropped{0};
    // Sets the counters one after another, so calls of the previous case must have ended before it
    // runs.
    void reset() {
        cancelled = 0;
        delivered = 0;
        dropped = 0;
    }
};
DeliveryProbe probe;

// Counts what becomes of the delivery hook. The hook owns the Token: running it sets `ran` and
// counts a delivery, while destroying it unrun lets ~Token count a drop. Each call thus adds to
// exactly one of the two counters once its hook is gone.
void add_counted_hook(const RpcParams& p) {
    struct Token {
        bool ran = false;
        ~Token() {
            if (!ran) {
                ++probe.dropped;
            }
        }
    };
    // Shared, so that copies of the hook refer to one Token and a drop is counted once, when the
    // last copy goes. The local reference ends with this function.
    auto token = std::make_shared<Token>();
    p.delivery->on_delivered([token] {
        token->ran = true;
        ++probe.delivered;
    });
}

// Waits params[0] milliseconds (ended early by a cancellation), with a delivery hook.
asio::awaitable<RpcOutcome> hold(RpcParams p) {
    // Registered before the wait, so that a call cancelled during it has a hook to drop.
    add_counted_hook(p);
    asio::steady_timer t(co_await asio::this_coro::executor,
                         std::chrono::milliseconds(p.value[0].get<int>()));
    // as_tuple hands the error back as a value. With plain use_awaitable a cancelled wait would
    // throw and skip the count below.
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
        ++probe.cancelled;
    }
    co_return json("held");
}

// The handlers index their params without checking them: add needs two integers, hold and
// echoLater a number of milliseconds at index 0.
RpcModule module() {
    RpcModule m;
    EXPECT_TRUE(m.register_method("hold", hold));
    EXPECT_TRUE(m.register_sync_method("add", [](const RpcParams& p) -> RpcOutcome {
        return json(p.value[0].get<int>() + p.value[1].get<int>());
    }));
    EXPECT_TRUE(m.register_sync_method(
        "ping", [](const RpcParams&) -> RpcOutcome { return json("pong"); }));
    EXPECT_TRUE(m.register_method("slow", slow));
    EXPECT_TRUE(m.register_method("echoLater", echo_later));
    return m;
}

const std::string add_call = R"({"jsonrpc":"2.0","id":1,"method":"add","params":[2,3]})";

class RpcServerTest : public ::testing::Test {
  protected:
    // Ends the server while the I/O threads of io_ still run. On a fixture that was never started
    // the reset does nothing.
    ~RpcServerTest() override { server_.reset(); }

    // Port 0 lets the system pick a free port, which is known only after the server has started
    // and is then read back into port_. ASSERT_TRUE leaves only this function, not the calling
    // test.
    void start(RpcServerOptions options = {}) {
        auto s = RpcServer::start(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                  module(), options);
        ASSERT_TRUE(s) << s.error().message;
        server_.emplace(std::move(*s));
        port_ = server_->local_endpoint().port();
    }

    // Blocks for up to 60 seconds. An HTTP error status such as 413 still counts as a result, so
    // callers check both the Result and its status.
    Result<HttpClientResponse, Error> post(std::string body) {
        return http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/",
                            std::move(body), 60s);
    }

    // Sends the text as written, which gives a test control over headers such as Content-Type and
    // Origin. The answer includes its status line.
    std::string raw(const std::string& request) const {
        return ::ravelnet::api::testing::raw_exchange(port_, request);
    }

    // A connected WebSocket client; `origin` is sent when not empty.
    struct Ws {
        // Declared before the stream, which is built on it and has to be destroyed first.
        asio::io_context io;
        websocket::stream<tcp::socket> ws{io};
        // Kept instead of thrown, so that a test can examine a refused upgrade.
        boost::system::error_code handshake;
    };
    std::unique_ptr<Ws> connect_ws(std::string host = "", std::string origin = "") {
        auto c = std::make_unique<Ws>();
        c->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
        // Has to be set before the handshake, because the decorator edits the upgrade request. It
        // captures origin by copy, as the stream keeps it after this function returns.
        c->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
            if (!origin.empty()) {
                r.set(beast::http::field::origin, origin);
            }
        }));
        if (host.empty()) {
            host = "127.0.0.1:" + std::to_string(port_);
        }
        // Only the handshake reports through the error code; a failed TCP connect above throws.
        c->ws.handshake(host, "/", c->handshake);
        return c;
    }

    // Takes the next message that arrives as the answer, so it fits only while no other call on
    // this connection awaits a reply.
    static std::string exchange(Ws& c, const std::string& message) {
        c.ws.text(true);
        c.ws.write(asio::buffer(message));
        beast::flat_buffer b;
        c.ws.read(b);
        return beast::buffers_to_string(b.data());
    }

    ::ravelnet::api::testing::IoThreads io_{2};
    std::optional<RpcServer> server_;
    unsigned short port_ = 0;
};

TEST_F(RpcServerTest, HttpPost) {
    start();
    auto r = post(add_call);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(json::parse(r->body), json::parse(R"({"jsonrpc":"2.0","id":1,"result":5})"));

    // A notification has no JSON-RPC response, which over HTTP becomes a 204 with an empty body.
    auto notification = post(R"({"jsonrpc":"2.0","method":"ping"})");
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification->status, 204u);
    EXPECT_EQ(notification->body, "");

    auto garbage = post("{nope");
    ASSERT_TRUE(garbage);
    // The status describes the HTTP exchange only; the parse error travels in the body of a 200.
    EXPECT_EQ(garbage->status, 200u);
    EXPECT_EQ(json::parse(garbage->body)["error"]["code"], -32700);

    auto get = http_request("GET", "http://127.0.0.1:" + std::to_string(port_) + "/", {}, 5s);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405u);

    const auto plain =
        raw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
            "Content-Length: " +
            std::to_string(add_call.size()) + "\r\nConnection: close\r\n\r\n" + add_call);
    // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
    EXPECT_EQ(plain.substr(9, 3), "415");
}

TEST_F(RpcServerTest, RequestOverTheBodyLimitIsRefused) {
    start();
    const std::string prefix = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[")";
    const std::string suffix = "\"]}";
    const std::size_t limit = api::kMessageBodyLimit;
    // The filler takes up what prefix and suffix leave, making the body exactly `limit` bytes
    // long. "ping" ignores its params, so only the size matters.
    const std::string at_limit =
        prefix + std::string(limit - prefix.size() - suffix.size(), 'x') + suffix;
    auto ok = post(at_limit);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(json::parse(ok->body)["result"], "pong");

    // One byte more than the accepted body pins the limit as inclusive.
    auto over = post(prefix + std::string(limit - prefix.size() - suffix.size() + 1, 'x') + suffix);
    ASSERT_TRUE(over) << over.error().message;
    EXPECT_EQ(over->status, 413u);
    EXPECT_EQ(json::parse(over->body), json::parse(R"({"jsonrpc":"2.0","id":null,
                  "error":{"code":-32600,"message":"Request is too big"}})"));
}

TEST_F(RpcServerTest, ForeignHostOrOriginIsRefusedBeforeTheUpgrade) {
    start();
    // The host is right and only the Origin is foreign; the next case reverses this. Either one
    // alone must be enough to refuse the upgrade.
    auto evil_origin = connect_ws("", "http://evil.example");
    EXPECT_EQ(evil_origin->handshake, websocket::error::upgrade_declined);
    auto evil_host = connect_ws("evil.example:" + std::to_string(port_));
    EXPECT_EQ(evil_host->handshake, websocket::error::upgrade_declined);
    // A local page served from another port is accepted, so the port of the Origin need not match
    // the server's.
    auto local = connect_ws("", "http://localhost:5173");
    EXPECT_FALSE(local->handshake) << local->handshake.message();

    const auto post_foreign =
        raw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
            "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(add_call.size()) + "\r\nConnection: close\r\n\r\n" + add_call);
    EXPECT_EQ(post_foreign.substr(9, 3), "403");
}

TEST_F(RpcServerTest, WebSocketRoundTrip) {
    start();
    auto c = connect_ws();
    ASSERT_FALSE(c->handshake) << c->handshake.message();
    EXPECT_EQ(json::parse(exchange(*c, add_call)),
              json::parse(R"({"jsonrpc":"2.0","id":1,"result":5})"));
    // A notification gets no message: the next message read answers the next call.
    c->ws.write(asio::buffer(std::string(R"({"jsonrpc":"2.0","method":"ping"})")));
    EXPECT_EQ(json::parse(exchange(*c, R"({"jsonrpc":"2.0","id":"b","method":"ping"})"))["id"],
              "b");
    // A batch is one message each way. The unknown method "x" fails its own entry and leaves the
    // other one answered.
    const auto batch = json::parse(exchange(
        *c, R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"x"}])"));
    ASSERT_TRUE(batch.is_array());
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1]["error"]["code"], -32601);
    EXPECT_EQ(json::parse(exchange(*c, "not json"))["error"]["code"], -32700);
}

// Each inner pair starts with a string, so nlohmann::json builds an object from the list, not an
// array.
std::string call_text(const json& id, const std::string& method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// Reads exactly one complete message; replies that arrive later stay queued on the connection for
// the next call.
json read_json(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
}

TEST_F(RpcServerTest, WebSocketCallsAnswerAsTheyFinish) {
    start();
    auto c = connect_ws();
    ASSERT_FALSE(c->handshake) << c->handshake.message();
    c->ws.text(true);
    // Both calls are sent before anything is read. The first waits 300 ms, so the ping sent second
    // must overtake it, and clients have to match replies by id.
    c->ws.write(asio::buffer(std::string(R"({"jsonrpc":"2.0","id":"slow","method":"slow"})")));
    c->ws.write(asio::buffer(std::string(R"({"jsonrpc":"2.0","id":"fast","method":"ping"})")));
    const auto first = read_json(c->ws);
    EXPECT_EQ(first["id"], "fast");
    EXPECT_EQ(first["result"], "pong");
    const auto second = read_json(c->ws);
    EXPECT_EQ(second["id"], "slow");
    EXPECT_EQ(second["result"], "slow done");
}

TEST_F(RpcServerTest, ConcurrentWebSocketRepliesNeverInterleave) {
    start();
    auto c = connect_ws();
    ASSERT_FALSE(c->handshake);
    // Large replies that finish close together on two server threads: each must arrive as
    // one whole message of its own.
    constexpr int calls = 40;
    std::map<int, std::string> payloads;
    c->ws.text(true);
    for (int i = 0; i < calls; ++i) {
        // No two payloads are equal: calls 0 and 26 share the letter 'a' but differ in length,
        // 65536 against 65562. A reply given the wrong body would therefore show.
        payloads[i] = std::string(64 * 1024 + i, static_cast<char>('a' + i % 26));
        // Delays cycle through 0 to 4 ms, which makes many replies ready at nearly the same
        // moment.
        c->ws.write(asio::buffer(call_text(i, "echoLater", json::array({i % 5, payloads[i]}))));
    }
    std::set<int> seen;
    for (int i = 0; i < calls; ++i) {
        const auto reply = read_json(c->ws);
        const int id = reply["id"];
        SCOPED_TRACE(id);
        // insert() reports false for an id seen before, so an answer sent twice fails here.
        EXPECT_TRUE(seen.insert(id).second);
        ASSERT_TRUE(reply["result"].is_array());
        EXPECT_EQ(reply["result"][1], payloads[id]);
    }
    EXPECT_EQ(seen.size(), std::size_t{calls});
}

TEST_F(RpcServerTest, WebSocketClientThatDoesNotReadStillGetsEveryReply) {
    start();
    auto c = connect_ws();
    ASSERT_FALSE(c->handshake);
    // More calls than the session handles at once: it pauses reading and resumes as calls end.
    constexpr int calls = 300;
    c->ws.text(true);
    // All calls are written before the first read, so the client leaves replies waiting while it
    // is still sending.
    for (int i = 0; i < calls; ++i) {
        c->ws.write(asio::buffer(call_text(i, "echoLater", json::array({50}))));
    }
    std::set<int> seen;
    for (int i = 0; i < calls; ++i) {
        seen.insert(read_json(c->ws)["id"].get<int>());
    }
    EXPECT_EQ(seen.size(), std::size_t{calls});
    // 300 distinct integers with 0 as the lowest and 299 as the highest can only be the full
    // range, so no reply is missing.
    EXPECT_EQ(*seen.begin(), 0);
    EXPECT_EQ(*seen.rbegin(), calls - 1);
}

TEST_F(RpcServerTest, StopAnswersWebSocketCallsInFlightBeforeClosing) {
    start();
    auto c = connect_ws();
    ASSERT_FALSE(c->handshake);
    c->ws.text(true);
    c->ws.write(asio::buffer(std::string(R"({"jsonrpc":"2.0","id":3,"method":"slow"})")));
    // Gives the server time to start the 300 ms call, so that stop() arrives while it is still
    // waiting.
    std::this_thread::sleep_for(100ms);
    server_->stop();
    const auto reply = read_json(c->ws);
    EXPECT_EQ(reply["id"], 3);
    EXPECT_EQ(reply["result"], "slow done");
    beast::flat_buffer b;
    boost::system::error_code ec;
    // The close frame must come after the reply, so this second read ends with `closed`.
    c->ws.read(b, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(c->ws.reason().code, websocket::close_code::going_away);
}

// Polls for up to about 3 seconds, 300 rounds of 10 ms, and returns the final state. Hooks run or
// are dropped on server threads, possibly after the client has its answer, so a single check could
// come too early.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// A call whose client goes away is cancelled, over HTTP and over WebSocket, and its delivery
// hooks are dropped unrun; they run only once the answer was written. A notification and a
// response too big to send deliver nothing.
TEST_F(RpcServerTest, CallsEndWithTheirClientAndDeliverOnlyWhatWasWritten) {
    RpcServerOptions options;
    // A compact "held" answer takes 40 bytes. Two in a batch make 83 with comma and brackets and
    // fit; eight take at least 320 and do not.
    options.limits.max_response_bytes = 200;
    start(options);
    const auto hold_call = [](int ms) { return call_text(1, "hold", json::array({ms})); };
    struct Case {
        const char* name;
        std::function<void()> run;
        int cancelled;
        int delivered;
        int dropped;
    };
    const std::vector<Case> cases = {
        {"HTTP, client gone",
         [&] {
             // The client gives up after 200 ms. The call would hold for 30 seconds, far longer
             // than eventually() polls, so the expected counts can only come from cancelling it.
             EXPECT_FALSE(http_request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/",
                                       hold_call(30000), 200ms));
         },
         1, 0, 1},
        {"WebSocket, client gone",
         [&] {
             auto c = connect_ws();
             ASSERT_FALSE(c->handshake);
             c->ws.text(true);
             c->ws.write(asio::buffer(hold_call(30000)));
             // Lets the call begin before the client disappears.
             std::this_thread::sleep_for(100ms);
             // Closes the TCP socket directly, without a WebSocket closing handshake, as a
             // vanished client would.
             c->ws.next_layer().close();
         },
         1, 0, 1},
        {"HTTP, answered",
         [&] {
             auto r = post(hold_call(0));
             ASSERT_TRUE(r);
             EXPECT_EQ(json::parse(r->body)["result"], "held");
         },
         0, 1, 0},
        {"WebSocket, answered",
         [&] {
             auto c = connect_ws();
             ASSERT_FALSE(c->handshake);
             EXPECT_EQ(json::parse(exchange(*c, hold_call(0)))["result"], "held");
         },
         0, 1, 0},
        {"a batch, answered",
         [&] {
             // Appended: GCC 12 at -O3 misreads `"[" + std::string` as an overlapping copy.
             std::string batch = "[";
             batch += hold_call(0);
             batch += ',';
             batch += hold_call(0);
             batch += ']';
             auto r = post(batch);
             ASSERT_TRUE(r);
         },
         0, 2, 0},
        {"a notification",
         [&] {
             // The handler runs and registers its hook, but no answer is written, so the hook is
             // dropped.
             auto r = post(R"({"jsonrpc":"2.0","method":"hold","params":[0]})");
             ASSERT_TRUE(r);
             EXPECT_EQ(r->status, 204u);
         },
         0, 0, 1},
        {"a batch too big to answer",
         [&] {
             std::string batch = "[";
             // All eight calls run and succeed, yet their answers are replaced by one error, so
             // eight hooks are dropped and none runs.
             for (int i = 0; i < 8; ++i) {
                 batch += i > 0 ? "," : "";
                 batch += hold_call(0);
             }
             auto r = post(batch + "]");
             ASSERT_TRUE(r);
             EXPECT_EQ(json::parse(r->body)["error"]["message"], "Response is too big");
         },
         0, 0, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe.reset();
        c.run();
        // Waits for the three counters together; it also lets the case settle before the next
        // reset.
        EXPECT_TRUE(eventually([&] {
            return probe.cancelled == c.cancelled && probe.delivered == c.delivered &&
                   probe.dropped == c.dropped;
        })) << "cancelled "
            << probe.cancelled << ", delivered " << probe.delivered << ", dropped "
            << probe.dropped;
    }
}

// An oversized message is read to its end, dropped and answered with the "Request is too big"
// error; the session goes on (a client is told why, rather than cut off).
TEST_F(RpcServerTest, OversizedWebSocketMessageIsRefusedAndTheSessionGoesOn) {
    RpcServerOptions options;
    options.limits.max_request_bytes = 1024;
    start(options);
    auto c = connect_ws();
    ASSERT_FALSE(c->handshake);
    // One size is just above the limit of 1024 and one far above it. Blanks are not valid JSON
    // either, so the expected message shows that size is judged before parsing.
    for (std::size_t size : {2000u, 300'000u}) {
        SCOPED_TRACE(size);
        c->ws.write(asio::buffer(std::string(size, ' ')));
        beast::flat_buffer b;
        c->ws.read(b);
        const auto answer = json::parse(beast::buffers_to_string(b.data()));
        EXPECT_EQ(answer["error"]["message"], "Request is too big");
        EXPECT_TRUE(answer["id"].is_null());
    }
    // Sent on the same connection, which must have stayed usable after both refusals.
    c->ws.write(asio::buffer(std::string(R"({"jsonrpc":"2.0","id":3,"method":"ping"})")));
    beast::flat_buffer b;
    c->ws.read(b);
    EXPECT_EQ(json::parse(beast::buffers_to_string(b.data()))["result"], "pong");
}

TEST_F(RpcServerTest, ConnectionLimit) {
    // Pins the default before the test lowers it to 2.
    EXPECT_EQ(RpcServerOptions{}.max_connections, 100u);
    RpcServerOptions options;
    options.max_connections = 2;
    start(options);
    auto a = connect_ws();
    auto b = connect_ws();
    ASSERT_FALSE(a->handshake);
    ASSERT_FALSE(b->handshake);
    // The two open WebSocket sessions use up the limit, so a third connection is refused, with an
    // HTTP answer instead of a silent close.
    auto refused = post(add_call);
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->status, 429u);

    a->ws.close(websocket::close_code::normal);
    Result<HttpClientResponse, Error> later = fail("not tried");
    // The server may release the closed session's place a little after the client sees the close,
    // so the call is retried for up to 100 rounds of 20 ms. Session b stays open, so only one
    // place becomes free.
    for (int i = 0; i < 100; ++i) {
        later = post(add_call);
        if (later && later->status == 200) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200u);
}

TEST_F(RpcServerTest, StopFinishesCallsInFlightAndClosesSessions) {
    start();
    auto c = connect_ws();
    ASSERT_FALSE(c->handshake);
    // Runs on another thread because post() blocks until the answer arrives, while this thread has
    // to call stop() in the meantime.
    auto in_flight = std::async(
        std::launch::async, [this] { return post(R"({"jsonrpc":"2.0","id":7,"method":"slow"})"); });
    // 100 ms into a 300 ms call, so the stop falls in the middle of it.
    std::this_thread::sleep_for(100ms);
    server_->stop();

    beast::flat_buffer b;
    boost::system::error_code ec;
    // This session has no call pending, so the first thing it receives is the close.
    c->ws.read(b, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(c->ws.reason().code, websocket::close_code::going_away);

    // Waits for the POST, which must still bring its full result although the server was stopped
    // before it was ready.
    const auto done = in_flight.get();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(json::parse(done->body)["result"], "slow done");
    // A stopped server gives no HTTP answer at all, so the Result itself is an error.
    EXPECT_FALSE(post(add_call));
}

}  // namespace
}  // namespace ravelnet::api
