// Channel throughput: the uncontended fast path, and items crossing threads between a sender
// and a receiver coroutine (the shape of a peer link feeding the router's data channel).
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ravelnet/channel.hpp"

namespace {

using ravelnet::Channel;
namespace asio = boost::asio;

void BM_TrySendTryReceive(benchmark::State& state) {
    auto [tx, rx] = Channel<int>::bounded(1000);
    for (auto _ : state) {
        (void)tx.try_send(1);
        benchmark::DoNotOptimize(rx.try_receive());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrySendTryReceive);

// One sender coroutine and one receiver coroutine on separate threads; range(0) is the
// channel capacity.
void BM_AsyncAcrossThreads(benchmark::State& state) {
    constexpr int kItems = 100000;
    for (auto _ : state) {
        auto [tx, rx] = Channel<int>::bounded(static_cast<std::size_t>(state.range(0)));
        asio::io_context send_io;
        asio::io_context receive_io;
        std::int64_t sum = 0;
        asio::co_spawn(
            send_io,
            [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < kItems; ++i) {
                    (void)co_await tx.async_send(i);
                }
            },
            asio::detached);
        asio::co_spawn(
            receive_io,
            [&sum, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                while (auto item = co_await rx.async_receive()) {
                    sum += *item;
                }
            },
            asio::detached);
        std::thread sender([&] { send_io.run(); });
        receive_io.run();
        sender.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_AsyncAcrossThreads)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
