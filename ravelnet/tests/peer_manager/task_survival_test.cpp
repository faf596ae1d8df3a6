// The peer manager's tasks hold against an item whose handling fails: the error is logged
// with the task and its cause, and links still come up.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "../support/task_survival.hpp"
#include "fake_router.hpp"
#include "support.hpp"

namespace ravelnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CountingMetrics;
using test::eventually;
using test::FakeRouter;
using test::free_port;
using test::loopback_config;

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
        auto b = PeerManager::create(pool.get_executor(), router_b, loopback_config(port_b),
                                     std::make_shared<CountingMetrics>());
        ASSERT_TRUE(b);
        auto ca = loopback_config(free_port());
        ca.static_peers = {
            Endpoint(Protocol::Tcp, SocketAddr(asio::ip::make_address("::1"), port_b))};
        auto router_a = std::make_shared<FakeRouter>(1);
        auto a = PeerManager::create(pool.get_executor(), router_a, ca,
                                     std::make_shared<CountingMetrics>());
        ASSERT_TRUE(a);
        EXPECT_TRUE(eventually(
            [&] { return !router_a->added_peers().empty() && !router_b->added_peers().empty(); }));
        EXPECT_TRUE(test::logged_item_failure(capture, task));
        pool.stop();
        pool.join();
    }
}

}  // namespace
}  // namespace ravelnet
