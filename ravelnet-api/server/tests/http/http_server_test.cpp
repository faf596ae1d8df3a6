// The HTTP server on 127.0.0.1 port 0, driven by the HTTP client and by raw sockets (for
// headers the client does not send).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "ravelnet/api/http_client.hpp"
#include "ravelnet/api/http_server.hpp"
#include "ravelnet/api/testing/io_threads.hpp"
#include "ravelnet/api/testing/raw_http.hpp"

namespace ravelnet::api {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Suspends the calling coroutine and not its thread, so a handler that sleeps here leaves the io
// threads free for other connections. With plain use_awaitable a cancelled wait throws out of this
// helper; answer_after below takes the error as a value instead because it must go on after a
// cancellation.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Runs an io_context on two threads for the life of the fixture.
class ServerTest : public ::testing::Test {
  protected:
    // Ends the server while the io threads still run, so whatever its teardown posts has a thread
    // to run on.
    ~ServerTest() override { server_.reset(); }

    // ASSERT_TRUE returns from this function alone: after a failed start the test body carries on
    // with an empty server_ and port_ still 0.
    void start(HttpRouter router, HttpServerOptions options = {}) {
        auto s = HttpServer::start(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                   std::move(router), std::move(options));
        ASSERT_TRUE(s) << s.error().message;
        server_.emplace(std::move(*s));
        // Binding to port 0 lets the system pick a free port, so the number is known only after
        // the bind and url() and raw() depend on this line.
        port_ = server_->local_endpoint().port();
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // Blocks the test thread until the answer or the timeout. The Result fails when no answer
    // came, as on a timeout or a closed connection; a 404 or 413 is a success whose status the
    // test must check itself.
    Result<HttpClientResponse, Error> call(std::string_view method, std::string_view path,
                                           std::optional<std::string> body = std::nullopt,
                                           std::chrono::milliseconds timeout = 5s) {
        return http_request(method, url(path), body, timeout);
    }

    // Sends `request` as it is and reads until the server closes the connection.
    std::string raw(const std::string& request) const {
        // The read ends with the connection, so the last request sent needs "Connection: close",
        // or must be one the server closes after by itself.
        return ::ravelnet::api::testing::raw_exchange(port_, request);
    }

    static unsigned status_of(const std::string& response) {
        // "HTTP/1.1 " is 9 characters and the status 3 more, hence the minimum of 12. A shorter or
        // empty response gives 0, which equals no status the tests expect.
        return response.size() >= 12 ? std::stoul(response.substr(9, 3)) : 0;
    }

    ::ravelnet::api::testing::IoThreads io_{2};
    // Empty until start(), since each test brings its own router and options. It stays declared
    // after io_, whose executor it runs on, so that it is destroyed first.
    std::optional<HttpServer> server_;
    unsigned short port_ = 0;
};

// Routes are written without their prefix and gain it through nest(), so "/items/{id}" is served
// as "/api/v1/items/{id}". The handler lambdas capture nothing and take the request by value, so
// their coroutines never depend on the lambda object still being alive.
HttpRouter demo_router() {
    HttpRouter api;
    api.route("GET", "/items/{id}", [](HttpRequest r) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::json(nlohmann::json{{"id", *r.path_param("id")}});
    });
    api.route("GET", "/query", [](HttpRequest r) -> asio::awaitable<HttpResponse> {
        // Starting from an array makes an empty query answer [] and not null. Pairs go into an
        // array and not an object so that their order, repeated names and empty values stay
        // visible to the test.
        nlohmann::json j = nlohmann::json::array();
        for (const auto& [k, v] : r.query) {
            j.push_back({k, v});
        }
        co_return HttpResponse::json(j);
    });
    api.route("POST", "/echo", [](HttpRequest r) -> asio::awaitable<HttpResponse> {
        // The status reports whether the request came with a JSON content type, and the body comes
        // back unchanged, so one call checks both header and payload.
        co_return HttpResponse::text(r.has_json_content_type() ? 200 : 415, std::move(r.body));
    });
    api.route("PUT", "/echo", [](HttpRequest r) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::text(r.has_json_content_type() ? 200 : 415, std::move(r.body));
    });
    api.route("DELETE", "/items/{id}", [](HttpRequest) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::empty(204);
    });
    HttpRouter root;
    root.nest("/api/v1", std::move(api));
    return root;
}

