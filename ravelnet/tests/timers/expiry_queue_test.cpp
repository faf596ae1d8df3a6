#include "ravelnet/expiry_queue.hpp"

#include <memory>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/routing_support.hpp"
#include "ravelnet/clock.hpp"

namespace ravelnet {
namespace {

using namespace std::chrono_literals;
using detail::ExpiryQueue;

struct Fired {
    std::mutex mutex;
    std::vector<int> keys;
    std::vector<int> snapshot() {
        std::lock_guard lock(mutex);
        return keys;
    }
};

TEST(ExpiryQueue, FiresInDeadlineOrderAndNeverAfterDisarm) {
    Fired fired;
    auto clock = std::make_shared<ManualClock>();
    ExpiryQueue<int> queue(
        [&](int& key, const TimerScope&) {
            std::lock_guard lock(fired.mutex);
            fired.keys.push_back(key);
        },
        TimeSource(clock));
    // Hours: only the stepped clock can bring them due within the test.
    const auto now = clock->now();
    queue.arm(now + 3h, 3);
    queue.arm(now + 1h, 1);
    auto stopped = queue.arm(now + 90min, 99);
    queue.arm(now + 2h, 2);
    auto reserved = queue.reserve(98);
    queue.disarm(stopped);
    queue.disarm(stopped);  // twice is harmless
    EXPECT_EQ(queue.armed_count(), 3u);
    // Each step of the clock fires exactly the timers that came due.
    const struct {
        Duration step;
        std::vector<int> fired;
    } steps[] = {
        {1h, {1}},
        {1h, {1, 2}},  // past the stopped one too
        {1h - 1ms, {1, 2}},
        {1ms, {1, 2, 3}},
    };
    for (const auto& step : steps) {
        clock->advance(step.step);
        EXPECT_TRUE(test::eventually([&] { return fired.snapshot() == step.fired; }))
            << "after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - now).count()
            << " ms";
    }
    EXPECT_EQ(queue.armed_count(), 0u);
    // A reserved timer never runs until started; a spent id cannot start it. The stopped one
    // would come due first, so by the time the reserved one fired it would have too.
    queue.start(stopped, now);
    queue.start(reserved, now + 1ns);
    ASSERT_TRUE(test::eventually([&] { return fired.snapshot().size() >= 4; }));
    EXPECT_EQ(fired.snapshot(), (std::vector<int>{1, 2, 3, 98}));
}

TEST(ExpiryQueue, AWaitingHandlerSeesItsTimerStopped) {
    std::atomic<bool> entered{false};
    std::atomic<bool> gave_up{false};
    ExpiryQueue<int> queue([&](int&, const TimerScope& scope) {
        entered = true;
        while (scope.armed()) {
            std::this_thread::sleep_for(1ms);
        }
        gave_up = true;
    });
    auto id = queue.arm(Clock::now(), 1);
    ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
    queue.disarm(id);
    EXPECT_TRUE(test::eventually([&] { return gave_up.load(); }));
}

TEST(ExpiryQueue, ShutdownStopsAWaitingHandlerAndPendingTimers) {
    std::atomic<int> calls{0};
    {
        ExpiryQueue<int> queue([&](int&, const TimerScope& scope) {
            ++calls;
            while (!scope.stop_token().stop_requested() && scope.armed()) {
                std::this_thread::sleep_for(1ms);
            }
        });
        queue.arm(Clock::now(), 1);
        queue.arm(Clock::now() + 10ms, 2);
        ASSERT_TRUE(test::eventually([&] { return calls.load() == 1; }));
    }
    EXPECT_EQ(calls.load(), 1);
}

TEST(ExpiryQueue, StoppedTimersDoNotPileUp) {
    ExpiryQueue<int> queue([](int&, const TimerScope&) {});
    const auto later = Clock::now() + 1h;
    auto id = queue.arm(later, 0);
    const auto baseline = queue.memory_bytes();
    for (int i = 0; i < 100000; ++i) {
        auto next = queue.arm(later, i);
        queue.disarm(id);
        id = next;
    }
    EXPECT_EQ(queue.armed_count(), 1u);
    EXPECT_LT(queue.memory_bytes(), baseline + 64 * 1024);
}

// Rounds of a periodic thread on a manual clock, with the instant each one ran at.
struct Rounds {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    const Instant start = clock->now();
    std::mutex mutex;
    std::vector<Duration> at;  // since start

    void record() {
        std::lock_guard lock(mutex);
        at.push_back(clock->now() - start);
    }
    std::vector<Duration> snapshot() {
        std::lock_guard lock(mutex);
        return at;
    }
    std::size_t count() { return snapshot().size(); }
    // Steps the clock in steps until there are n rounds (or a bound is reached).
    bool step_until(std::size_t n, Duration step) {
        for (int i = 0; i < 200 && count() < n; ++i) {
            clock->advance(step);
            test::eventually([&] { return count() >= n; }, 20ms);
        }
        return count() >= n;
    }
};

TEST(PeriodicThread, FixedRateSkipsMissedTicks) {
    Rounds rounds;
    {
        detail::PeriodicThread thread(
            10ms, detail::PeriodicThread::Schedule::fixed_rate_first_at_once,
            [&] {
                rounds.record();
                if (rounds.count() == 1) {
                    // A slow first round: ten ticks pass while it runs.
                    rounds.clock->advance(100ms);
                }
            },
            TimeSource(rounds.clock));
        ASSERT_TRUE(test::eventually([&] { return rounds.count() >= 1; }, 2000ms));
        ASSERT_TRUE(rounds.step_until(3, 10ms));
    }
    // No burst of make-up rounds after the slow one (they would run at 100 ms), and the
    // rounds stay on the 10 ms grid of the start.
    const auto at = rounds.snapshot();
    ASSERT_GE(at.size(), 3u);
    EXPECT_EQ(at[0], 0ms);
    for (std::size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i], 110ms) << i;
        EXPECT_EQ(at[i] % 10ms, 0ms) << i;
        EXPECT_GT(at[i], at[i - 1]) << i;
    }
}

TEST(PeriodicThread, SleepsAfterEachRound) {
    Rounds rounds;
    {
        detail::PeriodicThread thread(
            30ms, detail::PeriodicThread::Schedule::sleep_after_each, [&] { rounds.record(); },
            TimeSource(rounds.clock));
        ASSERT_TRUE(rounds.step_until(4, 10ms));
    }
    const auto at = rounds.snapshot();
    ASSERT_GE(at.size(), 2u);
    for (std::size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 30ms);
    }
}

TEST(PeriodicThread, RealClockRunsRounds) {
    std::atomic<int> rounds{0};
    {
        detail::PeriodicThread thread(5ms, detail::PeriodicThread::Schedule::sleep_after_each,
                                      [&] { ++rounds; });
        EXPECT_TRUE(test::eventually([&] { return rounds.load() >= 3; }));
    }
}

}  // namespace
}  // namespace ravelnet
