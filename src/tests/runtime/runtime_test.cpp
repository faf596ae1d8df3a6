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
