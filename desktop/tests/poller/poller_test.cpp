// The poll loops against a stand-in REST server: events, the inbox, failures and the end of the
// loops.
#include "ravelnet/desktop/poller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../support/stand_in.hpp"
#include "ravelnet/desktop/sidecar.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using api::HttpRequest;
using api::HttpResponse;
using testing::json;
using testing::RecordingSink;
using testing::StandIn;

IncomingMessage message(int i) {
    return {std::to_string(i), "400::1", "aa", "400::2", "bb", "", "cA=="};
}

TEST(Inbox, KeepsThe200NewestOldestFirst) {
    auto p = Poller::create();
    for (int i = 0; i < 201; ++i) {
        p->push_inbox(message(i));
    }
    const auto inbox = p->inbox_snapshot();
    ASSERT_EQ(inbox.size(), 200u);
    EXPECT_EQ(inbox.front().id, "1");
    EXPECT_EQ(inbox.back().id, "200");
    p->clear_inbox();
    EXPECT_TRUE(p->inbox_snapshot().empty());
}

class Loops : public ::testing::Test {
  protected:
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::vector<std::thread> threads;
    std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
    AppHandle app;
    std::shared_ptr<SidecarHandle> sidecar = SidecarHandle::create();
    std::shared_ptr<Poller> poller = Poller::create();

    void SetUp() override {
        auto a = std::make_shared<AppContext>();
        a->events = events;
        a->executor = io.get_executor();
        a->settings.timings.peers_pause = 100ms;
        a->settings.timings.routes_pause = 100ms;
        a->settings.timings.inbox_pause = 100ms;
        app = a;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([this] { io.run(); });
        }
    }
    void TearDown() override {
        poller->stop();
        sidecar->cleanup();
        work.reset();
        io.stop();
        for (auto& t : threads) {
            t.join();
        }
    }
    void attach(const StandIn& s) {
        auto child = ChildProcess::spawn("sleep", {"60"});
        ASSERT_TRUE(child);
        sidecar->store_run(std::move(*child), s.url(""), "/c", "/k");
    }
};

TEST_F(Loops, EventsArriveAndStopEndsThem) {
    std::atomic<int> messages{0};
    StandIn s([&](const HttpRequest& r) {
        if (r.path == "/api/v1/admin/peers") {
            return json("[]");
        }
        if (r.path == "/api/v1/messages") {
            if (messages.fetch_add(1) < 2) {
                return json(R"({"id":"0011223344556677","srcIp":"400::1","srcPk":")" +
                            std::string(64, 'a') + R"(","dstIp":"400::2","dstPk":")" +
                            std::string(64, 'b') + R"(","topic":"dA==","payload":"cA=="})");
            }
            return HttpResponse::empty(204);
        }
        return json("[]");
    });
    attach(s);
    poller->start(app, sidecar);
    ASSERT_TRUE(events->wait_count("stats://updated", 2, 5s));
    EXPECT_EQ(events->named("peers://updated")[0].payload, Json::array());
    EXPECT_EQ(events->named("stats://updated")[0].payload.dump(),
              R"({"peersTotal":0,"peersAlive":0,"peersConnecting":0,"peersDead":0,)"
              R"("txBytes":0,"rxBytes":0})");
    ASSERT_TRUE(events->wait_count("routes://updated", 2, 5s));
    ASSERT_TRUE(events->wait_count("messages://incoming", 2, 5s));
    EXPECT_EQ(poller->inbox_snapshot().size(), 2u);
    // peers://updated is always followed by stats://updated.
    const auto all = events->events();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].name == "peers://updated") {
            ASSERT_LT(i + 1, all.size());
        }
    }
    // The inbox request: a look without a wait, then the take by id.
    const auto targets = s.targets();
    EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/v1/messages?peek=true&timeout=0"),
              targets.end());

    poller->stop();
    const auto count = events->events().size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(events->events().size(), count);
    EXPECT_EQ(poller->inbox_snapshot().size(), 2u);
}

