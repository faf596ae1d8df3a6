#pragma once
// Coroutine sleeps on a TimeSource. On the steady clock this is one asio steady timer wait; on
// a manual clock the coroutine looks at the clock every ManualClock::kPollSlice of real time.
// Either way a cancelled sleep throws as the asio wait does.
#include <boost/asio/awaitable.hpp>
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

inline boost::asio::awaitable<void> sleep_until(const TimeSource& clock, Instant at) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    co_await sleep_until(timer, clock, at);
}

inline boost::asio::awaitable<void> sleep_for(const TimeSource& clock, Duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    co_await sleep_until(timer, clock, clock.now() + d);
}

}  // namespace ravelnet
