// Not a Google Benchmark program: the QUIC side of bench/flood.sh (run by hand). It floods a
// node's UDP port with real handshakes: COUNT connections from one socket, at most 64
// handshaking at a time, each bounded by 10 s. Every finished one is held for HOLD seconds
// without opening a stream; then it prints how many finished and how many the node still
// keeps open.
//
//   bench_quic_flood ADDRESS PORT COUNT HOLD_SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/connection/quic.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr int kWorkers = 64;

ravelnet::RouterId router_id() {
    ravelnet::RouterId::Bytes b{};
    b.fill(0x5a);
    return ravelnet::RouterId(b);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s ADDRESS PORT COUNT HOLD_SECONDS\n", argv[0]);
        return 2;
    }
    const udp::endpoint target(asio::ip::make_address(argv[1]),
                               static_cast<unsigned short>(std::atoi(argv[2])));
    const int count = std::atoi(argv[3]);
    const auto hold = std::chrono::seconds(std::atoi(argv[4]));
    asio::io_context io;
    auto endpoint = ravelnet::QuicEndpoint::create(
        io.get_executor(), udp::endpoint(asio::ip::address_v6::any(), 0), router_id(), {});
    if (!endpoint) {
        std::fprintf(stderr, "no endpoint\n");
        return 1;
    }
    std::vector<std::optional<ravelnet::QuicSession>> sessions(static_cast<std::size_t>(count));
    int next = 0;
    int finished = 0;
    int workers = kWorkers;
    const auto start = std::chrono::steady_clock::now();
    auto worker = [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(co_await asio::this_coro::executor);
        while (next < count) {
            const auto i = static_cast<std::size_t>(next++);
            auto session = (*endpoint)->connect(target);
            if (!session) {
                continue;
            }
            limit.expires_after(10s);
            auto done = co_await (session->handshake() || limit.async_wait(asio::use_awaitable));
            if (done.index() == 0 && std::get<0>(done)) {
                ++finished;
                sessions[i].emplace(std::move(*session));
            }
        }
    };
    auto run = [&]() -> asio::awaitable<void> {
        for (int w = 0; w < kWorkers; ++w) {
            asio::co_spawn(io, worker(), [&](std::exception_ptr) { --workers; });
        }
        asio::steady_timer tick(co_await asio::this_coro::executor);
        while (workers > 0) {
            tick.expires_after(50ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("sent %d handshakes, %d finished in %.1f s\n", count, finished, took);
        std::fflush(stdout);
        tick.expires_after(hold);
        co_await tick.async_wait(asio::use_awaitable);
        std::printf("still open after %lld s: %zu\n", static_cast<long long>(hold.count()),
                    (*endpoint)->connection_count());
        sessions.clear();
        (*endpoint)->close();
    };
    asio::co_spawn(io, run(), [&](std::exception_ptr) { io.stop(); });
    io.run();
    return 0;
}
