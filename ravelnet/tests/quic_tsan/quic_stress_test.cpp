// QUIC links driven from several threads at once: many connections on shared sockets, reads,
// writes, closes and an endpoint shutdown racing each other. Run under ThreadSanitizer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/connection/quic.hpp"

namespace ravelnet {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Fills the whole id with one byte, so the seeds 1, 2 and 3 below give three ids that differ.
RouterId router_id(std::uint8_t seed) {
    RouterId::Bytes b{};
    b.fill(seed);
    return RouterId(b);
}

// The coroutine owns the link, so leaving on a failed read or write also destroys it. With a 16
// KiB buffer, a 256 KiB transfer takes at least 16 rounds.
asio::awaitable<void> echo(std::unique_ptr<Quic> link) {
    Bytes buf(16 * 1024);
    for (;;) {
        auto n = co_await link->async_read_some(asio::buffer(buf));
        if (!n) {
            co_return;
        }
        if (!co_await link->async_write(asio::buffer(buf.data(), *n))) {
            co_return;
        }
    }
}

TEST(QuicStress, ManyLinksOnFourThreadsWithClosesAndShutdown) {
    asio::io_context io;
    // Port 0 lets the system choose a free port, so the target takes the server's real port from
    // local_endpoint().
    const udp::endpoint any(asio::ip::address_v6::loopback(), 0);
    auto server = *QuicEndpoint::create(io.get_executor(), any, router_id(1), std::nullopt);
    auto client_a = *QuicEndpoint::create(io.get_executor(), any, router_id(2), std::nullopt);
    auto client_b = *QuicEndpoint::create(io.get_executor(), any, router_id(3), std::nullopt);
    const udp::endpoint target(asio::ip::address_v6::loopback(), server->local_endpoint().port());

    // Inbound links echo on their own strands.
    asio::co_spawn(io,
                   quic_listener(server,
                                 [&](std::unique_ptr<Quic> link, SocketAddr) {
                                     // Four threads run the context. A strand for each echo keeps
                                     // its own steps in sequence while different links still run
                                     // in parallel.
                                     asio::co_spawn(asio::make_strand(io), echo(std::move(link)),
                                                    asio::detached);
                                 }),
                   asio::detached);

    constexpr int kLinks = 16;
    constexpr std::size_t kBytes = 256 * 1024;
    std::atomic<int> finished{0};
    std::atomic<int> complete{0};
    // The coroutines reach their captures through this closure, so it must stay in scope until the
    // pool has been joined.
    auto one = [&](int i) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // Even numbers go through client_a and odd ones through client_b, which puts 8 of the 16
        // sessions on each endpoint.
        auto& from = (i % 2 == 0) ? client_a : client_b;
        auto session = from->connect(target);
        if (!session || !co_await session->handshake()) {
            co_return;
        }
        auto opened = session->open_bi();
        if (!opened) {
            co_return;
        }
        std::shared_ptr<Quic> link = std::move(*opened);
        Bytes data(kBytes);
        // Seeding with the link number makes the data repeatable and different for each link, so
        // bytes that crossed between links would fail the comparison.
        std::mt19937 gen(static_cast<std::uint32_t>(i));
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(gen());
        }
        Bytes back(kBytes);
        bool same = false;
        auto writer = [&]() -> asio::awaitable<void> {
            (void)co_await link->async_write(asio::buffer(data));
        };
        auto reader = [&]() -> asio::awaitable<void> {
            std::size_t got = 0;
            while (got < kBytes) {
                auto n =
                    co_await link->async_read_some(asio::buffer(back.data() + got, kBytes - got));
                if (!n) {
                    co_return;
                }
                got += *n;
                // Holds for i = 3, 7, 11 and 15. These links stop past 128 KiB and leave same
                // false, so they never count as complete.
                if (i % 4 == 3 && got > kBytes / 2) {
                    // Closed from this side while the echo still writes back.
                    (void)link->close();
                    co_return;
                }
            }
            same = back == data;
        };
        // Both directions must run together: the echo does not read again until its write is done,
        // so its replies have to be drained while data is still being sent.
        co_await (writer() && reader());
        if (same) {
            ++complete;
        }
    };
    for (int i = 0; i < kLinks; ++i) {
        // The handler runs however the coroutine ends, by early return or exception too, so
        // finished counts ended links and complete counts only intact ones.
        asio::co_spawn(asio::make_strand(io), one(i), [&](std::exception_ptr) { ++finished; });
    }

    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) {
        // 60 s outlasts the 50 s deadline below, so the context is still being served when the
        // endpoints close.
        pool.emplace_back([&] { io.run_for(60s); });
    }
    const auto deadline = std::chrono::steady_clock::now() + 50s;
    while (finished < kLinks && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // A link raises complete before its handler raises finished, so once finished reaches 16 the
    // value of complete is final: 16 - 4 = 12.
    EXPECT_EQ(finished, kLinks);
    // Every link that was not closed on purpose echoed its data intact.
    EXPECT_EQ(complete, kLinks - kLinks / 4);
    // Shutting the endpoints down while the context still runs on other threads.
    server->close();
    client_a->close();
    client_b->close();
    // Leaves the pool time to run what the closes set off, since stop() abandons handlers that are
    // still queued.
    std::this_thread::sleep_for(100ms);
    io.stop();
    for (auto& t : pool) {
        t.join();
    }
}

}  // namespace
}  // namespace ravelnet
