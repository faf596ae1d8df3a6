#include "ravelnet/expiry_queue.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/routing_support.hpp"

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
    ExpiryQueue<int> queue([&](int& key, const TimerScope&) {
        std::lock_guard lock(fired.mutex);
        fired.keys.push_back(key);
    });
    const auto now = Clock::now();
    queue.arm(now + 300ms, 3);
    queue.arm(now + 100ms, 1);
    auto stopped = queue.arm(now + 150ms, 99);
    queue.arm(now + 200ms, 2);
    auto reserved = queue.reserve(98);
    queue.disarm(stopped);
    queue.disarm(stopped);  // twice is harmless
    EXPECT_EQ(queue.armed_count(), 3u);
    ASSERT_TRUE(test::eventually([&] { return fired.snapshot().size() == 3; }));
    EXPECT_EQ(fired.snapshot(), (std::vector<int>{1, 2, 3}));
    // A reserved timer never runs until started; a spent id cannot start it.
    queue.start(stopped, now);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fired.snapshot().size(), 3u);
    queue.start(reserved, now);
    ASSERT_TRUE(test::eventually([&] { return fired.snapshot().size() == 4; }));
    EXPECT_EQ(fired.snapshot().back(), 98);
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

TEST(PeriodicThread, FixedRateSkipsMissedTicks) {
    std::atomic<int> rounds{0};
    const auto start = Clock::now();
    {
        detail::PeriodicThread thread(
            10ms, detail::PeriodicThread::Schedule::fixed_rate_first_at_once, [&] {
                if (++rounds == 1) {
                    std::this_thread::sleep_for(100ms);
                }
            });
        ASSERT_TRUE(test::eventually([&] { return rounds.load() >= 1; }, 2000ms));
        std::this_thread::sleep_for(120ms);
    }
    // A burst of ten make-up rounds after the slow first one would exceed this.
    const auto elapsed = Clock::now() - start;
    EXPECT_LE(rounds.load(), 1 + (elapsed - 100ms) / 10ms + 1);
}

TEST(PeriodicThread, SleepsAfterEachRound) {
    std::mutex mutex;
    std::vector<Instant> at;
    {
        detail::PeriodicThread thread(30ms, detail::PeriodicThread::Schedule::sleep_after_each,
                                      [&] {
                                          std::lock_guard lock(mutex);
                                          at.push_back(Clock::now());
                                      });
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_GE(at.size(), 2u);
    for (std::size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 30ms);
    }
}

}  // namespace
}  // namespace ravelnet
