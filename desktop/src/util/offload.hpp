#pragma once
// Runs a blocking call (a REST request) on the request threads and resumes the caller on its own
// executor, so that a slow or silent daemon never holds a thread of the asynchronous runtime.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/desktop/app.hpp"

namespace ravelnet::desktop::detail {

// `f` runs in place when the context has no request threads (tests that build their own).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_runtime(const AppContext& app, F f) {
    using R = std::invoke_result_t<F&>;
    if (!app.requests) {
        co_return f();
    }
    // Named, not written inside the co_await expression (GCC 12).
    auto task = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
    co_return co_await boost::asio::co_spawn(app.requests, std::move(task),
                                             boost::asio::use_awaitable);
}

}  // namespace ravelnet::desktop::detail
