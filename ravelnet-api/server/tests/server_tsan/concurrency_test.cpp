// Many clients at once while the server stops: run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "ravelnet/api/http_client.hpp"
#include "ravelnet/api/json_rpc.hpp"

namespace ravelnet::api {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
namespace websocket = boost::beast::websocket;

// Suspends the coroutine for 2 ms without blocking a thread, so that many requests are in progress
// at once and may resume on a different thread of the runtime.
asio::awaitable<void> pause() {
    asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<RpcOutcome> slow_ping(RpcParams) {
    co_await pause();
    co_return nlohmann::json("pong");
}

// Four threads run a single io_context, so handlers of different connections really run in
// parallel. The work guard keeps run() from returning while there is nothing to do yet.
struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::vector<std::thread> threads;
    Runtime() {
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([this] { io.run(); });
        }
    }
    // Each test declares its Runtime first, so this runs after the server is gone. The threads are
    // joined here because destroying a std::thread that is still joinable terminates the process.
    ~Runtime() {
        work.reset();
        io.stop();
        for (auto& t : threads) {
            t.join();
        }
    }
};

TEST(ServerConcurrency, HttpClientsWhileStopping) {
    Runtime rt;
    HttpRouter router;
    std::atomic<int> handled{0};
    router.route("GET", "/work", [&handled](HttpRequest) -> asio::awaitable<HttpResponse> {
        co_await pause();
        // Counted before the response is returned. A response may still be lost on its way while
        // the server stops, so handled can exceed ok but never fall below it.
        ++handled;
        co_return HttpResponse::text(200, "ok");
    });
    HttpServerOptions options;
    // Fewer connections than the eight clients below, so some requests can be turned away with
    // 429.
    options.max_connections = 6;
    options.stop_grace = 500ms;
    auto server = HttpServer::start(rt.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                    std::move(router), options);
    ASSERT_TRUE(server);
    const auto url =
        "http://127.0.0.1:" + std::to_string(server->local_endpoint().port()) + "/work";
    std::atomic<int> ok{0}, refused{0}, failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                auto r = http_request("GET", url, std::nullopt, 5s);
                // A transport error is an expected outcome here: once the server has stopped, the
                // remaining requests cannot connect.
                if (!r) {
                    ++failed;
                } else if (r->status == 200) {
                    ++ok;
                } else {
                    EXPECT_EQ(r->status, 429u);
                    ++refused;
                }
            }
        });
    }
    // Lets some requests finish first, so that the stop can fall in the middle of the clients'
    // work.
    std::this_thread::sleep_for(100ms);
    server->stop();
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_GT(ok.load(), 0);
    // Each of the 8 clients makes 15 requests and counts each one under exactly one outcome, so
    // the three add up to 120 however the stop falls.
    EXPECT_EQ(ok + refused + failed, 8 * 15);
    EXPECT_GE(handled.load(), ok.load());
    // Stopped: nobody answers any more.
    EXPECT_FALSE(http_request("GET", url, std::nullopt, 1s));
}

TEST(ServerConcurrency, WebSocketSessionsWhileStopping) {
    Runtime rt;
    RpcModule m;
    ASSERT_TRUE(m.register_method("ping", slow_ping));
    RpcServerOptions options;
    options.stop_grace = 500ms;
    auto server = RpcServer::start(rt.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                   std::move(m), options);
    ASSERT_TRUE(server);
    const auto port = server->local_endpoint().port();
    std::atomic<int> answered{0};
    std::atomic<bool> stop_now{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&] {
            asio::io_context io;
            websocket::stream<tcp::socket> ws(io);
            // Every socket call in this thread reports through ec, since an exception leaving a
            // std::thread would end the whole process. The same ec also ends the loop when the
            // server closes the session.
            boost::system::error_code ec;
            ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
            if (!ec) {
                ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
            }
            const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
            while (!ec) {
                ws.write(asio::buffer(call), ec);
                if (ec) {
                    break;
                }
                boost::beast::flat_buffer b;
                ws.read(b, ec);
                if (!ec) {
                    ++answered;
                }
                // The count is shared by all six clients, so the 31st reply overall triggers the
                // stop. The clients carry on calling, so the server stops with sessions in use.
                if (answered > 30) {
                    stop_now = true;
                }
            }
        });
    }
    // Waits at most 500 times 5 ms, about 2.5 seconds, and then stops the server even if the mark
    // was not reached.
    for (int i = 0; i < 500 && !stop_now; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    server->stop();
    for (auto& t : clients) {
        t.join();  // every session ends: closed by the server
    }
    EXPECT_GT(answered.load(), 0);
}

TEST(ServerConcurrency, PipelinedWebSocketCallsWhileStopping) {
    Runtime rt;
    RpcModule m;
    ASSERT_TRUE(m.register_method("ping", slow_ping));
    // Answers at once, while ping takes at least 2 ms, so replies to mixed calls tend to finish
    // out of order.
    ASSERT_TRUE(m.register_sync_method(
        "now", [](const RpcParams&) -> RpcOutcome { return nlohmann::json("now"); }));
    RpcServerOptions options;
    options.stop_grace = 2s;
    auto server = RpcServer::start(rt.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                   std::move(m), options);
    ASSERT_TRUE(server);
    const auto port = server->local_endpoint().port();
    // Each client sends its calls without waiting: they finish in any order on the server's
    // threads, and every reply must still arrive as one whole message.
    constexpr int per_client = 60;
    // sent_all counts clients, not calls: it goes up by one when a client has written all of its
    // 60 calls without an error.
    std::atomic<int> answered{0}, malformed{0}, sent_all{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            asio::io_context io;
            websocket::stream<tcp::socket> ws(io);
            boost::system::error_code ec;
            ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
            if (!ec) {
                ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
            }
            for (int i = 0; i < per_client && !ec; ++i) {
                // Even ids call ping and odd ids call now, 30 of each per client. Nothing is read
                // until all are written, so replies pile up while calls are still coming in.
                const auto call = nlohmann::json{
                    {"jsonrpc", "2.0"}, {"id", i}, {"method", i % 2 == 0 ? "ping" : "now"}};
                ws.write(asio::buffer(call.dump()), ec);
            }
            if (!ec) {
                ++sent_all;
            }
            while (!ec) {
                boost::beast::flat_buffer b;
                ws.read(b, ec);
                if (ec) {
                    break;
                }
                // The last argument turns parse exceptions off: a broken message gives a discarded
                // value that is counted as malformed, instead of throwing out of the thread.
                const auto reply = nlohmann::json::parse(boost::beast::buffers_to_string(b.data()),
                                                         nullptr, false);
                if (reply.is_discarded() || !reply.contains("result")) {
                    ++malformed;
                }
                ++answered;
            }
        });
    }
    // The stop waits until all four clients have sent everything, 240 calls in total, or about 2.5
    // seconds have gone by. Stopping earlier could cut off a client's writes and leave sent_all
    // below 4.
    for (int i = 0; i < 500 && sent_all < 4; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    server->stop();
    for (auto& t : clients) {
        t.join();  // every session ends: closed by the server once its calls are answered
    }
    EXPECT_EQ(sent_all.load(), 4);
    EXPECT_EQ(malformed.load(), 0);
    EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace ravelnet::api
