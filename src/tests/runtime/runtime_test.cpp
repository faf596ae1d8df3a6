#include <sched.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/runtime.hpp"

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
