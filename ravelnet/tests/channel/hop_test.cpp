// A stage of the data path: one handler takes the lone item handed on directly and the
// batches its task takes, and what the handler leaves for later holds the stage back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ravelnet/hop.hpp"

namespace ravelnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Call {
    std::vector<int> batch;
    Handoff handoff;
    bool operator==(const Call&) const = default;
};

// What a handler saw, shared by its copies (the task's and the direct door's).
struct Seen {
    std::vector<Call> calls;
    std::vector<int> finished_later;
};

asio::awaitable<void> finish_later(std::shared_ptr<Seen> seen, int item,
                                   std::shared_ptr<Receiver<int>> gate) {
    if (gate) {
        (void)co_await gate->async_receive();
    }
    seen->finished_later.push_back(item);
}

// Items above 100 leave work for later that waits for the gate (when there is one); item 99
// makes the handler throw.
auto recording_handler(std::shared_ptr<Seen> seen, std::shared_ptr<Receiver<int>> gate) {
    return [seen, gate](std::span<int> batch, Handoff handoff, HopRest& rest) {
        seen->calls.push_back(Call{{batch.begin(), batch.end()}, handoff});
        for (int item : batch) {
            if (item == 99) {
                throw std::runtime_error("bad item");
            }
            if (item > 100) {
                rest.push_back(finish_later(seen, item, gate));
            }
        }
    };
}

TEST(Hop, ALoneItemIsABatchOfOneForTheSameHandler) {
    asio::io_context io;
    auto [tx, rx] = Channel<int>::unbounded();
    auto seen = std::make_shared<Seen>();
    asio::co_spawn(io, serve_hop(std::move(rx), "test.hop", 3, recording_handler(seen, nullptr)),
                   asio::detached);
    io.run_for(20ms);  // the task waits

    // Handled here, at once, while the task waits with nothing buffered.
    ASSERT_TRUE(tx.hand_on(1, Handoff::direct));
    EXPECT_EQ(seen->calls, (std::vector<Call>{{{1}, Handoff::direct}}));

    // Queued items come to the task in batches of at most three; a lone item handed on while
    // others wait is queued behind them; a failing batch costs only itself.
    for (int item : {2, 3, 4, 5}) {
        ASSERT_TRUE(tx.try_send(item));
    }
    ASSERT_TRUE(tx.hand_on(6, Handoff::direct));
    io.restart();
    io.run_for(20ms);
    ASSERT_TRUE(tx.try_send(99));
    ASSERT_TRUE(tx.try_send(7));
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(seen->calls, (std::vector<Call>{{{1}, Handoff::direct},
                                              {{2, 3, 4}, Handoff::queue},
                                              {{5, 6}, Handoff::queue},
                                              {{99, 7}, Handoff::queue}}));
    tx.reset();
    io.restart();
    io.run_for(20ms);
}

TEST(Hop, WorkLeftForLaterHoldsTheTaskBackButNotAProducer) {
    asio::io_context io;
    auto [tx, rx] = Channel<int>::unbounded();
    auto [gate_tx, gate_rx] = Channel<int>::unbounded();
    auto gate = std::make_shared<Receiver<int>>(std::move(gate_rx));
    auto seen = std::make_shared<Seen>();
    asio::co_spawn(io, serve_hop(std::move(rx), "test.hop", 8, recording_handler(seen, gate)),
                   asio::detached);
    io.run_for(20ms);

    // The task waits for what item 101 left before it takes item 2.
    ASSERT_TRUE(tx.try_send(101));
    io.restart();
    io.run_for(20ms);
    ASSERT_TRUE(tx.try_send(2));
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(seen->calls, (std::vector<Call>{{{101}, Handoff::queue}}));
    ASSERT_TRUE(gate_tx.try_send(0));
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(seen->finished_later, (std::vector<int>{101}));
    EXPECT_EQ(seen->calls, (std::vector<Call>{{{101}, Handoff::queue}, {{2}, Handoff::queue}}));

    // On the producer's thread the hand-on returns at once, and what the item left goes back
    // to the task, ahead of what is sent after it: item 3 waits for it too.
    ASSERT_TRUE(tx.hand_on(102, Handoff::direct));
    EXPECT_EQ(seen->calls.back(), (Call{{102}, Handoff::direct}));
    EXPECT_EQ(seen->finished_later, (std::vector<int>{101}));
    ASSERT_TRUE(tx.hand_on(3, Handoff::direct));  // the door is shut: queued
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(seen->calls.back(), (Call{{102}, Handoff::direct}));
    ASSERT_TRUE(gate_tx.try_send(0));
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(seen->finished_later, (std::vector<int>{101, 102}));
    EXPECT_EQ(seen->calls.back(), (Call{{3}, Handoff::queue}));
    tx.reset();
    gate_tx.reset();
    io.restart();
    io.run_for(20ms);
}

