// The peer manager's tasks hold against an item whose handling fails: the error is logged
// with the task and its cause, and links still come up.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "fake_router.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/peer_manager/peer_manager.hpp"
#include "ravelnet/task.hpp"

namespace ravelnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CountingMetrics;
using test::eventually;
using test::FakeRouter;

std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0));
    return a.local_endpoint().port();
}

PeerManagerConfig config(std::uint16_t port) {
    PeerManagerConfig c;
    c.tcp_listen_port = port;
    c.disable_peer_discovery = true;
    c.connect_interval = 100ms;
    c.connect_timeout = 2s;
    c.handshake_timeout = 2s;
    return c;
}

// A dials B as a static peer; with one item of the task failing, the link still comes up on
// both sides.
TEST(PeerManagerTasks, EachTaskGoesOnAfterAFailedItem) {
    const char* tasks[] = {"peer_manager.connect_loop", "peer_manager.connect",
                           "peer_manager.inbound"};
    for (const char* task : tasks) {
        SCOPED_TRACE(task);
        asio::thread_pool pool(4);
        log::Capture capture(log::Filter(log::LevelFilter::error));
        ravelnet::testing::fail_next_items(task);
        const auto port_b = free_port();
        auto router_b = std::make_shared<FakeRouter>(2);
        auto b = PeerManager::create(pool.get_executor(), router_b, config(port_b),
                                     std::make_shared<CountingMetrics>());
        ASSERT_TRUE(b);
        auto ca = config(free_port());
        ca.static_peers = {
            Endpoint(Protocol::Tcp, SocketAddr(asio::ip::make_address("::1"), port_b))};
        auto router_a = std::make_shared<FakeRouter>(1);
        auto a = PeerManager::create(pool.get_executor(), router_a, ca,
                                     std::make_shared<CountingMetrics>());
        ASSERT_TRUE(a);
        EXPECT_TRUE(eventually(
            [&] { return !router_a->added_peers().empty() && !router_b->added_peers().empty(); }));
        bool logged = false;
        for (const auto& e : capture.events()) {
            logged = logged || (e.field("task") == task && e.field("err") == "injected fault");
        }
        EXPECT_TRUE(logged);
        pool.stop();
        pool.join();
    }
}

}  // namespace
}  // namespace ravelnet
