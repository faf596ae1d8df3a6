#pragma once
// Taking messages from the inbox, pushing messages and waiting for their replies, replying, and
// the status of a sent message. A message or reply is handed out held: the server commits it
// once its answer was written to a caller still there, and it is given back otherwise.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error.hpp"
#include "ravelnet/api/base64.hpp"
#include "ravelnet/api/http_server.hpp"
#include "ravelnet/api/message.hpp"
#include "ravelnet/message/message_stack.hpp"

namespace ravelnet::detail::service {

// Every message pushed or replied through the API is tried for this long.
inline constexpr std::chrono::seconds kMessageTryDuration{300};

// The largest payload pushed through the API: the most the message stack takes from a peer,
// so that whatever one node sends another can receive.
inline constexpr std::uint64_t kMaxPayload = MessageLimits{}.max_message_size;

// A wait of `seconds`, bounded so that the deadline stays representable (a century): the client
// asks for "forever" with the largest number, and a deadline that far away would overflow the
// clock and fire at once.
inline std::chrono::steady_clock::duration wait_duration(std::uint64_t seconds) {
    constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kCentury)));
}

// Runs `op` until it completes or `seconds` pass; none when the time ran out first. A parallel
// group rather than `||`: it hands back the result of the losing branch too, so a value the
// operation took just as the timer fired (a message out of the inbox) is answered, not lost.
template <class T>
boost::asio::awaitable<std::optional<T>> until(boost::asio::awaitable<T> op,
                                               std::chrono::steady_clock::time_point deadline) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    auto [order, error, value, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(op), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_ec;
    if (!error) {
        // The operation ended on its own (a cancelled one throws): its outcome stands even
        // when the timer fired at the same moment.
        co_return std::move(value);
    }
    co_return std::nullopt;
}

template <class T>
boost::asio::awaitable<std::optional<T>> until(boost::asio::awaitable<T> op,
                                               std::uint64_t seconds) {
    return until(std::move(op), std::chrono::steady_clock::now() + wait_duration(seconds));
}

inline Outcome<Topic> decode_topic(std::string_view text) {
    auto bytes = api::base64::decode(text);
    if (!bytes) {
        return unexpected(service_error(Fault::bad_topic, bytes.error().to_string()));
    }
    return std::move(*bytes);
}

inline Outcome<MessageId> parse_message_id(std::string_view text) {
    auto id = MessageId::from_hex(text);
    if (!id) {
        return unexpected(service_error(Fault::bad_message_id, id.error().message));
    }
    return *id;
}

// A message from the inbox (taken, or only looked at when `pop` is false), waiting up to
// `seconds` for one; none when none came. The inbox is looked at once before any wait, so that
// a time-out of zero still finds a message that is there. A pop asks `may_take` once a message
// is there, right before it takes it: a client that went away (or has answers still unread)
// takes nothing. Waits look for a message without taking it, so that the gate is asked only
// when there is something to take (on a WebSocket session a take holds up the session's other
// takes until its answer was written).
template <class NodeT>
boost::asio::awaitable<std::optional<HeldMessage>> take_message(
    NodeHandle<NodeT> node, bool pop, std::optional<Topic> topic, std::uint64_t seconds,
    const api::TakeGate& may_take = {}) {
    if (!pop || !may_take) {
        auto found = node->message_stack().try_hold_message(pop, topic);
        if (!found && seconds > 0) {
            found = co_await until(node->get_message(pop, topic), seconds);
        }
        co_return found;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait_duration(seconds);
    const auto time_left = [&] {
        return seconds > 0 && std::chrono::steady_clock::now() < deadline;
    };
    for (;;) {
        if (!node->message_stack().try_hold_message(false, topic)) {
            if (!time_left() || !co_await until(node->get_message(false, topic), deadline)) {
                co_return std::nullopt;
            }
        }
        if (!co_await may_take()) {
            co_return std::nullopt;
        }
        if (auto found = node->message_stack().try_hold_message(true, topic)) {
            co_return found;
        }
        // Another reader took the one seen: wait for the next.
        if (!time_left()) {
            co_return std::nullopt;
        }
    }
}

// Takes the inbox message with this id for good: the caller had it already (by a peek) and
// confirms it now, so the take is committed at once.
template <class NodeT>
Outcome<void> take_message_id(const NodeT& node, const MessageId& id) {
    auto held = node.message_stack().try_hold_message_id(id);
    if (!held) {
        return unexpected(service_error(Fault::inbox_message_unknown));
    }
    held->commit();
    return {};
}

// Pushes a message, subscribed to its reply when the caller will wait for one.
template <class NodeT>
Outcome<PushedMessage> push_message(NodeT& node, api::MessageSendInfo message,
                                    bool subscribe_reply) {
    if (message.payload.size() > kMaxPayload) {
        return unexpected(service_error(Fault::message_too_large));
    }
    auto pushed = node.push_message(message.dst.ip(), std::move(message.payload),
                                    std::move(message.topic).value_or(Topic{}), kMessageTryDuration,
                                    subscribe_reply);
    if (!pushed) {
        return unexpected(service_error(Fault::push_refused));
    }
    return std::move(*pushed);
}

// The reply to a pushed message, waiting up to `seconds`; none when the time ran out (the
// caller then follows the message by its id), reply_closed when the stack let go of it. A
// reply that came already is answered even with a time-out of zero.
inline boost::asio::awaitable<Outcome<std::optional<HeldMessage>>> await_reply(
    PushedMessage& pushed, std::uint64_t seconds) {
    if (!pushed.reply) {
        co_return std::optional<HeldMessage>();
    }
    auto& reply = *pushed.reply;
    if (auto early = reply.try_hold()) {
        co_return std::optional<HeldMessage>(std::move(*early));
    }
    if (seconds == 0) {
        co_return std::optional<HeldMessage>();
    }
    auto outcome = co_await until(reply.async_hold(), seconds);
    if (!outcome) {
        co_return std::optional<HeldMessage>();
    }
    if (!*outcome) {
        co_return unexpected(service_error(Fault::reply_closed));
    }
    co_return std::move(*outcome);
}

// Replies carry no topic: the message's topic is left aside.
template <class NodeT>
Outcome<void> reply_message(const NodeT& node, const MessageId& id, api::MessageSendInfo message) {
    if (message.payload.size() > kMaxPayload) {
        return unexpected(service_error(Fault::message_too_large));
    }
    node.reply_message(id, message.dst.ip(), std::move(message.payload), kMessageTryDuration);
    return {};
}

template <class NodeT>
Outcome<MessageInfo> message_status(const NodeT& node, const MessageId& id) {
    auto info = node.message_status(id);
    if (!info) {
        return unexpected(service_error(Fault::message_unknown));
    }
    return std::move(*info);
}

}  // namespace ravelnet::detail::service
