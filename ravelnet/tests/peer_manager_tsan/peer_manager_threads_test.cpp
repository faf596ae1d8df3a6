// The peer table under concurrent use: management calls from several threads while the connect
// loop dials, links come and go, and discovery-style adds arrive (also built with
// ThreadSanitizer).
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../peer_manager/fake_router.hpp"
#include "../peer_manager/support.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/peer_manager/peer_manager.hpp"

namespace ravelnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::free_port;

// Manager a has one static peer, manager b, so its loop forms a real link, while the threads below
// churn its table with other endpoints. Nothing is checked until those threads are joined; the
// checks are that links were made repeatedly and that the static entry survived.
TEST(PeerManagerThreads, ManagementCallsRaceTheConnectLoopAndTheListener) {
    // The failed dials are many; keep them off the terminal.
    log::Capture quiet{log::Filter(log::LevelFilter::off)};
    // Declared before the routers and managers, so it is destroyed after them and their executor
    // stays valid for their whole life.
    asio::thread_pool pool(4);
    auto config = [](std::uint16_t port) {
        PeerManagerConfig c;
        c.tcp_listen_port = port;
        c.disable_peer_discovery = true;
        c.connect_interval = 20ms;
        c.connect_timeout = 1s;
        return c;
    };
    // Picked before b exists, because a's configuration has to name the port b will listen on.
    const auto port_b = free_port();
    auto router_b = std::make_shared<test::FakeRouter>(2);
    auto b = PeerManager::create(pool.get_executor(), router_b, config(port_b),
                                 std::make_shared<test::CountingMetrics>());
    auto router_a = std::make_shared<test::FakeRouter>(1);
    auto ca = config(free_port());
    const Endpoint target(Protocol::Tcp, SocketAddr(asio::ip::make_address("::1"), port_b));
    ca.static_peers = {target};
    auto a = PeerManager::create(pool.get_executor(), router_a, ca,
                                 std::make_shared<test::CountingMetrics>());
    ASSERT_TRUE(a && b);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Adds and deletes of unreachable static peers, which the loop keeps dialling.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                // Thread 0 cycles through ports 1 to 50 and thread 1 through 101 to 150, so the
                // two contend for the table but not for the same entry. Neither range is meant to
                // have a listener.
                const Endpoint e(Protocol::Tcp,
                                 SocketAddr(asio::ip::make_address("::1"),
                                            static_cast<std::uint16_t>(1 + t * 100 + i % 50)));
                (void)a->add_peer(e);
                (void)a->peers();
                (void)a->delete_peer(e);
            }
        });
    }
    // Discovery-style adds and statistics reads.
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            // The addresses run from fe80::1 to fe80::7 in scope 1 and then repeat, so from the
            // eighth pass on the add names an endpoint that was added before.
            const Endpoint e(
                Protocol::Tcp,
                SocketAddr(asio::ip::make_address(fmt::format("fe80::{:x}%1", i % 7 + 1)), 9651));
            a->inner()->add_peer(e, PeerType::LinkLocalDiscovery, make_byte_counter(),
                                 make_byte_counter(), std::nullopt);
            for (const auto& s : b->peers()) {
                (void)s.rx_bytes;
            }
        }
    });
    // The static link is torn down again and again; the loop redials it.
    threads.emplace_back([&] {
        while (!stop) {
            // The router's list still holds peers that have died, hence the check before sending.
            // The hello goes out just ahead of died(), so a send and a teardown meet on the same
            // link.
            for (auto& peer : router_a->added_peers()) {
                if (peer.alive()) {
                    (void)peer.send_control_packet(new_hello(peer, 4s));
                    peer.died();
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    std::this_thread::sleep_for(1500ms);
    // The threads use this function's locals by reference, so they must see the flag and be joined
    // before the function returns.
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    // The static peer was linked many times over, and is still in the table.
    EXPECT_GE(router_a->added_peers().size(), 3u);
    bool found = false;
    for (const auto& s : a->peers()) {
        // The type is compared as well as the endpoint, since link-local discovery entries share
        // the table with the static one.
        found = found || (s.endpoint == target && s.pt == PeerType::Static);
    }
    EXPECT_TRUE(found);
    // Stopping first lets the pool threads drop outstanding work; join() alone would wait for that
    // work to finish.
    pool.stop();
    pool.join();
}

TEST(PeerManagerThreads, TlsLinksCarryTrafficBothWaysAtOnce) {
    asio::thread_pool pool(4);
    auto config = [](std::uint16_t port) {
        PeerManagerConfig c;
        c.tcp_listen_port = port;
        c.disable_peer_discovery = true;
        c.connect_interval = 50ms;
        NetworkKey::Bytes key{};
        key.fill(7);
        // Both managers get their configuration from this lambda, so they agree on network name
        // and key.
        c.private_network = PrivateNetworkConfig{"ravel-net", NetworkKey(key)};
        return c;
    };
    const auto port_b = free_port();
    auto router_b = std::make_shared<test::FakeRouter>(2);
    auto b = PeerManager::create(pool.get_executor(), router_b, config(port_b),
                                 std::make_shared<test::CountingMetrics>());
    auto router_a = std::make_shared<test::FakeRouter>(1);
    auto ca = config(free_port());
    ca.static_peers = {Endpoint(Protocol::Tls, SocketAddr(asio::ip::make_address("::1"), port_b))};
    auto a = PeerManager::create(pool.get_executor(), router_a, ca,
                                 std::make_shared<test::CountingMetrics>());
    ASSERT_TRUE(a && b);
    // Both routers must have their peer before the senders start, because at(0) below throws on an
    // empty list.
    ASSERT_TRUE(test::eventually([&] {
        return router_a->added_peers().size() == 1 && router_b->added_peers().size() == 1;
    }));
    constexpr int kEach = 300;
    // Takes the Peer by value, so the sending thread owns its handle. A failed ASSERT here returns
    // from the lambda only, and the drain below then comes up short.
    auto send_all = [](Peer peer) {
        for (int i = 0; i < kEach; ++i) {
            ASSERT_TRUE(peer.send_control_packet(new_hello(peer, 4s)));
        }
    };
    std::thread ta(send_all, router_a->added_peers().at(0));
    std::thread tb(send_all, router_b->added_peers().at(0));
    auto drain = [](test::FakeRouter& router) {
        // Kept outside the polled predicate so the count adds up over repeated polls. It runs
        // while the senders are still working, and it needs exactly 300 messages to succeed.
        int got = 0;
        return test::eventually([&] {
            while (router.control_rx.try_receive()) {
                ++got;
            }
            return got == kEach;
        });
    };
    EXPECT_TRUE(drain(*router_a));
    EXPECT_TRUE(drain(*router_b));
    ta.join();
    tb.join();
    pool.stop();
    pool.join();
}

}  // namespace
}  // namespace ravelnet
