// The Peer handle used from many threads while both link tasks run on a thread pool: run under
// ThreadSanitizer by the test script.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "ravelnet/connection/memory.hpp"
#include "ravelnet/peer.hpp"

namespace ravelnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

DataPacket data_packet(int n) {
    DataPacket p;
    p.raw_data = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                  static_cast<std::uint8_t>(n >> 16)};
    p.src_ip = asio::ip::make_address_v6("400::1");
    p.dst_ip = asio::ip::make_address_v6("400::2");
    p.hop_limit = 64;
    return p;
}

TEST(PeerThreads, HandleIsSafeFromAnyThread) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 500;
    asio::thread_pool pool(4);
    // Small enough that the receiving link has to wait for room now and then.
    auto [data_tx, data_rx] = Channel<DataPacket>::bounded(16);
    auto [control_tx, control_rx] = Channel<PeerControlMessage>::unbounded();
    auto [dead_tx, dead_rx] = Channel<Peer>::bounded(100);
    auto [a_end, b_end] = make_memory_pair(pool.get_executor(), {"A", 10}, {"B", 10});
    auto a = Peer::create(data_tx, control_tx, Tracked(std::move(a_end), {}, {}), dead_tx);
    auto b = Peer::create(data_tx, control_tx, Tracked(std::move(b_end), {}, {}), dead_tx);
    ASSERT_TRUE(a && b);

    std::atomic<int> received{0};
    std::atomic<bool> stop{false};
    std::thread router([&, &data_rx = data_rx, &control_rx = control_rx] {
        while (!stop) {
            bool any = false;
            while (data_rx.try_receive()) {
                ++received;
                any = true;
            }
            while (control_rx.try_receive()) {
                any = true;
            }
            if (!any) {
                std::this_thread::sleep_for(50us);
            }
        }
    });
    std::vector<std::thread> users;
    for (int t = 0; t < kThreads; ++t) {
        users.emplace_back([&, t] {
            const Peer& peer = t % 2 ? *a : *b;
            for (int i = 0; i < kPerThread; ++i) {
                EXPECT_TRUE(peer.send_data_packet(data_packet(t * kPerThread + i)));
                if (i % 10 == 0) {
                    EXPECT_TRUE(peer.send_control_packet(new_hello(peer, 4s)));
                }
                peer.set_link_cost(static_cast<std::uint16_t>(i));
                (void)peer.link_cost();
                peer.set_time_last_received_ihu(PeerState::Clock::now());
                EXPECT_TRUE(peer.refer().alive());
            }
        });
    }
    for (auto& u : users) {
        u.join();
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (received < kThreads * kPerThread && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(received.load(), kThreads * kPerThread);
    // Kill from another thread than the tasks'.
    a->died();
    int dead = 0;
    while (dead < 2 && std::chrono::steady_clock::now() < deadline) {
        if (dead_rx.try_receive()) {
            ++dead;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(dead, 2);
    EXPECT_FALSE(a->alive());
    EXPECT_FALSE(b->alive());
    stop = true;
    router.join();
    pool.join();
}

}  // namespace
}  // namespace ravelnet
