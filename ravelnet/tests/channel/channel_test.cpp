#include "ravelnet/channel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ravelnet {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Item = std::unique_ptr<int>;

// Runs `f` on `io` until the context has no more work; rethrows what the coroutine threw.
template <class F>
void run(asio::io_context& io, F f) {
    std::exception_ptr error;
    asio::co_spawn(io, std::move(f), [&](std::exception_ptr e) { error = e; });
    io.run();
    io.restart();
    if (error) {
        std::rethrow_exception(error);
    }
}

struct Kind {
    const char* name;
    std::size_t capacity;  // 0: unbounded
};

std::pair<Sender<Item>, Receiver<Item>> make_channel(const Kind& kind) {
    return kind.capacity == 0 ? Channel<Item>::unbounded() : Channel<Item>::bounded(kind.capacity);
}

const Kind kKinds[] = {{"bounded", 4}, {"unbounded", 0}};

TEST(Channel, ReceiverDrainsAfterLastSenderThenEnds) {
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        asio::io_context io;
        // A pair, not a structured binding: clang 14 cannot capture one in a lambda.
        auto tx_rx = make_channel(kind);
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        auto tx2 = tx;
        EXPECT_EQ(tx.sender_count(), 2u);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(tx.try_send(std::make_unique<int>(i)));
        }
        tx.reset();
        EXPECT_EQ(tx2.sender_count(), 1u);
        ASSERT_TRUE(tx2.try_send(std::make_unique<int>(3)));
        tx2 = Sender<Item>{};

        std::vector<int> got;
        bool ended = false;
        run(io, [&]() -> asio::awaitable<void> {
            while (auto item = co_await rx.async_receive()) {
                got.push_back(**item);
            }
            ended = true;
        });
        EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
        EXPECT_TRUE(ended);
        auto again = rx.try_receive();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), TryReceiveError::closed);
    }
}

TEST(Channel, SendToDroppedReceiverReturnsTheItem) {
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        asio::io_context io;
        auto tx_rx = make_channel(kind);
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
        EXPECT_FALSE(tx.is_closed());
        rx.reset();
        EXPECT_TRUE(tx.is_closed());

        auto item = std::make_unique<int>(7);
        const int* raw = item.get();
        auto tried = tx.try_send(std::move(item));
        ASSERT_FALSE(tried);
        EXPECT_EQ(tried.error().reason, TrySendFailure::closed);
        EXPECT_EQ(tried.error().item.get(), raw);
        EXPECT_EQ(fmt::format("{}", tried.error()), "channel closed");

        run(io, [&]() -> asio::awaitable<void> {
            auto sent = co_await tx.async_send(std::move(tried.error().item));
            EXPECT_FALSE(sent);
            if (!sent) {
                EXPECT_EQ(sent.error().item.get(), raw);
                EXPECT_EQ(fmt::format("{}", sent.error()), "channel closed");
            }
        });
    }
}

TEST(Channel, ClosedReceiverRefusesSendsButDrainsBuffer) {
    asio::io_context io;
    auto tx_rx = Channel<Item>::bounded(2);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    auto refused = tx.try_send(std::make_unique<int>(2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, TrySendFailure::closed);
    EXPECT_EQ(*refused.error().item, 2);

    std::vector<int> got;
    run(io, [&]() -> asio::awaitable<void> {
        // The sender is still alive: the closed receiver ends anyway once drained.
        while (auto item = co_await rx.async_receive()) {
            got.push_back(**item);
        }
    });
    EXPECT_EQ(got, std::vector<int>{1});
}

TEST(Channel, TrySendFailsWhenFullAndTryReceiveWhenEmpty) {
    auto [tx, rx] = Channel<Item>::bounded(2);
    auto empty = rx.try_receive();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), TryReceiveError::empty);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
    auto full = tx.try_send(std::make_unique<int>(3));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().reason, TrySendFailure::full);
    EXPECT_EQ(*full.error().item, 3);
    EXPECT_EQ(fmt::format("{}", full.error()), "no available capacity");
    EXPECT_EQ(**rx.try_receive(), 1);
    ASSERT_TRUE(tx.try_send(std::move(full.error().item)));
    EXPECT_EQ(**rx.try_receive(), 2);
    EXPECT_EQ(**rx.try_receive(), 3);
}

