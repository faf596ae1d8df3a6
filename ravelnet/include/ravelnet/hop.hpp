#pragma once
// One stage of the data path: a task that takes the items of its channel in batches and gives
// each batch to one handler. An item that the producer hands on with Handoff::direct while the
// stage idles is a batch of one, given to the same handler on the producer's thread.
//
//   spawn_task(executor, "router.data", serve_hop(std::move(rx), "router.data", 1,
//       [](std::span<DataPacket> batch, Handoff handoff, HopRest& rest) { ... }));
//
// The handler never waits. What it cannot finish at once (room in the next stage's queue, a
// lookup) it leaves in `rest`: the stage's own task awaits that, in order, before it takes
// the next batch, so a slow next stage holds this one back. Both doors keep that rule: what a
// direct item leaves goes back to the stage's queue, ahead of what was sent after it and
// under the queue's bound, and shuts the direct door until the task has done it. A stage
// whose next stage is full so refuses or queues in order what comes through either door, and
// parks nothing beside its task. The handler passes `handoff` on to the next stage, so a
// lone item goes the whole way on one thread.
//
// The handler must be safe to call from several threads at once. An exception it throws costs
// the batch (logged, as for any task item); the task goes on.
#include <cstddef>
#include <exception>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "ravelnet/channel.hpp"
#include "ravelnet/task.hpp"

namespace ravelnet {

// Work a stage's handler left for later, in the order it was left.
using HopRest = std::vector<boost::asio::awaitable<void>>;

namespace detail {

// Awaits what a handler left, in order; a piece that fails costs only itself.
inline boost::asio::awaitable<void> finish_rest(std::string_view task, HopRest rest) {
    for (auto& work : rest) {
        try {
            co_await std::move(work);
        } catch (...) {
            log_item_failure(task, std::current_exception());
        }
    }
}

}  // namespace detail

// Serves `rx` until every sender is gone; batches hold up to `max_batch` items (at least 1).
// `task` must be a string with static storage.
template <class T, class Handler>
boost::asio::awaitable<void> serve_hop(Receiver<T> rx, std::string_view task, std::size_t max_batch,
                                       Handler handler) {
    rx.set_direct_handler_leaving([handler, task](T item) -> LeftOver {
        HopRest rest;
        handle_item(task, [&] { handler(std::span<T>(&item, 1), Handoff::direct, rest); });
        if (rest.empty()) {
            return std::nullopt;
        }
        return detail::finish_rest(task, std::move(rest));
    });
    std::vector<T> batch;
    HopRest rest;
    while (auto next = co_await rx.async_receive_next()) {
        if (next->index() == 1) {
            // Left by a direct item; finish_rest catches what fails.
            co_await std::get<1>(std::move(*next));
            continue;
        }
        batch.clear();
        batch.push_back(std::get<0>(std::move(*next)));
        // Stops at work left over, which comes before what was sent after it.
        while (batch.size() < max_batch) {
            auto more = rx.try_receive();
            if (!more) {
                break;
            }
            batch.push_back(std::move(*more));
        }
        handle_item(task, [&] { handler(std::span<T>(batch), Handoff::queue, rest); });
        if (!rest.empty()) {
            co_await detail::finish_rest(task, std::move(rest));
            rest.clear();
        }
    }
}

}  // namespace ravelnet
