#include "ravelnet/clock.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "../support/routing_support.hpp"
#include "ravelnet/clock_timer.hpp"

namespace ravelnet {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(ManualClock, MovesOnlyForwardAndOnlyWhenStepped) {
    auto clock = std::make_shared<ManualClock>();
    const TimeSource source(clock);
    const auto start = source.now();
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(source.now(), start);
    clock->advance(5s);
    EXPECT_EQ(source.now(), start + 5s);
    clock->advance(-1s);
    EXPECT_EQ(source.now(), start + 5s);
    EXPECT_TRUE(source.is_manual());
    EXPECT_FALSE(TimeSource().is_manual());
}

TEST(ManualClock, AConditionWaitEndsWhenTheClockPassesItsInstant) {
    auto clock = std::make_shared<ManualClock>();
    const TimeSource source(clock);
    const auto until = source.now() + 1h;
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        while (source.wait_until(lock, cv, until)) {
        }
        done = true;
    });
    clock->advance(59min);
    EXPECT_FALSE(test::eventually([&] { return done.load(); }, 20ms));
    clock->advance(1min);
    EXPECT_TRUE(test::eventually([&] { return done.load(); }));
    waiter.join();
}

TEST(ManualClock, APredicateWaitEndsOnThePredicateOrTheInstant) {
    auto clock = std::make_shared<ManualClock>();
    const TimeSource source(clock);
    std::mutex mutex;
    std::condition_variable cv;
    bool flag = false;
    std::atomic<int> result{-1};
    const auto until = source.now() + 1h;
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        result = source.wait_until(lock, cv, until, [&] { return flag; }) ? 1 : 0;
    });
    {
        std::lock_guard lock(mutex);
        flag = true;
    }
    cv.notify_all();
    EXPECT_TRUE(test::eventually([&] { return result.load() == 1; }));
    waiter.join();

    flag = false;
    result = -1;
    const auto later = source.now() + 1h;
    std::thread timed_out([&] {
        std::unique_lock lock(mutex);
        result = source.wait_until(lock, cv, later, [&] { return flag; }) ? 1 : 0;
    });
    clock->advance(2h);
    EXPECT_TRUE(test::eventually([&] { return result.load() == 0; }));
    timed_out.join();
}

// Runs a coroutine sleep on its own event loop; done turns true when it ends.
struct SleepRun {
    asio::io_context io;
    std::atomic<bool> done{false};
    std::thread thread;

    SleepRun(TimeSource source, Instant until) {
        asio::co_spawn(
            io,
            [this, source, until]() -> asio::awaitable<void> {
                co_await sleep_until(source, until);
                done = true;
            },
            asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~SleepRun() {
        io.stop();
        thread.join();
    }
};

TEST(ClockTimer, ACoroutineSleepsUntilTheManualClockIsStepped) {
    auto clock = std::make_shared<ManualClock>();
    const TimeSource source(clock);
    SleepRun run(source, source.now() + 1h);
    EXPECT_FALSE(test::eventually([&] { return run.done.load(); }, 20ms));
    clock->advance(1h);
    EXPECT_TRUE(test::eventually([&] { return run.done.load(); }));
}

TEST(ClockTimer, OnTheSteadyClockASleepIsARealOne) {
    const TimeSource source;
    const auto start = Clock::now();
    SleepRun run(source, start + 30ms);
    ASSERT_TRUE(test::eventually([&] { return run.done.load(); }));
    EXPECT_GE(Clock::now() - start, 30ms);
}

}  // namespace
}  // namespace ravelnet
