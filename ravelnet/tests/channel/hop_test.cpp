// A stage of the data path: one handler takes the lone item handed on directly and the
// batches its task takes, and what the handler leaves for later holds the stage back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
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

    // On the producer's thread the same work goes on aside, on the stage's executor: the
    // hand-on returns at once, and the task takes the next item meanwhile.
    ASSERT_TRUE(tx.hand_on(102, Handoff::direct));
    EXPECT_EQ(seen->finished_later, (std::vector<int>{101}));
    ASSERT_TRUE(tx.try_send(3));
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(seen->calls.back(), (Call{{3}, Handoff::queue}));
    ASSERT_TRUE(gate_tx.try_send(0));
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(seen->finished_later, (std::vector<int>{101, 102}));
    tx.reset();
    gate_tx.reset();
    io.restart();
    io.run_for(20ms);
}

}  // namespace
}  // namespace ravelnet
