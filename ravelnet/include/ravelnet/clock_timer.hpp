#pragma once
// Coroutine sleeps on a TimeSource. On the steady clock this is one asio steady timer wait; on
// a manual clock the coroutine looks at the clock every ManualClock::kPollSlice of real time.
// Either way a cancelled sleep throws as the asio wait does.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/clock.hpp"

namespace ravelnet {

// Sleeps on timer (of the caller's executor) until at has passed on clock.
inline boost::asio::awaitable<void> sleep_until(boost::asio::steady_timer& timer,
                                                const TimeSource& clock, Instant at) {
    if (!clock.is_manual()) {
        timer.expires_at(at);
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return;
    }
    // Always suspends once, as a steady timer wait does, so a loop of sleeps yields.
    do {
        timer.expires_after(ManualClock::kPollSlice);
        co_await timer.async_wait(boost::asio::use_awaitable);
    } while (clock.now() < at);
}

// The same, giving the wait's error (a cancelled timer) instead of throwing it.
inline boost::asio::awaitable<boost::system::error_code> wait_until(
    boost::asio::steady_timer& timer, const TimeSource& clock, Instant at) {
    boost::system::error_code ec;
    auto nothrow = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    if (!clock.is_manual()) {
        timer.expires_at(at);
        co_await timer.async_wait(nothrow);
        co_return ec;
    }
    do {
        timer.expires_after(ManualClock::kPollSlice);
        co_await timer.async_wait(nothrow);
    } while (!ec && clock.now() < at);
    co_return ec;
}

inline boost::asio::awaitable<void> sleep_until(const TimeSource& clock, Instant at) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    co_await sleep_until(timer, clock, at);
}

inline boost::asio::awaitable<void> sleep_for(const TimeSource& clock, Duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    co_await sleep_until(timer, clock, clock.now() + d);
}

}  // namespace ravelnet
