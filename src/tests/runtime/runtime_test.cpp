#include <sched.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/runtime.hpp"
#include "ravelnet/event_loops.hpp"

namespace ravelnet::daemon {
namespace {

boost::asio::awaitable<int> add(int a, int b) {
    co_return a + b;
}

TEST(Runtime, BlockOnRunsTheTaskOnTheWorkers) {
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime);
    EXPECT_EQ((*runtime)->threads(), 2u);
    EXPECT_EQ((*runtime)->block_on(add(2, 3)), 5);
    auto one_per_processor = Runtime::create();
    ASSERT_TRUE(one_per_processor);
    EXPECT_GE((*one_per_processor)->threads(), 1u);
}

// A process started with a narrower affinity mask (taskset, a cpuset) gets one worker per
// processor it may use, not one per processor of the machine.
TEST(Runtime, OneWorkerPerProcessorOfTheAffinityMask) {
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(saved), &saved), 0);
    const auto allowed = static_cast<std::size_t>(CPU_COUNT(&saved));
    EXPECT_EQ(Runtime::processors(), allowed);

    int first = 0;
    while (!CPU_ISSET(first, &saved)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    auto runtime = Runtime::create();
    const auto processors = Runtime::processors();
    ASSERT_EQ(::sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(processors, 1u);
    ASSERT_TRUE(runtime);
    EXPECT_EQ((*runtime)->threads(), 1u);
    EXPECT_EQ((*runtime)->block_on(add(1, 1)), 2);
}

std::thread::id thread_of(const boost::asio::any_io_executor& executor) {
    std::promise<std::thread::id> id;
    boost::asio::post(executor, [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

// Each worker after the first drives a loop of its own, and the runtime installs those loops
// for the data path while it lives.
TEST(Runtime, EveryFurtherWorkerDrivesADataPathLoop) {
    auto runtime = Runtime::create(3);
    ASSERT_TRUE(runtime);
    EXPECT_EQ((*runtime)->threads(), 3u);
    const auto loops = (*runtime)->event_loops();
    ASSERT_EQ(loops.size(), 2u);

    const boost::asio::any_io_executor main = (*runtime)->context().get_executor();
    EXPECT_EQ(next_event_loop(main), loops[0]);
    EXPECT_EQ(next_event_loop(main), loops[1]);
    EXPECT_EQ(next_event_loop(main), loops[0]);

    const std::set<std::thread::id> threads{thread_of(main), thread_of(loops[0]),
                                            thread_of(loops[1])};
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

    runtime->reset();
    boost::asio::io_context other;
    EXPECT_EQ(next_event_loop(other.get_executor()), other.get_executor());
}

TEST(Runtime, OneWorkerKeepsEverythingOnTheMainLoop) {
    auto runtime = Runtime::create(1);
    ASSERT_TRUE(runtime);
    EXPECT_TRUE((*runtime)->event_loops().empty());
    const boost::asio::any_io_executor main = (*runtime)->context().get_executor();
    EXPECT_EQ(next_event_loop(main), main);
    EXPECT_EQ((*runtime)->block_on(add(2, 2)), 4);
}

// Tasks left pending at shutdown may own objects of another loop: a dial on the main loop
// holds a socket of a data-path loop, a link task holds a timer of the main loop. Destroying
// the runtime must not touch a loop that is already gone (the address sanitizer tells).
TEST(Runtime, ShutsDownWhileTasksOwnObjectsOfOtherLoops) {
    namespace asio = boost::asio;
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime);
    const asio::any_io_executor main = (*runtime)->context().get_executor();
    const auto loop = (*runtime)->event_loops().at(0);
    std::promise<void> both_waiting;
    std::atomic<int> waiting{0};
    auto arrived = [&] {
        if (++waiting == 2) {
            both_waiting.set_value();
        }
    };
    asio::co_spawn(
        main,
        [loop, arrived]() -> asio::awaitable<void> {
            asio::ip::tcp::socket socket(loop);
            socket.open(asio::ip::tcp::v6());
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            arrived();
            co_await forever.async_wait(asio::use_awaitable);
        },
        asio::detached);
    asio::co_spawn(
        loop,
        [main, arrived]() -> asio::awaitable<void> {
            asio::steady_timer forever(main, std::chrono::hours(1));
            asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
            socket.open(asio::ip::tcp::v6());
            arrived();
            co_await forever.async_wait(asio::use_awaitable);
        },
        asio::detached);
    ASSERT_EQ(both_waiting.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    runtime->reset();
    SUCCEED();
}

boost::asio::awaitable<ShutdownSignal> wait_after_raising(ShutdownSignals& signals, int signal) {
    ::raise(signal);
    co_return co_await signals.wait();
}

TEST(ShutdownSignals, EitherSignalEndsTheWait) {
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime);
    for (auto [signal, expected] : {std::pair{SIGTERM, ShutdownSignal::Terminate},
                                    std::pair{SIGINT, ShutdownSignal::Interrupt}}) {
        SCOPED_TRACE(signal);
        ShutdownSignals signals((*runtime)->context());
        EXPECT_EQ((*runtime)->block_on(wait_after_raising(signals, signal)), expected);
    }
    // The streams are gone; a late signal must not end the process.
    ::raise(SIGTERM);
    ::raise(SIGINT);
    SUCCEED();
}

TEST(ShutdownSignals, SignalBeforeTheWaitIsKept) {
    auto runtime = Runtime::create(1);
    ASSERT_TRUE(runtime);
    ShutdownSignals signals((*runtime)->context());
    ::raise(SIGINT);
    ::raise(SIGTERM);
    // Both delivered: the wait ends once, with one of them.
    const auto first = (*runtime)->block_on(signals.wait());
    EXPECT_TRUE(first == ShutdownSignal::Interrupt || first == ShutdownSignal::Terminate);
}

}  // namespace
}  // namespace ravelnet::daemon
