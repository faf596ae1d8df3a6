#pragma once
// Feeds expired keys from the table timers into one of the router's bounded expired-key
// channels. The timer thread is no coroutine, so it waits for room by retrying with a short,
// growing pause, and gives up without sending once the timer is stopped or the timers shut
// down. The router drains these channels one key at a time, so they are rarely full for
// long.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "ravelnet/channel.hpp"
#include "ravelnet/expiry_queue.hpp"

namespace ravelnet {

template <class Key>
ExpiredKeySink<Key> expired_key_sink(Sender<Key> sender) {
    return [sender = std::move(sender)](Key key, const TimerScope& scope) mutable -> bool {
        auto pause = std::chrono::microseconds(10);
        for (;;) {
            if (!scope.armed() || scope.stop_token().stop_requested()) {
                return true;
            }
            auto sent = sender.try_send(std::move(key));
            if (sent) {
                return true;
            }
            if (sent.error().reason == TrySendFailure::closed) {
                return false;
            }
            key = std::move(sent.error().item);
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(1000));
        }
    };
}

}  // namespace ravelnet