TEST_F(ServerTest, RoutesMethodsPathsAndQueries) {
    start(demo_router());
    struct Case {
        const char* method;
        const char* path;
        unsigned status;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/v1/items/abc", 200, R"({"id":"abc"})"},
        {"GET", "/api/v1/items/tcp:%2F%2F%5B::1%5D:9651", 200, R"({"id":"tcp://[::1]:9651"})"},
        {"GET", "/api/v1/query?peek=true&topic=dA%3D%3D&x", 200,
         R"([["peek","true"],["topic","dA=="],["x",""]])"},
        {"DELETE", "/api/v1/items/abc", 204, ""},
        {"PUT", "/api/v1/items/abc", 405, ""},
        {"GET", "/items/abc", 404, ""},
        {"GET", "/api/v1/unknown", 404, ""},
        {"GET", "/api/v1/items/%FF", 400, "Invalid URL: Cannot parse `%FF` to a UTF-8 string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto r = call(c.method, c.path);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
}

TEST_F(ServerTest, AnswersJsonWithItsContentTypeAndKeepsConnectionsAlive) {
    start(demo_router());
    // Both requests go out at once on one connection. The second is answered only if the server
    // keeps the connection after the first, and its "Connection: close" then ends the read.
    const auto two =
        raw("GET /api/v1/items/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            "GET /api/v1/items/2 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // status_of sees the first response alone; the searches for both ids show that the second one
    // came too.
    EXPECT_EQ(status_of(two), 200u);
    EXPECT_NE(two.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(two.find(R"({"id":"1"})"), std::string::npos);
    EXPECT_NE(two.find(R"({"id":"2"})"), std::string::npos);
}

TEST_F(ServerTest, BodiesUpToTheLimitAreReadLargerOnesRefused) {
    HttpServerOptions options;
    // 2 MiB is 2097152 bytes. The limit is inclusive: a body of exactly that size is echoed, and
    // one of 2097153 bytes is refused.
    options.body_limit = 2 * 1024 * 1024;
    start(demo_router(), options);
    // Large enough that the client asks for "100 Continue" first.
    const std::string fits(options.body_limit, 'a');
    auto ok = call("POST", "/api/v1/echo", fits);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->status, 200u);
    EXPECT_EQ(ok->body.size(), fits.size());

    auto big = call("POST", "/api/v1/echo", fits + "b");
    // The refusal has to reach the client as an answer, not as a broken connection, although the
    // server does not take the whole body.
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_EQ(big->status, 413u);
    EXPECT_EQ(big->body, "length limit exceeded");

    // A chunked body has no length up front: it is refused once it grows past the limit.
    std::string chunked =
        "POST /api/v1/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: application/json\r\n\r\n";
    const std::string chunk(1024 * 1024, 'c');
    // Chunk sizes are hexadecimal: 100000 is 1048576, the length of `chunk`, and the two must be
    // changed together. Two chunks just fill the 2 MiB limit, so the third is the one that passes
    // it.
    for (int i = 0; i < 3; ++i) {
        chunked += "100000\r\n" + chunk + "\r\n";
    }
    chunked += "0\r\n\r\n";
    EXPECT_EQ(status_of(raw(chunked)), 413u);
}

TEST_F(ServerTest, HandlerFaultsDoNotBreakTheConnection) {
    HttpRouter r;
    r.route("GET", "/boom", [](HttpRequest) -> asio::awaitable<HttpResponse> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine, so
        // the exception appears when the server awaits the handler and not when it calls it.
        throw std::runtime_error("boom");
        co_return HttpResponse::empty(200);
    });
    r.route("GET", "/no-content", [](HttpRequest) -> asio::awaitable<HttpResponse> {
        // A 204 response has no body by the HTTP rules. Bytes sent after it on a kept connection
        // would be read by the client as the start of the next response.
        co_return HttpResponse::text(204, "a body where none may be");
    });
    r.route("GET", "/no-status", [](HttpRequest) -> asio::awaitable<HttpResponse> {
        // 0 is no HTTP status, so the server is expected to answer 500 in its place.
        co_return HttpResponse::text(0, "?");
    });
    r.route("GET", "/ok", [](HttpRequest) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::text(200, "ok");
    });
    start(std::move(r));
    // All four requests share one connection, so a status for /ok at the end proves that none of
    // the three faults before it closed the connection or shifted the responses.
    const auto all =
        raw("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /no-content HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /no-status HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::vector<unsigned> statuses;
    // Collects the status of each response by finding its status line; the search restarts at at +
    // 1 so that the same line is not found again. This works because none of the bodies contains
    // "HTTP/1.1 ".
    for (auto at = all.find("HTTP/1.1 "); at != std::string::npos;
         at = all.find("HTTP/1.1 ", at + 1)) {
        statuses.push_back(std::stoul(all.substr(at + 9, 3)));
    }
    EXPECT_EQ(statuses, (std::vector<unsigned>{500, 204, 500, 200})) << all;
    EXPECT_EQ(all.find("a body where none may be"), std::string::npos);
}

TEST_F(ServerTest, RefusesForeignHostAndOriginWhenAsked) {
    HttpServerOptions options;
    options.local_host_and_origin_only = true;
    start(demo_router(), options);
    const std::string port = std::to_string(port_);
    struct Case {
        const char* name;
        std::string headers;
        unsigned status;
    };
    // The port is not part of the comparison: a Host without one passes, and so does an origin on
    // port 3000 while the server listens elsewhere. A request without a Host is refused, and one
    // good header does not make up for a bad one, as the cases with a local Host and a foreign or
    // "null" Origin show.
    const std::vector<Case> cases = {
        {"loopback address with port", "Host: 127.0.0.1:" + port + "\r\n", 200},
        {"localhost", "Host: localhost\r\n", 200},
        {"IPv6 loopback", "Host: [::1]:" + port + "\r\n", 200},
        {"local origin", "Host: localhost\r\nOrigin: http://localhost:3000\r\n", 200},
        {"rebound name", "Host: evil.example:" + port + "\r\n", 403},
        {"no host", "", 403},
        {"foreign origin", "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n", 403},
        {"opaque origin", "Host: 127.0.0.1\r\nOrigin: null\r\n", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res =
            raw("GET /api/v1/items/1 HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
        EXPECT_EQ(status_of(res), c.status);
    }
}

TEST_F(ServerTest, ForeignHostIsServedWhenTheGuardIsOff) {
    // Default options leave the check off, so a Host and Origin that would both give 403 in the
    // test above are served.
    start(demo_router());
    const auto res =
        raw("GET /api/v1/items/1 HTTP/1.1\r\nHost: metrics.example\r\nOrigin: http://x.example\r\n"
            "Connection: close\r\n\r\n");
    EXPECT_EQ(status_of(res), 200u);
}

TEST_F(ServerTest, RefusesConnectionsBeyondTheLimit) {
    HttpServerOptions options;
    // One slot is enough to test the limit: the held connection fills it, and the next one must be
    // refused.
    options.max_connections = 1;
    start(demo_router(), options);
    asio::io_context io;
    tcp::socket held(io);
    held.connect({asio::ip::make_address("127.0.0.1"), port_});
    // Make sure the server registered the held connection before the next one arrives.
    asio::write(held, asio::buffer(std::string("GET /api/v1/items/1 HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string first(256, '\0');
    // Reading the answer proves that the server has taken the connection into its count. The
    // request did not ask for a close, so the connection stays open and keeps the slot.
    held.read_some(asio::buffer(first));
    EXPECT_EQ(status_of(first), 200u);

    auto refused = call("GET", "/api/v1/items/2");
    ASSERT_TRUE(refused) << refused.error().message;
    // The refused client still gets an HTTP answer, so the call succeeds and carries the 429.
    EXPECT_EQ(refused->status, 429u);

    held.close();
    // The slot frees once the server sees the close.
    Result<HttpClientResponse, Error> later = fail("not tried");
    // The server notices the close in its own time, so the call is repeated up to 100 times with
    // 20 ms between tries, about two seconds of waiting. `later` starts as a failure, so the
    // checks below cannot pass without a real answer.
    for (int i = 0; i < 100; ++i) {
        later = call("GET", "/api/v1/items/3");
        if (later && later->status == 200) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200u);
}

TEST_F(ServerTest, BindFailureIsReturned) {
    start(demo_router());
    // Uses the port the fixture's server already holds. The failure has to come back in the
    // Result, not as an exception, with the system's own text for the error.
    auto second = HttpServer::start(io_.get_executor(),
                                    {asio::ip::make_address("127.0.0.1"), port_}, demo_router());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Address already in use");
}

TEST_F(ServerTest, StopLetsRequestsInFlightFinishAndRefusesNewConnections) {
    // A promise cannot be copied, so the handler and the test share one through a pointer.
    // set_value throws on a second call, so /slow may be requested once per test.
    auto entered = std::make_shared<std::promise<void>>();
    HttpRouter r;
    r.route("GET", "/slow", [entered](HttpRequest) -> asio::awaitable<HttpResponse> {
        auto e = entered;  // the coroutine keeps its own copy
        e->set_value();
        co_await sleep_for(300ms);
        co_return HttpResponse::text(200, "done");
    });
    r.route("GET", "/fast", [](HttpRequest) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::text(200, "fast");
    });
    start(std::move(r));
    // An idle keep-alive connection is closed by the stop.
    asio::io_context io;
    tcp::socket idle(io);
    idle.connect({asio::ip::make_address("127.0.0.1"), port_});

    // call() blocks, so the slow request runs on a thread of its own while this one stops the
    // server.
    auto slow = std::async(std::launch::async, [this] { return call("GET", "/slow"); });
    // Stops the server only once the handler has begun. Without this wait the stop could come
    // first, and the request would be refused as a new connection.
    entered->get_future().wait();
    server_->stop();

    const auto done = slow.get();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->status, 200u);
    EXPECT_EQ(done->body, "done");

    // After the stop even a fast route must fail without any HTTP status; the 2 s timeout bounds
    // the wait if nothing answers at all.
    auto after = call("GET", "/fast", std::nullopt, 2s);
    EXPECT_FALSE(after);

    std::array<char, 16> buf;
    boost::system::error_code ec;
    idle.read_some(asio::buffer(buf), ec);
    // eof means the server closed the connection in an orderly way; a reset would give a different
    // error.
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(ServerTest, StopIsBoundedByTheGraceTime) {
    HttpRouter r;
    r.route("GET", "/hang", [](HttpRequest) -> asio::awaitable<HttpResponse> {
        // Longer than both the 200 ms grace and the 2 s bound checked at the end, so the test
        // fails if the stop waits for the handler.
        co_await sleep_for(3s);
        co_return HttpResponse::text(200, "late");
    });
    HttpServerOptions options;
    options.stop_grace = 200ms;
    start(std::move(r), options);
    auto hang = std::async(std::launch::async, [this] { return call("GET", "/hang"); });
    // Gives the request time to reach its handler before the stop.
    std::this_thread::sleep_for(100ms);
    const auto stopped_at = std::chrono::steady_clock::now();
    server_->stop();
    const auto res = hang.get();
    EXPECT_FALSE(res);  // the connection was closed without an answer
    // The clock started just before stop(), so the bound covers the stop and the closing of the
    // connection. Had the handler run to its end, about 2.9 s would have passed.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
}

TEST_F(ServerTest, ClientTimesOut) {
    HttpRouter r;
    r.route("GET", "/hang", [](HttpRequest) -> asio::awaitable<HttpResponse> {
        co_await sleep_for(2s);
        co_return HttpResponse::text(200, "late");
    });
    start(std::move(r));
    const auto before = std::chrono::steady_clock::now();
    auto res = call("GET", "/hang", std::nullopt, 200ms);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message.find("timed out"), std::string::npos) << res.error().message;
    // The bound lies between the client's 200 ms timeout and the handler's 2 s, so it shows that
    // the client gave up by itself and did not wait for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
}

// What the handlers below saw: whether their wait was cut short, and whether the delivery
// hook of their answer ran or was dropped unrun.
struct DeliveryProbe {
    // The counters are atomic because handlers and hooks raise them on the io threads while the
    // test thread polls them.
    std::atomic<int> cancelled{0};
    // answer_after counts every handler that reached its end, cancelled or not; take_when_let
    // counts just the takes that were granted.
    std::atomic<int> finished{0};
    std::atomic<int> delivered{0};
    std::atomic<int> dropped{0};
};

// A hook that counts itself dropped unless it ran.
std::function<void()> counted_hook(std::shared_ptr<DeliveryProbe> probe) {
    // The hook's copies share one Token, so its destructor runs when the last copy goes and a drop
    // is counted once however often the hook was copied.
    struct Token {
        std::shared_ptr<DeliveryProbe> probe;
        bool ran = false;
        ~Token() {
            if (!ran) {
                ++probe->dropped;
            }
        }
    };
    // Made in place and never copied, since the destructor of a second Token would count a drop of
    // its own.
    auto token = std::make_shared<Token>();
    token->probe = std::move(probe);
    return [token] {
        token->ran = true;
        ++token->probe->delivered;
    };
}

asio::awaitable<HttpResponse> answer_after(std::shared_ptr<DeliveryProbe> probe,
                                           std::chrono::milliseconds wait) {
    asio::steady_timer t(co_await asio::this_coro::executor, wait);
    // as_tuple returns the error as a value where use_awaitable alone would throw. A cancelled
    // handler therefore still builds its answer, which is what lets the test watch that answer's
    // hook being dropped.
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
        ++probe->cancelled;
    }
    auto response = HttpResponse::text(200, "answer");
    response.on_delivered = counted_hook(probe);
    // Raised last, so a test that sees `finished` can rely on `cancelled` being settled. The drop
    // or the delivery comes later, when the server is done with the response, and has to be polled
    // for.
    ++probe->finished;
    co_return response;
}

bool eventually(const std::function<bool()>& done) {
    // Polls for up to 300 times 10 ms, about three seconds, and returns without sleeping if the
    // condition already holds. `done` is called once more at the end, so it must be free of side
    // effects and stay true once it is.
    for (int i = 0; i < 300 && !done(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// A handler whose client goes away is cancelled at once, and its answer's delivery hook is
// dropped unrun; an answer written to its client runs its hook.
TEST_F(ServerTest, AHandlerEndsWithItsClientAndDeliveryHooksRunOnlyWhenWritten) {
    auto probe = std::make_shared<DeliveryProbe>();
    HttpRouter r;
    // The lambda is no coroutine itself: it passes `probe` by value into answer_after, whose frame
    // keeps the copy through the wait.
    r.route("GET", "/wait", [probe](HttpRequest) { return answer_after(probe, 30s); });
    r.route("GET", "/now", [probe](HttpRequest) { return answer_after(probe, 0ms); });
    start(std::move(r));

    // The client leaves after 200 ms while the handler would wait 30 s. eventually() gives up
    // after about 3 s, so `finished` can reach 1 in time only by cancellation.
    auto gone = call("GET", "/wait", std::nullopt, 200ms);
    ASSERT_FALSE(gone);
    ASSERT_TRUE(eventually([&] { return probe->finished == 1; })) << "the wait ran on";
    EXPECT_EQ(probe->cancelled, 1);
    EXPECT_TRUE(eventually([&] { return probe->dropped == 1; }));
    EXPECT_EQ(probe->delivered, 0);

    auto answered = call("GET", "/now");
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->body, "answer");
    EXPECT_TRUE(eventually([&] { return probe->delivered == 1; }));
    // Still 1 from the first request: the hook of the second answer ran, so its end adds no drop.
    EXPECT_EQ(probe->dropped, 1);
    EXPECT_EQ(probe->cancelled, 1);
}

// While a handler runs, the server watches its connection; a request the client pipelines
// meanwhile is kept and answered next.
TEST_F(ServerTest, RequestsPipelinedDuringASlowHandlerAreAnswered) {
    auto probe = std::make_shared<DeliveryProbe>();
    HttpRouter r;
    r.route("GET", "/slow", [probe](HttpRequest) { return answer_after(probe, 200ms); });
    r.route("GET", "/now", [probe](HttpRequest) { return answer_after(probe, 0ms); });
    start(std::move(r));
    const auto two =
        raw("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            "GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(two), 200u);
    const auto first = two.find("answer");
    ASSERT_NE(first, std::string::npos) << two;
    EXPECT_NE(two.find("answer", first + 1), std::string::npos) << two;
    // Bytes that arrive during the 200 ms wait must not be taken for the client leaving, which
    // would cancel the first handler.
    EXPECT_EQ(probe->cancelled, 0);
    // The client can have the bytes before the hook has run, so the count is polled and not read
    // once.
    EXPECT_TRUE(eventually([&] { return probe->delivered == 2; }));
}

// A handler that takes only when the server's take gate lets it, and answers with a hook. It
// asks once `ready` is set (or it was cancelled: its client went away).
asio::awaitable<HttpResponse> take_when_let(std::shared_ptr<DeliveryProbe> probe,
                                            std::shared_ptr<std::atomic<bool>> ready,
                                            HttpRequest request) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Asks again every 5 ms whether the test has opened the way; a cancelled timer ends the loop
    // early, and the gate then decides.
    while (!*ready) {
        t.expires_after(5ms);
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            break;
        }
    }
    // Here `cancelled` counts refusals by the gate, whatever the reason. A refused take answers
    // without a hook, so it changes neither `delivered` nor `dropped`.
    if (!co_await request.may_take()) {
        ++probe->cancelled;
        co_return HttpResponse::empty(204);
    }
    ++probe->finished;
    auto response = HttpResponse::text(200, "taken");
    response.on_delivered = counted_hook(probe);
    co_return response;
}

// Reads from `s` until `marker` came (or the connection ended); what came.
std::string read_until(tcp::socket& s, std::string_view marker) {
    std::string got;
    char chunk[4096];
    // Searches everything received so far, so a marker split over two reads is still found. The
    // result may run on past the marker, and on an error it may lack it, so callers check for it.
    // The reads have no timeout.
    while (got.find(marker) == std::string::npos) {
        boost::system::error_code ec;
        const auto n = s.read_some(asio::buffer(chunk), ec);
        if (ec) {
            break;
        }
        got.append(chunk, n);
    }
    return got;
}

// The take gate: a client that closed takes nothing, and of pipelined takes only the first
// goes out to a client that reads its answer and closes.
TEST_F(ServerTest, TheTakeGateRefusesAClientThatClosedOrLeftAnswersUnread) {
    auto probe = std::make_shared<DeliveryProbe>();
    auto ready = std::make_shared<std::atomic<bool>>(false);
    HttpRouter r;
    r.route("GET", "/take", [probe, ready](HttpRequest request) {
        return take_when_let(probe, ready, std::move(request));
    });
    HttpServerOptions options;
    // Far longer than this test needs to read an answer and close, even on a loaded machine.
    options.take_settle = 3s;
    start(std::move(r), std::move(options));
    const std::string take = "GET /take HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    asio::io_context io;
    // Each client is gone before `ready` is set, so no handler can ask the gate while its client
    // is still there.
    for (int i = 0; i < 5; ++i) {
        tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port_});
        asio::write(s, asio::buffer(take));
        s.close();
    }
    *ready = true;
    // Waits until all five handlers have a verdict, granted or refused; the checks after it then
    // demand that none was granted.
    ASSERT_TRUE(eventually([&] { return probe->cancelled + probe->finished == 5; }));
    EXPECT_EQ(probe->finished, 0);
    EXPECT_EQ(probe->delivered, 0);

    probe->cancelled = 0;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    // `ready` is already true, so each handler asks the gate as soon as it runs. The first may
    // take; the client closes right after reading that answer, well within the 3 s settle time, so
    // the second is refused.
    asio::write(s, asio::buffer(take + take + take));
    const auto first = read_until(s, "taken");
    EXPECT_NE(first.find("taken"), std::string::npos) << first;
    s.close();
    // The second take is refused; the third is never read off the closed connection.
    ASSERT_TRUE(eventually([&] { return probe->cancelled >= 1; }));
    // The checks below are about things that must not happen, so a wrongly granted second take
    // gets some time to show in the counters.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(probe->finished, 1);
    EXPECT_EQ(probe->delivered, 1);
    EXPECT_EQ(probe->dropped, 0);
}

// A WebSocket client that stops reading in the middle of a large reply is closed after the
// write limit, and the reply's hook is dropped unrun (what it held goes back).
TEST_F(ServerTest, AStalledWebSocketReaderIsClosedAfterTheWriteLimit) {
    auto probe = std::make_shared<DeliveryProbe>();
    HttpServerOptions options;
    options.write_timeout = 300ms;
    // The outer lambda only starts the coroutine. The inner one is a temporary that is gone once
    // the call returns, so it captures nothing and gets the probe as a parameter, which the
    // coroutine frame keeps.
    options.websocket = [probe](std::string, TakeGate) {
        return
            [](std::shared_ptr<DeliveryProbe> p) -> asio::awaitable<std::optional<WebSocketReply>> {
                // 8 MiB is meant to be far more than the socket buffers of both ends hold, so the
                // write cannot complete while the client reads nothing.
                co_return WebSocketReply{std::string(8 * 1024 * 1024, 'x'), counted_hook(p)};
            }(probe);
    };
    start(HttpRouter{}, std::move(options));

    asio::io_context io;
    tcp::socket s(io);
    // Opened by hand so that the small receive buffer is set before connect; TCP settles its
    // window scaling in the handshake.
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                            "Sec-WebSocket-Version: 13\r\n\r\n")));
    const auto upgrade = read_until(s, "\r\n\r\n");
    // rfind with position 0 tests for a prefix: the handshake must have switched protocols before
    // a frame is sent.
    ASSERT_EQ(upgrade.rfind("HTTP/1.1 101", 0), 0u) << upgrade;
    // A masked text frame "hi"; then nothing is read.
    const unsigned char frame[] = {0x81, 0x82, 1, 2, 3, 4, 'h' ^ 1, 'i' ^ 2};
    // A client has to mask its frames: each payload byte is XORed with the key byte at its place,
    // here 'h' with 1 and 'i' with 2.
    asio::write(s, asio::buffer(frame));
    ASSERT_TRUE(eventually([&] { return probe->dropped == 1; }));
    EXPECT_EQ(probe->delivered, 0);
}

TEST_F(ServerTest, ClientSendsJsonBodiesWithTheirContentType) {
    // call() passes no headers, so the echo route's 200 in place of 415 shows that the client
    // added the JSON content type by itself.
    start(demo_router());
    for (const char* method : {"POST", "PUT"}) {
        SCOPED_TRACE(method);
        auto res = call(method, "/api/v1/echo", std::string(R"({"a":1})"));
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->status, 200u);
        EXPECT_EQ(res->body, R"({"a":1})");
    }
}

}  // namespace
}  // namespace ravelnet::api
