#pragma once
// The JSON-RPC methods: the framing around the management calls that REST shares. The node type
// is a parameter so that the dispatch, parameter and error paths can be exercised on a stand-in.
//
// Every method reads its params before it touches the node (a bad call never reaches it), logs
// its event, makes its management call and answers its outcome or the error's code. The
// node's facades are safe to call from any thread; waits (an inbox read, a reply) hold no lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "../service/admin.hpp"
#include "../service/messages.hpp"
#include "../service/topics.hpp"
#include "ravelnet/api/json_rpc.hpp"
#include "ravelnet/api/openrpc.hpp"
#include "ravelnet/log.hpp"

#include "params.hpp"

namespace ravelnet::detail::rpc {

inline constexpr log::Logger kRpcLog{"ravelnet_api::rpc"};

namespace asio = boost::asio;
using api::OrderedJson;
using api::RpcError;
using api::RpcOutcome;
using api::RpcParams;

inline RpcOutcome server_error(std::int32_t code) {
    return unexpected<RpcError>(RpcError::server_error(code));
}

// The code of a failed management call. A malformed argument (endpoint, address, topic or
// message id) has a code of each method's own.
inline RpcOutcome call_error(const service::ServiceError& error, std::int32_t malformed_code) {
    using service::Fault;
    switch (error.fault) {
        case Fault::bad_endpoint:
        case Fault::bad_ip:
        case Fault::bad_topic:
        case Fault::bad_message_id:
            return server_error(malformed_code);
        case Fault::peer_exists:
            return server_error(api::rpc_code::add_peer_refused);
        case Fault::peer_missing:
            return server_error(api::rpc_code::delete_peer_refused);
        case Fault::pubkey_unknown:
            return server_error(api::rpc_code::pubkey_unknown);
        case Fault::message_unknown:
            return server_error(api::rpc_code::message_unknown);
        case Fault::inbox_message_unknown:
            return server_error(api::rpc_code::take_unknown);
        case Fault::push_refused:
        case Fault::message_too_large:
            return server_error(api::rpc_code::push_refused);
        case Fault::reply_closed:
            return server_error(api::rpc_code::push_reply_closed);
        case Fault::bad_subnet:
            return server_error(api::rpc_code::topic_bad_subnet);
        case Fault::topic_not_configured:
            return server_error(api::rpc_code::topic_not_configured);
        case Fault::relative_socket:
            return unexpected(RpcError::invalid_params(error.detail));
    }
    return unexpected(RpcError{});
}

// `true` for a call that answers nothing else.
inline RpcOutcome done(const service::Outcome<void>& outcome, std::int32_t malformed_code) {
    if (!outcome) {
        return call_error(outcome.error(), malformed_code);
    }
    return OrderedJson(true);
}

// A held message is committed once the call's answer reached its caller; an answer that never
// does gives it back (see RpcDelivery).
inline OrderedJson held_answer(const RpcParams& params, HeldMessage held) {
    OrderedJson answer(api::to_wire(held.message()));
    if (!params.delivery) {
        held.commit();
        return answer;
    }
    auto shared = std::make_shared<HeldMessage>(std::move(held));
    params.delivery->on_delivered([shared] { shared->commit(); });
    return answer;
}

using service::NodeHandle;

// The one parameter of a method, as text.
inline Result<std::string, RpcError> read_text_param(const RpcParams& params,
                                                     std::span<const ParamSpec> specs) {
    std::string text;
    auto r = read_params(params, specs, [&](std::size_t, const api::JsonValue& v) {
        return api::read_into(text, v);
    });
    if (!r) {
        return unexpected<RpcError>(std::move(r.error()));
    }
    return text;
}

// --- admin methods -----------------------------------------------------------------------------

inline constexpr ParamSpec kIpSpec[] = {{"ip"}};
inline constexpr ParamSpec kEndpointSpec[] = {{"endpoint"}};

template <class NodeT>
RpcOutcome get_info(const NodeT& node) {
    kRpcLog.debug("Getting node info via RPC");
    return OrderedJson(service::info(node));
}

template <class NodeT>
RpcOutcome get_public_key_from_ip(const NodeT& node, const RpcParams& params) {
    auto text = read_text_param(params, kIpSpec);
    if (!text) {
        return unexpected<RpcError>(std::move(text.error()));
    }
    kRpcLog.debug({{"ip", *text}}, "Getting public key from IP via RPC");
    auto key = service::public_key(node, *text);
    if (!key) {
        return call_error(key.error(), api::rpc_code::ip_unparsable);
    }
    return OrderedJson(*key);
}

template <class NodeT>
RpcOutcome get_peers(const NodeT& node) {
    kRpcLog.debug("Fetching peer stats via RPC");
    return service::json_list(service::peers(node));
}

template <class NodeT>
RpcOutcome add_peer(NodeT& node, const RpcParams& params) {
    auto text = read_text_param(params, kEndpointSpec);
    if (!text) {
        return unexpected<RpcError>(std::move(text.error()));
    }
    kRpcLog.debug({{"peer.endpoint", *text}}, "Attempting to add peer to the system via RPC");
    return done(service::add_peer(node, *text), api::rpc_code::add_peer_bad_endpoint);
}

template <class NodeT>
RpcOutcome delete_peer(NodeT& node, const RpcParams& params) {
    auto text = read_text_param(params, kEndpointSpec);
    if (!text) {
        return unexpected<RpcError>(std::move(text.error()));
    }
    kRpcLog.debug({{"peer.endpoint", *text}}, "Attempting to remove peer from the system via RPC");
    return done(service::remove_peer(node, *text), api::rpc_code::delete_peer_bad_endpoint);
}

template <class NodeT>
RpcOutcome get_selected_routes(const NodeT& node) {
    kRpcLog.debug("Loading selected routes via RPC");
    return service::json_list(service::selected_routes(node));
}

template <class NodeT>
RpcOutcome get_fallback_routes(const NodeT& node) {
    kRpcLog.debug("Loading fallback routes via RPC");
    return service::json_list(service::fallback_routes(node));
}

template <class NodeT>
RpcOutcome get_queried_subnets(const NodeT& node) {
    kRpcLog.debug("Loading queried subnets via RPC");
    return service::json_list(service::queried_subnets(node));
}

template <class NodeT>
RpcOutcome get_no_route_entries(const NodeT& node) {
    kRpcLog.debug("Loading no route entries via RPC");
    return service::json_list(service::no_route_entries(node));
}

// --- message methods ---------------------------------------------------------------------------

template <class NodeT>
asio::awaitable<RpcOutcome> pop_message(NodeHandle<NodeT> node, RpcParams params) {
    static constexpr ParamSpec specs[] = {{"peek", true}, {"timeout", true}, {"topic", true}};
    std::optional<bool> peek;
    std::optional<std::uint64_t> timeout;
    std::optional<std::string> topic_text;
    if (auto r = read_params(params, specs,
                             [&](std::size_t i, const api::JsonValue& v) {
                                 switch (i) {
                                     case 0:
                                         return api::read_into(peek, v);
                                     case 1:
                                         return api::read_into(timeout, v);
                                     default:
                                         return api::read_into(topic_text, v);
                                 }
                             });
        !r) {
        co_return unexpected<RpcError>(std::move(r.error()));
    }
    const bool peeking = peek.value_or(false);
    const std::uint64_t seconds = timeout.value_or(0);
    kRpcLog.debug("Attempt to get message via RPC, peek {}, timeout {} seconds", peeking, seconds);
    std::optional<Topic> topic;
    if (topic_text) {
        auto decoded = service::decode_topic(*topic_text);
        if (!decoded) {
            co_return call_error(decoded.error(), api::rpc_code::pop_bad_topic);
        }
        topic = std::move(*decoded);
    }
    // A peek leaves the message, with or without a topic.
    auto found =
        co_await service::take_message(node, !peeking, std::move(topic), seconds, params.may_take);
    if (!found) {
        co_return server_error(api::rpc_code::pop_timed_out);
    }
    if (peeking) {
        // Nothing to give back: answered without a hook, so it is no hand-over either.
        co_return OrderedJson(api::to_wire(found->message()));
    }
    co_return held_answer(params, std::move(*found));
}

template <class NodeT>
asio::awaitable<RpcOutcome> push_message(NodeHandle<NodeT> node, RpcParams params) {
    static constexpr ParamSpec specs[] = {{"message"}, {"reply_timeout", true, "replyTimeout"}};
    api::MessageSendInfo message;
    std::optional<std::uint64_t> reply_timeout;
    if (auto r = read_params(params, specs,
                             [&](std::size_t i, const api::JsonValue& v) {
                                 return i == 0 ? api::read_into(message, v)
                                               : api::read_into(reply_timeout, v);
                             });
        !r) {
        co_return unexpected<RpcError>(std::move(r.error()));
    }
    const auto dst = message.dst.ip();
    const auto len = message.payload.size();
    kRpcLog.debug({{"message.dst", dst}, {"message.len", len}}, "Pushing new message via RPC");
    auto pushed = service::push_message(*node, std::move(message), reply_timeout.has_value());
    if (!pushed) {
        co_return call_error(pushed.error(), api::rpc_code::push_refused);
    }
    const OrderedJson id_reply(api::MessageIdReply{pushed->id});
    if (!reply_timeout) {
        co_return id_reply;
    }
    // A reply is held like an inbox message: should the answer not reach the caller, the
    // reply goes to the inbox.
    auto reply = co_await service::await_reply(*pushed, *reply_timeout);
    if (!reply) {
        co_return call_error(reply.error(), api::rpc_code::push_refused);
    }
    if (!*reply) {
        // The time ran out: the caller follows the message by its id.
        co_return id_reply;
    }
    co_return held_answer(params, std::move(**reply));
}

template <class NodeT>
RpcOutcome push_message_reply(const NodeT& node, const RpcParams& params) {
    static constexpr ParamSpec specs[] = {{"id"}, {"message"}};
    std::string id_text;
    api::MessageSendInfo message;
    if (auto r = read_params(params, specs,
                             [&](std::size_t i, const api::JsonValue& v) {
                                 return i == 0 ? api::read_into(id_text, v)
                                               : api::read_into(message, v);
                             });
        !r) {
        return unexpected<RpcError>(std::move(r.error()));
    }
    auto id = service::parse_message_id(id_text);
    if (!id) {
        return call_error(id.error(), api::rpc_code::reply_bad_id);
    }
    const auto dst = message.dst.ip();
    const auto len = message.payload.size();
    kRpcLog.debug({{"message.id", id_text}, {"message.dst", dst}, {"message.len", len}},
                  "Pushing new reply to message via RPC");
    return done(service::reply_message(node, *id, std::move(message)), api::rpc_code::reply_bad_id);
}

// The one `id` parameter of a method, as text and as a MessageId; `bad_code` answers a text
// that is no MessageId.
inline Result<std::pair<std::string, MessageId>, RpcOutcome> read_id_param(const RpcParams& params,
                                                                           std::int32_t bad_code) {
    static constexpr ParamSpec specs[] = {{"id"}};
    auto text = read_text_param(params, specs);
    if (!text) {
        return unexpected<RpcOutcome>(unexpected<RpcError>(std::move(text.error())));
    }
    auto id = service::parse_message_id(*text);
    if (!id) {
        return unexpected<RpcOutcome>(call_error(id.error(), bad_code));
    }
    return std::pair{std::move(*text), *id};
}

// The second half of an exactly-once read: the caller peeked at a message, stored it, and now
// takes it by its id.
template <class NodeT>
RpcOutcome take_message(const NodeT& node, const RpcParams& params) {
    auto id = read_id_param(params, api::rpc_code::take_bad_id);
    if (!id) {
        return std::move(id.error());
    }
    kRpcLog.debug({{"message.id", id->first}}, "Taking message by id via RPC");
    return done(service::take_message_id(node, id->second), api::rpc_code::take_bad_id);
}

template <class NodeT>
RpcOutcome get_message_info(const NodeT& node, const RpcParams& params) {
    auto id = read_id_param(params, api::rpc_code::message_info_bad_id);
    if (!id) {
        return std::move(id.error());
    }
    kRpcLog.debug({{"message.id", id->first}}, "Fetching message status via RPC");
    auto info = service::message_status(node, id->second);
    if (!info) {
        return call_error(info.error(), api::rpc_code::message_info_bad_id);
    }
    return OrderedJson(*info);
}

// --- topic methods -----------------------------------------------------------------------------

// The parameters of a topic method, by position: topic, then subnet or socket_path.
struct TopicParams {
    std::string topic;
    std::string second;
};

inline Result<TopicParams, RpcError> read_topic_params(const RpcParams& params,
                                                       std::span<const ParamSpec> specs) {
    TopicParams out;
    auto r = read_params(params, specs, [&](std::size_t i, const api::JsonValue& v) {
        return api::read_into(i == 0 ? out.topic : out.second, v);
    });
    if (!r) {
        return unexpected<RpcError>(std::move(r.error()));
    }
    return out;
}

inline constexpr ParamSpec kTopicSpec[] = {{"topic"}};
inline constexpr ParamSpec kTopicSubnetSpec[] = {{"topic"}, {"subnet"}};
inline constexpr ParamSpec kTopicSocketSpec[] = {{"topic"}, {"socket_path", false, "socketPath"}};
inline constexpr ParamSpec kAcceptSpec[] = {{"accept"}};

// Reads the params, logs `event` and hands them to `call`, whose outcome it answers.
template <class Call>
RpcOutcome topic_call(const RpcParams& params, std::span<const ParamSpec> specs,
                      std::string_view event, Call&& call) {
    auto p = read_topic_params(params, specs);
    if (!p) {
        return unexpected<RpcError>(std::move(p.error()));
    }
    kRpcLog.debug("{}", event);
    return call(std::move(*p));
}

template <class NodeT>
RpcOutcome get_default_topic_action(const NodeT& node) {
    kRpcLog.debug("Getting default topic action via RPC");
    return OrderedJson(service::default_topic_action(node));
}

template <class NodeT>
RpcOutcome set_default_topic_action(const NodeT& node, const RpcParams& params) {
    bool accept = false;
    if (auto r = read_params(
            params, kAcceptSpec,
            [&](std::size_t, const api::JsonValue& v) { return api::read_into(accept, v); });
        !r) {
        return unexpected<RpcError>(std::move(r.error()));
    }
    kRpcLog.debug({{"accept", accept}}, "Setting default topic action via RPC");
    service::set_default_topic_action(node, accept);
    return OrderedJson(true);
}

template <class NodeT>
RpcOutcome get_topics(const NodeT& node) {
    kRpcLog.debug("Getting all whitelisted topics via RPC");
    return service::topics(node);
}

template <class NodeT>
RpcOutcome add_topic(const NodeT& node, const RpcParams& params) {
    return topic_call(params, kTopicSpec, "Adding topic to whitelist via RPC",
                      [&](TopicParams p) -> RpcOutcome {
                          auto topic = service::decode_topic(p.topic);
                          if (!topic) {
                              return call_error(topic.error(), api::rpc_code::topic_bad_base64);
                          }
                          service::add_topic(node, *topic);
                          return OrderedJson(true);
                      });
}

template <class NodeT>
RpcOutcome remove_topic(const NodeT& node, const RpcParams& params) {
    return topic_call(
        params, kTopicSpec, "Removing topic from whitelist via RPC", [&](TopicParams p) {
            return done(service::remove_topic(node, p.topic), api::rpc_code::topic_bad_base64);
        });
}

template <class NodeT>
RpcOutcome get_topic_sources(const NodeT& node, const RpcParams& params) {
    return topic_call(params, kTopicSpec, "Getting sources for topic via RPC",
                      [&](TopicParams p) -> RpcOutcome {
                          auto sources = service::topic_sources(node, p.topic);
                          if (!sources) {
                              return call_error(sources.error(), api::rpc_code::topic_bad_base64);
                          }
                          return service::json_list(*sources);
                      });
}

template <class NodeT>
RpcOutcome add_topic_source(const NodeT& node, const RpcParams& params) {
    return topic_call(params, kTopicSubnetSpec, "Adding source to topic whitelist via RPC",
                      [&](TopicParams p) {
                          return done(service::add_topic_source(node, p.topic, p.second),
                                      api::rpc_code::topic_bad_base64);
                      });
}

template <class NodeT>
RpcOutcome remove_topic_source(const NodeT& node, const RpcParams& params) {
    return topic_call(params, kTopicSubnetSpec, "Removing source from topic whitelist via RPC",
                      [&](TopicParams p) {
                          return done(service::remove_topic_source(node, p.topic, p.second),
                                      api::rpc_code::topic_bad_base64);
                      });
}

template <class NodeT>
RpcOutcome get_topic_forward_socket(const NodeT& node, const RpcParams& params) {
    return topic_call(params, kTopicSpec, "Getting forward socket for topic via RPC",
                      [&](TopicParams p) -> RpcOutcome {
                          auto socket = service::topic_forward_socket(node, p.topic);
                          if (!socket) {
                              return call_error(socket.error(), api::rpc_code::topic_bad_base64);
                          }
                          return std::move(*socket);
                      });
}

template <class NodeT>
RpcOutcome set_topic_forward_socket(const NodeT& node, const RpcParams& params) {
    return topic_call(
        params, kTopicSocketSpec, "Setting forward socket for topic via RPC", [&](TopicParams p) {
            return done(service::set_topic_forward_socket(node, p.topic, std::move(p.second)),
                        api::rpc_code::topic_bad_base64);
        });
}

template <class NodeT>
RpcOutcome remove_topic_forward_socket(const NodeT& node, const RpcParams& params) {
    return topic_call(params, kTopicSpec, "Removing forward socket for topic via RPC",
                      [&](TopicParams p) {
                          return done(service::remove_topic_forward_socket(node, p.topic),
                                      api::rpc_code::topic_bad_base64);
                      });
}

// --- the two method sets -----------------------------------------------------------------------

template <class NodeT, class F>
void add_sync(api::RpcModule& module, const char* name, NodeHandle<NodeT> node, F f) {
    auto r = module.register_sync_method(
        name, [node = std::move(node), f](const RpcParams& params) { return f(*node, params); });
    RAVELNET_EXPECT(r.has_value(), "each method name is registered once; qed");
}

// getInfo to rpc.discover, in this order.
template <class NodeT>
api::RpcModule admin_methods(NodeHandle<NodeT> node) {
    api::RpcModule m;
    using P = const RpcParams&;
    add_sync(m, "getInfo", node, [](NodeT& n, P) { return get_info(n); });
    add_sync(m, "getPublicKeyFromIp", node,
             [](NodeT& n, P p) { return get_public_key_from_ip(n, p); });
    add_sync(m, "getPeers", node, [](NodeT& n, P) { return get_peers(n); });
    add_sync(m, "addPeer", node, [](NodeT& n, P p) { return add_peer(n, p); });
    add_sync(m, "deletePeer", node, [](NodeT& n, P p) { return delete_peer(n, p); });
    add_sync(m, "getSelectedRoutes", node, [](NodeT& n, P) { return get_selected_routes(n); });
    add_sync(m, "getFallbackRoutes", node, [](NodeT& n, P) { return get_fallback_routes(n); });
    add_sync(m, "getQueriedSubnets", node, [](NodeT& n, P) { return get_queried_subnets(n); });
    add_sync(m, "getNoRouteEntries", node, [](NodeT& n, P) { return get_no_route_entries(n); });
    auto r = m.register_method("rpc.discover", api::rpc_discover_method());
    RAVELNET_EXPECT(r.has_value(), "each method name is registered once; qed");
    return m;
}

// popMessage to removeTopicForwardSocket, in this order.
template <class NodeT>
api::RpcModule message_methods(NodeHandle<NodeT> node) {
    api::RpcModule m;
    using P = const RpcParams&;
    auto reg = [&m](const char* name, api::RpcMethod method) {
        auto r = m.register_method(name, std::move(method));
        RAVELNET_EXPECT(r.has_value(), "each method name is registered once; qed");
    };
    reg("popMessage", [node](RpcParams p) { return pop_message<NodeT>(node, std::move(p)); });
    reg("pushMessage", [node](RpcParams p) { return push_message<NodeT>(node, std::move(p)); });
    add_sync(m, "pushMessageReply", node, [](NodeT& n, P p) { return push_message_reply(n, p); });
    add_sync(m, "getMessageInfo", node, [](NodeT& n, P p) { return get_message_info(n, p); });
    add_sync(m, "takeMessage", node, [](NodeT& n, P p) { return take_message(n, p); });
    add_sync(m, "getDefaultTopicAction", node,
             [](NodeT& n, P) { return get_default_topic_action(n); });
    add_sync(m, "setDefaultTopicAction", node,
             [](NodeT& n, P p) { return set_default_topic_action(n, p); });
    add_sync(m, "getTopics", node, [](NodeT& n, P) { return get_topics(n); });
    add_sync(m, "addTopic", node, [](NodeT& n, P p) { return add_topic(n, p); });
    add_sync(m, "removeTopic", node, [](NodeT& n, P p) { return remove_topic(n, p); });
    add_sync(m, "getTopicSources", node, [](NodeT& n, P p) { return get_topic_sources(n, p); });
    add_sync(m, "addTopicSource", node, [](NodeT& n, P p) { return add_topic_source(n, p); });
    add_sync(m, "removeTopicSource", node, [](NodeT& n, P p) { return remove_topic_source(n, p); });
    add_sync(m, "getTopicForwardSocket", node,
             [](NodeT& n, P p) { return get_topic_forward_socket(n, p); });
    add_sync(m, "setTopicForwardSocket", node,
             [](NodeT& n, P p) { return set_topic_forward_socket(n, p); });
    add_sync(m, "removeTopicForwardSocket", node,
             [](NodeT& n, P p) { return remove_topic_forward_socket(n, p); });
    return m;
}

// Both sets, merged as the server serves them.
template <class NodeT>
Result<api::RpcModule, Error> all_methods(NodeHandle<NodeT> node) {
    auto module = admin_methods<NodeT>(node);
    if (auto r = module.merge(message_methods<NodeT>(std::move(node))); !r) {
        return fail("Can merge message API into base API");
    }
    return module;
}

}  // namespace ravelnet::detail::rpc
