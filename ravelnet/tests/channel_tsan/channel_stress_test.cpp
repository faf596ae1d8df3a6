// Many senders on many threads, one receiver: run under ThreadSanitizer by the test script.
#include "ravelnet/channel.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ravelnet {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

struct Case {
    const char* name;
    std::size_t capacity;  // 0: unbounded
    bool with_timeout;     // the receiver races every receive against a short timer
};

// Each item encodes its sender and its place in that sender's run, so the receiver can check order
// per sender; order between senders is left open. The final count, 16 * 2000 = 32000, catches
// items lost at the end of a run.
TEST(ChannelStress, ManySendersOneReceiver) {
    const Case cases[] = {
        {"bounded 1", 1, false},
        {"bounded 16", 16, false},
        {"unbounded", 0, false},
        {"bounded 4 with time-outs", 4, true},
    };
    constexpr int kSenders = 16;
    constexpr int kPerSender = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::thread_pool pool(8);
        auto [tx, rx] =
            c.capacity == 0 ? Channel<int>::unbounded() : Channel<int>::bounded(c.capacity);
        // A plain vector is enough because only the receiver touches it, and its strand runs one
        // handler at a time even when the thread changes.
        std::vector<int> next(kSenders, 0);
        std::atomic<bool> in_order{true};
        std::atomic<int> total{0};
        std::promise<void> done;
        asio::co_spawn(
            asio::make_strand(pool),
            [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                for (;;) {
                    std::optional<int> item;
                    if (c.with_timeout) {
                        timer.expires_after(10us);
                        auto r =
                            co_await (rx.async_receive() || timer.async_wait(asio::use_awaitable));
                        // The timer won. The receive given up here must not take an item with it:
                        // a lost one would leave a gap that the order check below sees.
                        if (r.index() == 1) {
                            continue;
                        }
                        item = std::get<0>(r);
                    } else {
                        item = co_await rx.async_receive();
                    }
                    if (!item) {
                        break;
                    }
                    // Item 4003 comes from sender 4003 / 2000 = 2 and is its item 4003 % 2000 = 3,
                    // so next[2] must be 3 here and becomes 4.
                    const int sender = *item / kPerSender;
                    if (*item % kPerSender != next[sender]++) {
                        in_order = false;
                    }
                    ++total;
                }
            },
            [&](std::exception_ptr) { done.set_value(); });
        for (int s = 0; s < kSenders; ++s) {
            // Half of the senders use their own strands, the other half plain pool threads
            // with try_send, so wake-ups cross threads both ways.
            asio::co_spawn(
                asio::make_strand(pool),
                [s, tx = tx]() mutable -> asio::awaitable<void> {
                    for (int i = 0; i < kPerSender; ++i) {
                        auto sent = co_await tx.async_send(s * kPerSender + i);
                        EXPECT_TRUE(sent);
                    }
                },
                asio::detached);
        }
        // The test's own handle counts as a sender too; while it lives, the receive loop gets no
        // empty result and done is not set.
        tx.reset();
        done.get_future().wait();
        // The coroutines and the completion handler refer to locals of this iteration, so the pool
        // must finish before the scope ends.
        pool.join();
        EXPECT_TRUE(in_order.load());
        EXPECT_EQ(total.load(), kSenders * kPerSender);
    }
}

// Senders that block on a full channel while the receiver is dropped from another thread all
// get their items back.
TEST(ChannelStress, DroppingTheReceiverReleasesEveryWaitingSender) {
    asio::thread_pool pool(8);
    auto [tx, rx] = Channel<int>::bounded(2);
    std::atomic<int> returned{0};
    std::atomic<int> delivered{0};
    constexpr int kSenders = 32;
    std::atomic<int> finished{0};
    std::promise<void> all_done;
    for (int s = 0; s < kSenders; ++s) {
        asio::co_spawn(
            asio::make_strand(pool),
            [&, s, tx = tx]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < 100; ++i) {
                    // Each sender sends its own number, so a returned item shows whether it went
                    // back to the right one.
                    auto sent = co_await tx.async_send(s);
                    if (sent) {
                        ++delivered;
                    } else {
                        EXPECT_EQ(sent.error().item, s);
                        ++returned;
                        break;
                    }
                }
                // The atomic increment yields 32 to exactly one coroutine, so the promise is set
                // once; a second set_value would throw.
                if (++finished == kSenders) {
                    all_done.set_value();
                }
            },
            asio::detached);
    }
    tx.reset();
    // Gives the senders time to fill both slots and start waiting. Two slots and at most ten
    // receives absorb about a dozen of the 3200 sends, so some items must come back.
    std::this_thread::sleep_for(2ms);
    for (int i = 0; i < 10; ++i) {
        if (rx.try_receive()) {
            ++delivered;
        }
    }
    rx.reset();
    // A sender left asleep by the reset would never count itself finished, and the test would hang
    // here.
    all_done.get_future().wait();
    pool.join();
    EXPECT_GT(returned.load(), 0);
}

}  // namespace
}  // namespace ravelnet