// A stage whose next stage has room for one: whatever the door, what comes while the next
// stage is full is refused once the stage's queue of 16 is full, and what was taken reaches
// the next stage in order. Nothing waits beside the stage's task.
struct Door {
    const char* name;
    Handoff handoff;
};

class HopBound : public ::testing::TestWithParam<Door> {};

asio::awaitable<void> send_later(Sender<int> next, int item, std::shared_ptr<int> parked,
                                 std::shared_ptr<int> most_parked) {
    *most_parked = std::max(*most_parked, ++*parked);
    (void)co_await next.async_send(item);
    --*parked;
}

TEST_P(HopBound, AFullNextStageRefusesOrQueuesInOrder) {
    constexpr int kItems = 5000;
    constexpr std::size_t kStage = 16;
    asio::io_context io;
    auto [tx, rx] = Channel<int>::bounded(kStage);
    auto [next_tx, next_rx] = Channel<int>::bounded(1);
    auto parked = std::make_shared<int>(0);
    auto most_parked = std::make_shared<int>(0);
    auto next = std::make_shared<Sender<int>>(next_tx);
    auto handler = [next, parked, most_parked](std::span<int> batch, Handoff handoff,
                                               HopRest& rest) {
        for (int item : batch) {
            if (!next->hand_on(item, handoff)) {
                rest.push_back(send_later(*next, item, parked, most_parked));
            }
        }
    };
    asio::co_spawn(io, serve_hop(std::move(rx), "test.hop", 8, handler), asio::detached);
    io.run_for(20ms);  // the task idles

    std::vector<int> taken;
    for (int item = 0; item < kItems; ++item) {
        if (tx.hand_on(item, GetParam().handoff)) {
            taken.push_back(item);
        }
    }
    // The next stage's item, one in the hands of the stage's task or left over, and its queue.
    EXPECT_LE(taken.size(), kStage + 2);
    EXPECT_GE(kItems - static_cast<int>(taken.size()), kItems - static_cast<int>(kStage) - 2);

    std::vector<int> arrived;
    auto drain = [&]() -> asio::awaitable<void> {
        while (arrived.size() < taken.size()) {
            auto item = co_await next_rx.async_receive();
            if (!item) {
                break;
            }
            arrived.push_back(*item);
        }
    };
    asio::co_spawn(io, drain(), asio::detached);
    io.restart();
    io.run_for(200ms);
    EXPECT_EQ(arrived, taken);
    EXPECT_LE(*most_parked, 1);
    tx.reset();
    io.restart();
    io.run_for(20ms);
}

INSTANTIATE_TEST_SUITE_P(Doors, HopBound,
                         ::testing::Values(Door{"queue", Handoff::queue},
                                           Door{"direct", Handoff::direct}),
                         [](const auto& info) { return std::string(info.param.name); });

// A lone item that left work shuts the direct door for the next producer too, and the work
// holds a place of the stage's bound until the task takes it.
TEST(Hop, WorkLeftOverTakesAPlaceOfTheBound) {
    asio::io_context io;
    auto [tx, rx] = Channel<int>::bounded(2);
    auto [gate_tx, gate_rx] = Channel<int>::unbounded();
    auto gate = std::make_shared<Receiver<int>>(std::move(gate_rx));
    auto seen = std::make_shared<Seen>();
    asio::co_spawn(io, serve_hop(std::move(rx), "test.hop", 8, recording_handler(seen, gate)),
                   asio::detached);
    io.run_for(20ms);
    ASSERT_TRUE(tx.hand_on(101, Handoff::direct));  // left over: one place
    ASSERT_TRUE(tx.hand_on(1, Handoff::direct));    // queued: the second place
    auto refused = tx.hand_on(2, Handoff::direct);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, TrySendFailure::full);
    EXPECT_EQ(refused.error().item, 2);
    EXPECT_EQ(seen->calls, (std::vector<Call>{{{101}, Handoff::direct}}));

    // The task takes the work over (a place comes free) and waits for it before item 1.
    io.restart();
    io.run_for(20ms);
    ASSERT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.try_send(3));
    ASSERT_TRUE(gate_tx.try_send(0));
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(seen->finished_later, (std::vector<int>{101}));
    EXPECT_EQ(seen->calls, (std::vector<Call>{{{101}, Handoff::direct}, {{1, 2}, Handoff::queue}}));
    tx.reset();
    gate_tx.reset();
    io.restart();
    io.run_for(20ms);
}

}  // namespace
}  // namespace ravelnet
