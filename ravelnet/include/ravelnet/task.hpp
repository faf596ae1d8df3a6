#pragma once
// Long-running tasks that hold against what they are given. A task takes items (TLVs, packets,
// messages, connections) one at a time; an item whose handling throws costs only itself: the
// error is logged with its cause and the task goes on with the next item. A long-running task
// is started with `spawn_task`: should an error still escape it, the process ends with an error
// line and a non-zero status rather than run on with a part of it gone.
//
//   spawn_task(executor, "router.dispatcher", dispatcher(router, std::move(rx)));
//   while (auto item = co_await rx.async_receive()) {
//       handle_item("router.dispatcher", [&] { handle(*item); });
//   }
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace ravelnet {

namespace detail {

// Logs an item's failure at error level (fields "task" and "err").
void log_item_failure(std::string_view task, std::exception_ptr error) noexcept;
// Logs the end of a task that must not end and ends the process with status 1.
[[noreturn]] void task_failed(std::string_view task, std::exception_ptr error) noexcept;
// Throws when a test asked for the next item of `task` to fail; one relaxed load otherwise.
void check_item_fault(std::string_view task);

}  // namespace detail

// Runs the handling of one item; an exception it throws is logged and goes no further.
// Returns false when the handler failed.
template <class F>
bool handle_item(std::string_view task, F&& handler) noexcept {
    try {
        detail::check_item_fault(task);
        std::forward<F>(handler)();
        return true;
    } catch (...) {
        detail::log_item_failure(task, std::current_exception());
        return false;
    }
}

// The same for a handler that awaits: `co_await handle_item_async(task, [&]() ->
// awaitable<void> { ... })`. The lambda must outlive the call (name it, or pass it inline).
template <class F>
boost::asio::awaitable<bool> handle_item_async(std::string_view task, F&& handler) {
    try {
        detail::check_item_fault(task);
        co_await std::forward<F>(handler)();
        co_return true;
    } catch (...) {
        detail::log_item_failure(task, std::current_exception());
        co_return false;
    }
}

// Starts a long-running task. It may end by returning (its input ended); an exception that
// escapes it ends the process. `task` must be a string with static storage.
template <class Executor>
void spawn_task(const Executor& executor, std::string_view task,
                boost::asio::awaitable<void> body) {
    boost::asio::co_spawn(executor, std::move(body), [task](std::exception_ptr error) {
        if (error) {
            detail::task_failed(task, error);
        }
    });
}

// Starts the handling of one item in a coroutine of its own (a packet that waits, a message
// sender); an exception that escapes it is logged like any item's. `task` as above.
namespace detail {
inline boost::asio::awaitable<void> item_body(std::string_view task,
                                              boost::asio::awaitable<void> body) {
    check_item_fault(task);
    co_await std::move(body);
}
}  // namespace detail

template <class Executor>
void spawn_item(const Executor& executor, std::string_view task,
                boost::asio::awaitable<void> body) {
    boost::asio::co_spawn(executor, detail::item_body(task, std::move(body)),
                          [task](std::exception_ptr error) {
                              if (error) {
                                  detail::log_item_failure(task, error);
                              }
                          });
}

namespace testing {
// Makes the next `count` items of `task` fail as if their handler had thrown.
void fail_next_items(std::string_view task, int count = 1);
}  // namespace testing

}  // namespace ravelnet
