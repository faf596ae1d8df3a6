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
// the next batch, so a slow next stage holds this one back; on a producer's thread it goes on
// in coroutines of its own on the stage's executor. The handler passes `handoff` on to the next
// stage, so a lone item goes the whole way on one thread.
//
// The handler must be safe to call from several threads at once. An exception it throws costs
// the batch (logged, as for any task item); the task goes on.
#include <cstddef>
#include <exception>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "ravelnet/channel.hpp"
#include "ravelnet/task.hpp"

namespace ravelnet {

// Work a stage's handler left for later, in the order it was left.
using HopRest = std::vector<boost::asio::awaitable<void>>;

// Serves `rx` until every sender is gone; batches hold up to `max_batch` items (at least 1).
// `task` must be a string with static storage.
template <class T, class Handler>
boost::asio::awaitable<void> serve_hop(Receiver<T> rx, std::string_view task, std::size_t max_batch,
                                       Handler handler) {
    auto executor = co_await boost::asio::this_coro::executor;
    rx.set_direct_handler([handler, executor, task](T item) {
        HopRest rest;
        handle_item(task, [&] { handler(std::span<T>(&item, 1), Handoff::direct, rest); });
        for (auto& work : rest) {
            spawn_item(executor, task, std::move(work));
        }
    });
    std::vector<T> batch;
    HopRest rest;
    while (auto item = co_await rx.async_receive()) {
        batch.clear();
        batch.push_back(std::move(*item));
        while (batch.size() < max_batch) {
            auto more = rx.try_receive();
            if (!more) {
                break;
            }
            batch.push_back(std::move(*more));
        }
        handle_item(task, [&] { handler(std::span<T>(batch), Handoff::queue, rest); });
        for (auto& work : rest) {
            try {
                co_await std::move(work);
            } catch (...) {
                detail::log_item_failure(task, std::current_exception());
            }
        }
        rest.clear();
    }
}

}  // namespace ravelnet
