// Sending, receiving and replying to messages, and the status of a sent message.
#include "ravelnet/api/message.hpp"
#include "../service/messages.hpp"
#include "handlers.hpp"
#include "ravelnet/api/conversions.hpp"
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
            auto v = service::decode_topic(value);
            if (!v) {
                return Result<void, Error>(fail(v.error().detail));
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
    // A peek leaves the message, with or without a topic.
    auto found = co_await service::take_message(state.node, !query->peek, std::move(query->topic),
                                                query->timeout, request.may_take);
    if (!found) {
        co_return HttpResponse::empty(204);
    }
    if (query->peek) {
        // Nothing to give back: answered without a hook, so it is no hand-over either.
        co_return received_answer(found->message());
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
    const auto dst_text = body->dst.ip().to_string();
    const auto len = body->payload.size();
    kMessageLog.debug({{"message.dst", dst_text}, {"message.len", len}},
                      "Pushing new message to stack");
    auto pushed = service::push_message(*state.node, std::move(*body), reply_timeout->has_value());
    if (!pushed) {
        co_return error_answer(pushed.error());
    }
    if (!*reply_timeout) {
        co_return id_answer(pushed->id, 201);
    }
    // The reply is held: should the answer not reach the client, it goes to the inbox.
    auto reply = co_await service::await_reply(*pushed, **reply_timeout);
    if (!reply) {
        co_return error_answer(reply.error());
    }
    if (!*reply) {
        // Dropping the receiver sends a later reply to the inbox.
        co_return id_answer(pushed->id, 408);
    }
    co_return held_answer(std::move(**reply));
}

HttpResponse message_status(const ServerState& state, const HttpRequest& request) {
    auto id = service::parse_message_id(path_param(request, "id"));
    if (!id) {
        return error_answer(id.error());
    }
    const auto hex = id->as_hex();
    kMessageLog.debug({{"message.id", hex}}, "Fetching message status");
    auto info = service::message_status(*state.node, *id);
    if (!info) {
        return error_answer(info.error());
    }
    return json_answer(api::OrderedJson(*info));
}

HttpResponse reply_message(const ServerState& state, const HttpRequest& request) {
    auto id = service::parse_message_id(path_param(request, "id"));
    if (!id) {
        return error_answer(id.error());
    }
    auto body = json_body<api::MessageSendInfo>(request);
    if (!body) {
        return std::move(body.error());
    }
    const auto hex = id->as_hex();
    const auto dst_text = body->dst.ip().to_string();
    const auto len = body->payload.size();
    kMessageLog.debug({{"message.id", hex}, {"message.dst", dst_text}, {"message.len", len}},
                      "Pushing new reply to message stack");
    if (auto replied = service::reply_message(*state.node, *id, std::move(*body)); !replied) {
        return error_answer(replied.error());
    }
    return HttpResponse::empty(204);
}

HttpResponse take_message(const ServerState& state, const HttpRequest& request) {
    auto id = service::parse_message_id(path_param(request, "id"));
    if (!id) {
        return error_answer(id.error());
    }
    const auto hex = id->as_hex();
    kMessageLog.debug({{"message.id", hex}}, "Taking message by id");
    if (auto taken = service::take_message_id(*state.node, *id); !taken) {
        return error_answer(taken.error());
    }
    return HttpResponse::empty(204);
}

}  // namespace ravelnet::detail