TEST(Channel, UnboundedNeverMakesASenderWait) {
    auto [tx, rx] = Channel<int>::unbounded();
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(tx.try_send(i));
    }
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(*rx.try_receive(), i);
    }
}

// A loop whose channels are always ready never waits, so it would keep its thread (and the
// wake-ups it caused, which run on that thread) to itself; every so often it must let others
// run. Here the woken receiver shares the loop's only thread.
TEST(Channel, ALoopThatNeverWaitsLetsTheTasksItWokeRun) {
    asio::io_context io;
    auto [wake_tx, wake_rx] = Channel<int>::unbounded();
    auto [loop_tx, loop_rx] = Channel<int>::unbounded();
    constexpr int kRounds = 100000;
    std::atomic<int> round{0};
    int woke_at = -1;
    asio::co_spawn(
        io,
        [&, rx = std::move(wake_rx)]() mutable -> asio::awaitable<void> {
            co_await rx.async_receive();
            woke_at = round.load();
        },
        asio::detached);
    run(io,
        [&, tx = std::move(wake_tx), ltx = std::move(loop_tx),
         lrx = std::move(loop_rx)]() mutable -> asio::awaitable<void> {
            // Let the receiver start waiting, then wake it and go on without waiting.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            EXPECT_TRUE(tx.try_send(1));
            for (; round < kRounds; ++round) {
                EXPECT_TRUE(co_await ltx.async_send(round.load()));
                EXPECT_TRUE(co_await lrx.async_receive());
            }
        });
    EXPECT_GE(woke_at, 0);
    EXPECT_LT(woke_at, kRounds / 10) << "the woken receiver waited for the loop to end";
}

TEST(Channel, BoundedSendWaitsForRoom) {
    asio::io_context io;
    auto tx_rx = Channel<int>::bounded(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    std::vector<std::string> events;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                auto sent = co_await tx.async_send(i);
                EXPECT_TRUE(sent);
                events.push_back("sent " + std::to_string(i));
            }
            tx.reset();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io);
            // Let the sender fill the channel and block on the second item.
            for (int spin = 0; spin < 5; ++spin) {
                timer.expires_after(1ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            events.push_back("receiving");
            while (auto item = co_await rx.async_receive()) {
                events.push_back("got " + std::to_string(*item));
            }
        },
        asio::detached);
    io.run();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "sent 0");
    EXPECT_EQ(events[1], "receiving");
    EXPECT_EQ(std::count(events.begin(), events.end(), "got 2"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "sent 2"), 1);
    EXPECT_EQ(events.size(), 7u);
}

TEST(Channel, WaitingSenderGetsItemBackWhenReceiverDrops) {
    asio::io_context io;
    auto tx_rx = Channel<Item>::bounded(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    auto item = std::make_unique<int>(2);
    const int* raw = item.get();
    bool failed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto sent = co_await tx.async_send(std::move(item));
            EXPECT_FALSE(sent);
            if (!sent) {
                failed = sent.error().item.get() == raw;
            }
        },
        asio::detached);
    asio::post(io, [&] { rx.reset(); });
    io.run();
    EXPECT_TRUE(failed);
}

TEST(Channel, WaitingReceiverEndsWhenLastSenderDropsOnAnotherThread) {
    asio::io_context io;
    auto tx_rx = Channel<int>::bounded(8);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    std::vector<int> got;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await rx.async_receive()) {
                got.push_back(*item);
            }
            ended = true;
        },
        asio::detached);
    std::thread other([&tx = tx] {
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(tx.try_send(5));
        tx.reset();
    });
    io.run();
    other.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, std::vector<int>{5});
}