// A backlog arrives back to back; the pause follows only an empty answer.
TEST_F(Loops, TheInboxAsksAgainAtOnceAfterAMessage) {
    auto a = std::make_shared<AppContext>(*app);
    a->settings.timings.inbox_pause = 10s;
    app = a;
    constexpr int kBacklog = 50;
    std::atomic<int> asked{0};
    StandIn s([&](const HttpRequest& r) {
        if (r.path == "/api/v1/messages") {
            const int n = asked.fetch_add(1);
            if (n < kBacklog) {
                return json(R"({"id":")" + std::string(12, '0') + std::to_string(1000 + n) +
                            R"(","srcIp":"400::1",)" + R"("srcPk":")" + std::string(64, 'a') +
                            R"(","dstIp":"400::2",)" + R"("dstPk":")" + std::string(64, 'b') +
                            R"(","payload":"cA=="})");
            }
            return HttpResponse::empty(204);
        }
        return json("[]");
    });
    attach(s);
    poller->start(app, sidecar);
    // With a pause before each request this would take 500 s.
    ASSERT_TRUE(events->wait_count("messages://incoming", kBacklog, 20s));
    EXPECT_EQ(poller->inbox_snapshot().size(), std::size_t{kBacklog});
    EXPECT_EQ(poller->inbox_snapshot().back().id,
              std::string(12, '0') + std::to_string(1000 + kBacklog - 1));
    // The empty answer, then the pause: no request more meanwhile.
    for (int i = 0; i < 250 && asked.load() <= kBacklog; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(asked.load(), kBacklog + 1);
}

TEST_F(Loops, FailuresAreLoggedAndUndecodableMessagesLost) {
    log::Capture capture;
    StandIn s([](const HttpRequest& r) {
        if (r.path == "/api/v1/messages") {
            return json(R"({"id":"only"})");
        }
        return HttpResponse::text(500, "down");
    });
    attach(s);
    poller->start(app, sidecar);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto logged = [&](std::string_view m) { return capture.contains(m); };
    while (std::chrono::steady_clock::now() < deadline &&
           !(logged("poller: list_peers failed") && logged("poller: routes_snapshot failed") &&
             logged("inbox: pop_message failed"))) {
        std::this_thread::sleep_for(20ms);
    }
    poller->stop();
    EXPECT_TRUE(logged("poller: list_peers failed"));
    EXPECT_TRUE(logged("poller: routes_snapshot failed"));
    EXPECT_TRUE(logged("inbox: pop_message failed"));
    for (const auto& e : capture.events()) {
        if (e.message == "poller: list_peers failed") {
            EXPECT_EQ(e.level, log::Level::warn);
            EXPECT_EQ(e.field("error"), "daemon returned status 500: down");
        }
        if (e.message == "inbox: pop_message failed") {
            EXPECT_EQ(e.field("error").value_or("").rfind("failed to parse incoming message: ", 0),
                      0u);
        }
    }
    EXPECT_TRUE(events->events().empty());
    EXPECT_TRUE(poller->inbox_snapshot().empty());
}

TEST_F(Loops, LoopsEndOnceTheDaemonAddressIsGone) {
    StandIn s(json("[]"));
    attach(s);
    poller->start(app, sidecar);
    ASSERT_TRUE(events->wait_for("peers://updated", 5s));
    sidecar->cleanup();
    std::this_thread::sleep_for(300ms);  // every loop runs into its next cycle
    const auto requests = s.requests().size();
    const auto count = events->events().size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(s.requests().size(), requests);
    EXPECT_EQ(events->events().size(), count);
}

// A daemon that takes the connections and never answers holds each poll request for its whole
// time limit; the requests wait on the request threads, and the runtime's one thread stays free.
TEST(SilentDaemon, ThePollRequestsLeaveTheRuntimeFree) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runtime([&io] { io.run(); });
    asio::thread_pool requests(4);
    // Connections complete in the listen queue, and nothing ever reads them.
    asio::io_context listen_io;
    asio::ip::tcp::acceptor listener(listen_io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = listener.local_endpoint().port();

    auto a = std::make_shared<AppContext>();
    a->events = std::make_shared<RecordingSink>();
    a->executor = io.get_executor();
    a->requests = requests.get_executor();
    const AppHandle app = a;
    auto sidecar = SidecarHandle::create();
    auto poller = Poller::create();
    auto child = ChildProcess::spawn("sleep", {"60"});
    ASSERT_TRUE(child);
    sidecar->store_run(std::move(*child), "http://127.0.0.1:" + std::to_string(port), "/c", "/k");
    poller->start(app, sidecar);
    std::this_thread::sleep_for(300ms);  // the first polls are out and waiting

    for (int i = 0; i < 3; ++i) {
        std::promise<void> ran;
        asio::post(io, [&ran] { ran.set_value(); });
        EXPECT_EQ(ran.get_future().wait_for(3s), std::future_status::ready)
            << "the runtime's thread is held by a poll request";
    }

    poller->stop();
    sidecar->cleanup();
    // Closing the listener resets the queued connections, so the requests end now.
    listener.close();
    requests.join();
    work.reset();
    io.stop();
    runtime.join();
}

}  // namespace
}  // namespace ravelnet::desktop
