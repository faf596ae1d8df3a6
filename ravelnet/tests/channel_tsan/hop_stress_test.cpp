// A stage served by its task and by its producers' threads at once: run under ThreadSanitizer
// by the test script.
#include "ravelnet/hop.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace ravelnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kProducers = 8;
constexpr int kPerProducer = 3000;

// What the handler saw, from whichever thread ran it.
struct Tally {
    std::vector<std::atomic<int>> handled =
        std::vector<std::atomic<int>>(kProducers * kPerProducer);
    std::vector<std::atomic<int>> last = std::vector<std::atomic<int>>(kProducers);
    std::atomic<int> later{0};
    std::atomic<int> direct{0};
    std::atomic<bool> in_order{true};
};

asio::awaitable<void> count_later(std::shared_ptr<Tally> tally) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++tally->later;
}

// Each producer hands on lone items (some of them directly while the stage idles) and bursts;
// every item is handled once, each producer's in its order, and what was left for later is
// done, wherever it was left.
TEST(HopStress, LoneItemsAndBatchesFromManyThreadsAreEachHandledOnce) {
    auto tally = std::make_shared<Tally>();
    for (auto& l : tally->last) {
        l = -1;
    }
    auto handler = [tally](std::span<int> batch, Handoff handoff, HopRest& rest) {
        if (handoff == Handoff::direct) {
            ++tally->direct;
        }
        for (int item : batch) {
            if (item < 0) {
                continue;  // a probe
            }
            ++tally->handled[static_cast<std::size_t>(item)];
            const int producer = item / kPerProducer;
            if (tally->last[static_cast<std::size_t>(producer)].exchange(item) >= item) {
                tally->in_order = false;
            }
            if (item % 7 == 0) {
                rest.push_back(count_later(tally));
            }
        }
    };
    asio::io_context stage;
    auto [tx, rx] = Channel<int>::unbounded();
    asio::co_spawn(stage, serve_hop(std::move(rx), "test.hop", 16, handler), asio::detached);
    std::thread stage_thread([&] { stage.run(); });
    // Once the task idles, a probe goes through the direct door.
    for (int tries = 0; tries < 5000 && tally->direct.load() == 0; ++tries) {
        std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(tx.hand_on(-1, Handoff::direct));
    }
    const bool probed = tally->direct.load() > 0;

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, tx = tx]() mutable {
            for (int i = 0; i < kPerProducer; ++i) {
                const int item = p * kPerProducer + i;
                const bool alone = i % 3 == 0;
                EXPECT_TRUE(tx.hand_on(item, alone ? Handoff::direct : Handoff::queue));
                if (i % 300 == 0) {
                    std::this_thread::sleep_for(200us);  // lets the stage idle now and then
                }
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    tx.reset();
    stage_thread.join();  // the task ends with its last sender, after what it left for later

    for (int item = 0; item < kProducers * kPerProducer; ++item) {
        ASSERT_EQ(tally->handled[static_cast<std::size_t>(item)].load(), 1) << item;
    }
    EXPECT_TRUE(tally->in_order.load());
    EXPECT_EQ(tally->later.load(), (kProducers * kPerProducer + 6) / 7);
    EXPECT_TRUE(probed);
}

asio::awaitable<void> send_later(Sender<int> next, int item) {
    (void)co_await next.async_send(item);
}

// A bounded stage in front of a slow, bounded next stage: producers retry what is refused,
// and every item reaches the next stage once, each producer's in its order, through either
// door.
TEST(HopStress, ABoundedStageKeepsEachProducersOrderIntoAFullNextStage) {
    constexpr int kItems = 2000;
    asio::io_context stage;
    auto [tx, rx] = Channel<int>::bounded(16);
    auto [next_tx, next_rx] = Channel<int>::bounded(4);
    auto next = std::make_shared<Sender<int>>(std::move(next_tx));
    auto handler = [next](std::span<int> batch, Handoff handoff, HopRest& rest) {
        for (int item : batch) {
            // Once one item waits, the rest of the batch waits behind it.
            if (!rest.empty() || !next->hand_on(item, handoff)) {
                rest.push_back(send_later(*next, item));
            }
        }
    };
    next.reset();  // the handler holds the next stage's only sender
    asio::co_spawn(stage, serve_hop(std::move(rx), "test.hop", 8, std::move(handler)),
                   asio::detached);
    std::vector<int> count(kProducers * kItems, 0);
    std::vector<int> last(kProducers, -1);
    bool in_order = true;
    std::thread next_thread([&, next_rx = std::move(next_rx)]() mutable {
        asio::io_context consumer;
        asio::co_spawn(
            consumer,
            [&]() -> asio::awaitable<void> {
                while (auto item = co_await next_rx.async_receive()) {
                    ++count[static_cast<std::size_t>(*item)];
                    auto& l = last[static_cast<std::size_t>(*item / kItems)];
                    in_order = in_order && l < *item;
                    l = *item;
                    if (*item % 64 == 0) {
                        std::this_thread::sleep_for(50us);  // a slow next stage
                    }
                }
            },
            asio::detached);
        consumer.run();
    });
    std::thread stage_thread([&] { stage.run(); });
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, &refused, tx = tx]() mutable {
            for (int i = 0; i < kItems; ++i) {
                const int item = p * kItems + i;
                const Handoff handoff = i % 2 == 0 ? Handoff::direct : Handoff::queue;
                while (!tx.hand_on(item, handoff)) {
                    ++refused;
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    tx.reset();
    stage_thread.join();
    next_thread.join();  // ends with the stage's handler, its last sender
    for (int item = 0; item < kProducers * kItems; ++item) {
        ASSERT_EQ(count[static_cast<std::size_t>(item)], 1) << item;
    }
    EXPECT_TRUE(in_order);
    EXPECT_GT(refused.load(), 0);  // the bound held
}

}  // namespace
}  // namespace ravelnet
