// The Peer handle used from many threads while both link tasks run on a thread pool: run under
// ThreadSanitizer by the test script.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ravelnet/connection/memory.hpp"
#include "ravelnet/connection/tcp.hpp"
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

// Peers reported dead until both links are or the deadline passes.
int count_dead(Receiver<Peer>& dead_rx, std::chrono::steady_clock::time_point deadline) {
    int dead = 0;
    while (dead < 2 && std::chrono::steady_clock::now() < deadline) {
        if (dead_rx.try_receive()) {
            ++dead;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    return dead;
}

// Sends until the link's queue takes the packet: the queues are bounded, and these tests want
// every packet through, so a sender that outruns the writer waits for room.
bool send_all(const Peer& peer, const DataPacket& packet, Handoff handoff = Handoff::queue) {
    for (;;) {
        auto sent = peer.send_data_packet(packet, handoff);
        if (sent || sent.error().reason == TrySendFailure::closed) {
            return bool(sent);
        }
        std::this_thread::sleep_for(50us);
    }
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
                EXPECT_TRUE(send_all(peer, data_packet(t * kPerThread + i)));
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
    EXPECT_EQ(count_dead(dead_rx, deadline), 2);
    EXPECT_FALSE(a->alive());
    EXPECT_FALSE(b->alive());
    stop = true;
    router.join();
    pool.join();
}

// Over TCP, one thread hands packets on directly while another queues them and the link's
// task writes on the pool, until a third thread ends the link: no packet is torn or doubled,
// and each sender's packets arrive in the order sent.
TEST(PeerThreads, DirectWritesBesideTheLinksWriter) {
    using asio::ip::tcp;
    constexpr int kEach = 2000;
    asio::thread_pool pool(4);
    auto [data_tx, data_rx] = Channel<DataPacket>::unbounded();
    auto [control_tx, control_rx] = Channel<PeerControlMessage>::unbounded();
    auto [dead_tx, dead_rx] = Channel<Peer>::bounded(100);
    tcp::acceptor acceptor(pool, tcp::endpoint(asio::ip::make_address("::1"), 0));
    tcp::socket socket(pool);
    socket.connect(acceptor.local_endpoint());
    auto accepted = acceptor.accept();
    auto a =
        Peer::create(data_tx, control_tx,
                     Tracked(std::make_unique<TcpConnection>(std::move(socket)), {}, {}), dead_tx);
    auto b = Peer::create(data_tx, control_tx,
                          Tracked(std::make_unique<TcpConnection>(std::move(accepted)), {}, {}),
                          dead_tx);
    ASSERT_TRUE(a && b);
    auto tagged = [](int sender, int i) {
        auto p = data_packet(i);
        p.raw_data.push_back(static_cast<std::uint8_t>(sender));
        return p;
    };
    std::thread queued([&] {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_TRUE(send_all(*a, tagged(2, i)));
        }
    });
    for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(send_all(*a, tagged(1, i), Handoff::direct));
        if (i % 100 == 0) {
            std::this_thread::sleep_for(200us);  // lets the writer go idle now and then
        }
    }
    queued.join();
    int next[3] = {0, 0, 0};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (next[1] + next[2] < 2 * kEach && std::chrono::steady_clock::now() < deadline) {
        auto p = data_rx.try_receive();
        if (!p) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const int sender = p->raw_data.back();
        ASSERT_TRUE(sender == 1 || sender == 2);
        EXPECT_EQ(*p, tagged(sender, next[sender])) << "sender " << sender;
        ++next[sender];
    }
    EXPECT_EQ(next[1], kEach);
    EXPECT_EQ(next[2], kEach);
    // The link ends while direct writes go on: they stop touching the socket.
    std::thread writer([&] {
        for (int i = 0; i < kEach; ++i) {
            (void)a->send_data_packet(tagged(1, i), Handoff::direct);
        }
    });
    a->died();
    writer.join();
    EXPECT_EQ(count_dead(dead_rx, deadline), 2);
    pool.join();
}

}  // namespace
}  // namespace ravelnet
