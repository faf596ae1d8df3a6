// Sending, receiving and replying to messages, and the status of a sent message.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "handlers.hpp"
#include "ravelnet/api/base64.hpp"
#include "ravelnet/api/conversions.hpp"
#include "ravelnet/api/message.hpp"
#include "ravelnet/node.hpp"

namespace ravelnet::detail {

namespace {

struct GetMessageQuery {
    bool peek = false;
    std::uint64_t timeout = 0;
    std::optional<Topic> topic;
};

Result<GetMessageQuery, Error> read_get_message_query(const HttpRequest& request) {
    static constexpr std::string_view keys[] = {"peek", "timeout", "topic"};
    GetMessageQuery q;
    auto r = read_query(request, keys, [&](std::size_t i, const std::string& value) {
        if (i == 0) {
            auto v = parse_query_bool(value);
            if (!v) {
                return Result<void, Error>(unexpected(v.error()));
            }
            q.peek = *v;
        } else if (i == 1) {
            auto v = parse_query_u64(value);
            if (!v) {
                return Result<void, Error>(unexpected(v.error()));
            }
            q.timeout = *v;
        } else {
            auto v = api::base64::decode(value);
            if (!v) {
                return Result<void, Error>(fail(v.error().to_string()));
            }
            q.topic = std::move(*v);
        }
        return Result<void, Error>();
    });
    if (!r) {
        return unexpected(r.error());
    }
    return q;
}

Result<std::optional<std::uint64_t>, Error> read_push_message_query(const HttpRequest& request) {
    static constexpr std::string_view keys[] = {"reply_timeout"};
    std::optional<std::uint64_t> reply_timeout;
    auto r = read_query(request, keys, [&](std::size_t, const std::string& value) {
        auto v = parse_query_u64(value);
        if (!v) {
            return Result<void, Error>(unexpected(v.error()));
        }
        reply_timeout = *v;
        return Result<void, Error>();
    });
    if (!r) {
        return unexpected(r.error());
    }
    return reply_timeout;
}

// The {id} parameter; an id that does not read is the path rejection with the reader's text.
Result<MessageId, HttpResponse> path_message_id(const HttpRequest& request) {
    auto id = MessageId::from_hex(path_param(request, "id"));
    if (!id) {
        return unexpected(api::path_rejection(id.error().message));
    }
    return *id;
}

HttpResponse received_answer(const ReceivedMessage& message) {
    return json_answer(api::OrderedJson(api::to_wire(message)));
}

HttpResponse id_answer(const MessageId& id, unsigned status) {
    return json_answer(api::OrderedJson(api::MessageIdReply{id}), status);
}

// The answer for a held message: the message is committed once the answer was written to a
// client still there, and given back if it never is.
HttpResponse held_answer(HeldMessage held) {
    auto response = received_answer(held.message());
    auto shared = std::make_shared<HeldMessage>(std::move(held));
    response.on_delivered = [shared] { shared->commit(); };
    return response;
}

}  // namespace

asio::awaitable<HttpResponse> get_message(ServerState state, HttpRequest request) {
    auto query = read_get_message_query(request);
    if (!query) {
        co_return api::query_rejection(query.error().message);
    }
    kMessageLog.debug("Attempt to get message, peek {}, timeout {} seconds", query->peek,
                      query->timeout);
    const bool pop = !query->peek;
    // The inbox is looked at once before any wait, so that a time-out of zero still finds a
    // message that is there. A peek leaves the message, with or without a topic.
    auto found = state.node->message_stack().try_hold_message(pop, query->topic);
    if (!found && query->timeout > 0) {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, wait_duration(query->timeout));
        // A parallel group rather than `||`: it hands back the result of the losing branch
        // too, so a message the read took just as the timer fired is answered, not lost.
        auto [order, error, message, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, state.node->get_message(pop, query->topic),
                               asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)timer_ec;
        if (!error) {
            found = std::move(message);
        }
    }
    if (!found) {
        co_return HttpResponse::empty(204);
    }
    co_return held_answer(std::move(*found));
}

asio::awaitable<HttpResponse> push_message(ServerState state, HttpRequest request) {
    auto reply_timeout = read_push_message_query(request);
    if (!reply_timeout) {
        co_return api::query_rejection(reply_timeout.error().message);
    }
    auto body = json_body<api::MessageSendInfo>(request);
    if (!body) {
        co_return std::move(body.error());
    }
    const auto dst = body->dst.ip();
    const auto dst_text = dst.to_string();
    const auto len = body->payload.size();
    kMessageLog.debug({{"message.dst", dst_text}, {"message.len", len}},
                      "Pushing new message to stack");
    auto pushed = state.node->push_message(dst, std::move(body->payload),
                                           std::move(body->topic).value_or(Topic{}),
                                           kMessageTryDuration, reply_timeout->has_value());
    if (!pushed) {
        co_return HttpResponse::empty(400);
    }
    if (!*reply_timeout) {
        co_return id_answer(pushed->id, 201);
    }
    RAVELNET_EXPECT(pushed->reply.has_value(), "a subscribed push carries a reply receiver; qed");
    auto& reply = *pushed->reply;
    // The reply is held: should the answer not reach the client, it goes to the inbox.
    std::optional<HeldMessage> answer;
    bool replied = false;  // the receiver changed: a reply, or the stack let go of it
    if (**reply_timeout > 0) {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, wait_duration(**reply_timeout));
        auto [order, error, received, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, reply.async_hold(), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)timer_ec;
        if (!error) {
            // The receive ended on its own (a cancelled one throws): its outcome stands even
            // when the timer fired at the same moment, so a reply taken is never dropped.
            answer = std::move(received);
            replied = true;
        }
    }
    if (!replied) {
        // Dropping the receiver sends a later reply to the inbox.
        co_return id_answer(pushed->id, 408);
    }
    if (!answer) {
        co_return HttpResponse::empty(500);
    }
    co_return held_answer(std::move(*answer));
}

HttpResponse message_status(const ServerState& state, const HttpRequest& request) {
    auto id = path_message_id(request);
    if (!id) {
        return std::move(id.error());
    }
    const auto hex = id->as_hex();
    kMessageLog.debug({{"message.id", hex}}, "Fetching message status");
    auto info = state.node->message_status(*id);
    if (!info) {
        return HttpResponse::empty(404);
    }
    return json_answer(api::OrderedJson(*info));
}

HttpResponse reply_message(const ServerState& state, const HttpRequest& request) {
    auto id = path_message_id(request);
    if (!id) {
        return std::move(id.error());
    }
    auto body = json_body<api::MessageSendInfo>(request);
    if (!body) {
        return std::move(body.error());
    }
    const auto dst = body->dst.ip();
    const auto hex = id->as_hex();
    const auto dst_text = dst.to_string();
    const auto len = body->payload.size();
    kMessageLog.debug({{"message.id", hex}, {"message.dst", dst_text}, {"message.len", len}},
                      "Pushing new reply to message stack");
    // Replies carry no topic: the body's topic is read and left aside.
    state.node->reply_message(*id, dst, std::move(body->payload), kMessageTryDuration);
    return HttpResponse::empty(204);
}

}  // namespace ravelnet::detail
