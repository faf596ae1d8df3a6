// Throughput of one QUIC link over loopback: bytes written on one end and read on the other.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "ravelnet/connection/quic.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

ravelnet::RouterId router_id(std::uint8_t seed) {
    ravelnet::RouterId::Bytes b{};
    b.fill(seed);
    return ravelnet::RouterId(b);
}

void BM_QuicLoopbackTransfer(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    asio::io_context io;
    const udp::endpoint any(asio::ip::address_v6::loopback(), 0);
    auto server = *ravelnet::QuicEndpoint::create(io.get_executor(), any, router_id(1), {});
    auto client = *ravelnet::QuicEndpoint::create(io.get_executor(), any, router_id(2), {});
    const udp::endpoint target(asio::ip::address_v6::loopback(), server->local_endpoint().port());

    std::unique_ptr<ravelnet::Quic> rx;
    std::unique_ptr<ravelnet::Quic> tx;
    auto setup = [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto accept = [&]() -> asio::awaitable<void> {
            auto s = co_await server->accept();
            (void)co_await s->handshake();
            rx = std::move(*co_await s->accept_bi());
        };
        auto dial = [&]() -> asio::awaitable<void> {
            auto s = client->connect(target);
            (void)co_await s->handshake();
            tx = std::move(*s->open_bi());
            const std::uint8_t first = 0;
            (void)co_await tx->async_write(asio::buffer(&first, 1));
        };
        co_await (accept() && dial());
        std::uint8_t first = 0;
        (void)co_await rx->async_read_some(asio::buffer(&first, 1));
    };
    // The endpoints keep the context busy for good: each phase stops it when it is done.
    asio::co_spawn(io, setup(), [&](std::exception_ptr) { io.stop(); });
    io.run();
    io.restart();

    const std::vector<std::uint8_t> payload(bytes, 0x5a);
    std::vector<std::uint8_t> sink(128 * 1024);
    for (auto _ : state) {
        auto round = [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            auto write = [&]() -> asio::awaitable<void> {
                (void)co_await tx->async_write(asio::buffer(payload));
            };
            auto read = [&]() -> asio::awaitable<void> {
                std::size_t got = 0;
                while (got < bytes) {
                    auto n = co_await rx->async_read_some(asio::buffer(sink));
                    if (!n) {
                        co_return;
                    }
                    got += *n;
                }
            };
            co_await (write() && read());
        };
        asio::co_spawn(io, round(), [&](std::exception_ptr) { io.stop(); });
        io.run();
        io.restart();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    rx.reset();
    tx.reset();
    server->close();
    client->close();
}
BENCHMARK(BM_QuicLoopbackTransfer)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