// A receive that loses a race against a timer must leave the item for the next receive.
TEST(Channel, TimedOutReceiveDoesNotLoseAnItem) {
    asio::io_context io;
    // Plain ints: GCC 12 at -O2 warns falsely inside Asio's co_spawn for `||` over an
    // optional<unique_ptr>.
    auto tx_rx = Channel<int>::bounded(4);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    int timeouts = 0;
    std::vector<int> got;
    run(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        timer.expires_after(2ms);
        auto first = co_await (rx.async_receive() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);
        ++timeouts;
        // An item arriving together with an already expired timer: whichever wins, the item
        // is either returned here or still in the channel.
        EXPECT_TRUE(tx.try_send(1));
        timer.expires_at(std::chrono::steady_clock::now() - 1s);
        auto second = co_await (rx.async_receive() || timer.async_wait(asio::use_awaitable));
        if (second.index() == 0) {
            got.push_back(std::get<0>(second).value());
        } else {
            ++timeouts;
        }
        tx.reset();
        while (auto item = co_await rx.async_receive()) {
            got.push_back(*item);
        }
    });
    EXPECT_EQ(got, std::vector<int>{1});
    EXPECT_GE(timeouts, 1);
}

// Several senders wait on a full channel; the first one gives up on a time-out. Taking a
// waiter out of the middle of the queue must leave the others waiting, and they complete
// in order once the receiver makes room.
TEST(Channel, CancelledSenderAmongWaitersLeavesTheOthersQueued) {
    asio::io_context io;
    auto tx_rx = Channel<int>::bounded(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    ASSERT_TRUE(tx.try_send(0));
    std::vector<int> sent;
    bool first_timed_out = false;
    auto sender = [&](int value, bool with_timeout) -> asio::awaitable<void> {
        auto local = tx;
        if (with_timeout) {
            asio::steady_timer timer(io, 5ms);
            auto r = co_await (local.async_send(value) || timer.async_wait(asio::use_awaitable));
            first_timed_out = r.index() == 1;
        } else {
            auto r = co_await local.async_send(value);
            if (r) {
                sent.push_back(value);
            }
        }
    };
    for (int v = 1; v <= 4; ++v) {
        asio::co_spawn(io, sender(v, v == 1), asio::detached);
    }
    std::vector<int> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer wait(io, 30ms);
            co_await wait.async_wait(asio::use_awaitable);
            for (int i = 0; i < 4; ++i) {
                auto item = co_await rx.async_receive();
                got.push_back(item.value());
            }
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(first_timed_out);
    EXPECT_EQ(got, (std::vector<int>{0, 2, 3, 4}));
    EXPECT_EQ(sent, (std::vector<int>{2, 3, 4}));
}

// Items sent from other threads while the receiver keeps timing out on a strand of a
// multi-threaded pool: every item arrives exactly once.
TEST(Channel, TimeoutRaceUnderLoadLosesNothing) {
    constexpr int kSenders = 4;
    constexpr int kPerSender = 500;
    asio::thread_pool pool(4);
    auto [tx, rx] = Channel<int>::bounded(8);
    std::vector<int> seen(kSenders * kPerSender, 0);
    std::atomic<int> timeouts{0};
    std::atomic<int> received{0};
    std::promise<void> done;

    auto strand = asio::make_strand(pool);
    asio::co_spawn(
        strand,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int round = 0;; ++round) {
                timer.expires_after(std::chrono::microseconds(round % 3 * 20));
                auto r = co_await (rx.async_receive() || timer.async_wait(asio::use_awaitable));
                if (r.index() == 1) {
                    ++timeouts;
                    continue;
                }
                auto item = std::get<0>(r);
                if (!item) {
                    break;
                }
                ++seen[*item];
                ++received;
            }
        },
        [&](std::exception_ptr) { done.set_value(); });
    std::atomic<int> senders_left{kSenders};
    std::promise<void> sent_all;
    for (int s = 0; s < kSenders; ++s) {
        asio::co_spawn(
            asio::make_strand(pool),
            [&, s, tx = tx]() mutable -> asio::awaitable<void> {
                asio::steady_timer pause(co_await asio::this_coro::executor);
                for (int i = 0; i < kPerSender; ++i) {
                    auto sent = co_await tx.async_send(s * kPerSender + i);
                    EXPECT_TRUE(sent);
                    // The senders mostly fill the channel faster than the receiver drains
                    // it; the pauses give the time-outs a chance to fire in between.
                    if (i % 50 == 49) {
                        pause.expires_after(3ms);
                        co_await pause.async_wait(asio::use_awaitable);
                    }
                }
                if (--senders_left == 0) {
                    sent_all.set_value();
                }
            },
            asio::detached);
    }
    sent_all.get_future().wait();
    // Once everything is drained the receiver keeps timing out until the channel ends: the
    // time-out path is exercised however the load above happened to interleave.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((received < kSenders * kPerSender || timeouts == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    tx.reset();
    done.get_future().wait();
    pool.join();
    for (int i = 0; i < kSenders * kPerSender; ++i) {
        ASSERT_EQ(seen[i], 1) << "item " << i;
    }
    EXPECT_GT(timeouts.load(), 0);
}

