// The cost of reading the time through a TimeSource on the steady clock, against the steady
// clock itself (the data path reads it once per forwarded packet), and of one coroutine sleep
// through it against a bare asio steady timer.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/clock.hpp"
#include "ravelnet/clock_timer.hpp"

namespace {

namespace asio = boost::asio;
using ravelnet::Clock;
using ravelnet::TimeSource;

void BM_SteadyClockNow(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Clock::now());
    }
}
BENCHMARK(BM_SteadyClockNow);

void BM_TimeSourceNow(benchmark::State& state) {
    const TimeSource source;
    benchmark::DoNotOptimize(&source);
    for (auto _ : state) {
        benchmark::DoNotOptimize(source.now());
    }
}
BENCHMARK(BM_TimeSourceNow);

// Sleeps of zero length, so that the figure is the wait's own cost.
void BM_BareTimerWait(benchmark::State& state) {
    asio::io_context io;
    for (auto _ : state) {
        asio::co_spawn(
            io,
            []() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, Clock::now());
                co_await timer.async_wait(asio::use_awaitable);
            },
            asio::detached);
        io.run();
        io.restart();
    }
}
BENCHMARK(BM_BareTimerWait);

void BM_TimeSourceSleep(benchmark::State& state) {
    asio::io_context io;
    const TimeSource source;
    for (auto _ : state) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                co_await ravelnet::sleep_until(timer, source, source.now());
            },
            asio::detached);
        io.run();
        io.restart();
    }
}
BENCHMARK(BM_TimeSourceSleep);

}  // namespace

BENCHMARK_MAIN();