// A coroutine still waiting when its context is destroyed is destroyed with it, so the channel
// end it owns goes away instead of leaking in a cycle.
TEST(Channel, ShutdownDestroysPendingWaits) {
    auto [tx, rx] = Channel<int>::unbounded();
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                co_await rx.async_receive();
                ADD_FAILURE() << "nothing is sent";
            },
            asio::detached);
        io.run_for(5ms);
        EXPECT_FALSE(tx.is_closed());
    }
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, EmptyEndsFail) {
    Sender<int> tx;
    Receiver<int> rx;
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.sender_count(), 0u);
    EXPECT_FALSE(tx.try_send(1));
    EXPECT_EQ(rx.try_receive().error(), TryReceiveError::closed);
    auto [a, b] = Channel<int>::unbounded();
    Sender<int> moved = std::move(a);
    EXPECT_EQ(moved.sender_count(), 1u);
    EXPECT_TRUE(a.is_closed());  // NOLINT(bugprone-use-after-move): moved-from is empty
}

// A direct send is taken on the sender's thread only while the receiver waits with nothing
// buffered; otherwise it is buffered like any send, so it cannot overtake earlier items. The
// handler goes with the receiver, which breaks a cycle through what it holds.
TEST(Channel, DirectSendsAreTakenOnlyByAWaitingReceiver) {
    asio::io_context io;
    auto [tx, rx] = Channel<int>::unbounded();
    std::vector<int> direct;
    std::vector<int> received;
    auto owner = std::make_shared<int>(0);
    rx.set_direct_handler([&direct, owner](int v) { direct.push_back(v); });
    std::weak_ptr<int> watch = owner;
    owner.reset();

    EXPECT_TRUE(tx.hand_on(1, Handoff::direct));  // nobody waits yet: buffered
    asio::co_spawn(
        io,
        [&rx = rx, &received]() -> asio::awaitable<void> {
            while (auto v = co_await rx.async_receive()) {
                received.push_back(*v);
            }
        },
        asio::detached);
    io.run_for(20ms);  // takes 1, then waits
    EXPECT_TRUE(tx.hand_on(2, Handoff::direct));
    EXPECT_TRUE(tx.try_send(3));                  // wakes the receiver, which has not run yet
    EXPECT_TRUE(tx.hand_on(4, Handoff::direct));  // so this is buffered behind 3
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(direct, (std::vector<int>{2}));
    EXPECT_EQ(received, (std::vector<int>{1, 3, 4}));

    EXPECT_FALSE(watch.expired());
    rx.close();
    EXPECT_TRUE(watch.expired());
    auto refused = tx.hand_on(5, Handoff::direct);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, TrySendFailure::closed);
    EXPECT_EQ(direct, (std::vector<int>{2}));
}

}  // namespace
}  // namespace ravelnet
