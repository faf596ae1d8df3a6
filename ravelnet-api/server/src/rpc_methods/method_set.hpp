#pragma once
// The JSON-RPC methods, written against the node's management facades. The node type is a
// parameter so that the dispatch, parameter and error paths can be exercised on a stand-in.
//
// Every method reads its params before it touches the node (a bad call never reaches it), logs
// its event, checks its textual parameters, makes one node call and encodes the answer. The
// node's facades are safe to call from any thread; waits (an inbox read, a reply) hold no lock.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/api/admin.hpp"
#include "ravelnet/api/base64.hpp"
#include "ravelnet/api/conversions.hpp"
#include "ravelnet/api/json_rpc.hpp"
#include "ravelnet/api/message.hpp"
#include "ravelnet/api/openrpc.hpp"
#include "ravelnet/api/topics.hpp"
#include "ravelnet/endpoint.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/message/message_stack.hpp"
#include "ravelnet/subnet.hpp"

#include "params.hpp"

namespace ravelnet::detail::rpc {

namespace asio = boost::asio;
using api::OrderedJson;
using api::RpcError;
using api::RpcOutcome;
using api::RpcParams;

inline constexpr log::Logger kRpcLog{"ravelnet_api::rpc"};

// Pushed messages and replies are tried this long.
inline constexpr auto kTryDuration = std::chrono::seconds(300);

inline RpcOutcome server_error(std::int32_t code) {
    return unexpected<RpcError>(RpcError::server_error(code));
}

template <class T>
OrderedJson json_array(const std::vector<T>& items) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : items) {
        out.push_back(OrderedJson(item));
    }
    return out;
}

// An IPv4 or IPv6 address in plain text form: no brackets, no prefix, no scope.
inline std::optional<asio::ip::address> parse_ip(const std::string& text) {
    if (text.find('%') != std::string::npos) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(text, ec);
    if (ec) {
        return std::nullopt;
    }
    return ip;
}

inline std::optional<std::vector<std::uint8_t>> decode_topic(const std::string& text) {
    auto bytes = api::base64::decode(text);
    if (!bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

// A wait of `seconds`, or none when its deadline lies beyond what the clock can hold.
inline std::optional<Clock::time_point> deadline_after(std::uint64_t seconds) {
    const auto now = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (seconds >= static_cast<std::uint64_t>(room.count())) {
        return std::nullopt;
    }
    return now + std::chrono::seconds(seconds);
}

// Runs `op` until it completes or the deadline passes; none when the deadline came first.
// Both outcomes are looked at: an operation that finished while the timer fired keeps its
// value, so a message taken out of the inbox in that instant is not lost.
template <class T>
asio::awaitable<std::optional<T>> until(asio::awaitable<T> op,
                                        std::optional<Clock::time_point> deadline) {
    if (!deadline) {
        co_return co_await std::move(op);
    }
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, *deadline);
    auto [order, error, value, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(op), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_ec;
    if (!error) {
        co_return std::move(value);
    }
    co_return std::nullopt;
}

// A held message is committed once the call's answer reached its caller; an answer that never
// does gives it back (see RpcDelivery).
inline void commit_when_delivered(const RpcParams& params, HeldMessage held) {
    if (!params.delivery) {
        held.commit();
        return;
    }
    auto shared = std::make_shared<HeldMessage>(std::move(held));
    params.delivery->on_delivered([shared] { shared->commit(); });
}

template <class NodeT>
using NodeHandle = std::shared_ptr<NodeT>;

// --- admin methods -----------------------------------------------------------------------------

template <class NodeT>
RpcOutcome get_info(const NodeT& node) {
    kRpcLog.debug("Getting node info via RPC");
    api::Info info{node.node_subnet().to_string(), node.node_public_key()};
    return OrderedJson(info);
}

template <class NodeT>
RpcOutcome get_public_key_from_ip(const NodeT& node, const RpcParams& params) {
    static constexpr ParamSpec specs[] = {{"ip"}};
    std::string text;
    if (auto r = read_params(
            params, specs,
            [&](std::size_t, const api::JsonValue& v) { return api::read_into(text, v); });
        !r) {
        return unexpected<RpcError>(std::move(r.error()));
    }
    kRpcLog.debug({{"ip", text}}, "Getting public key from IP via RPC");
    const auto ip = parse_ip(text);
    if (!ip) {
        return server_error(api::rpc_code::ip_unparsable);
    }
    const auto key = node.get_pubkey(*ip);
    if (!key) {
        return server_error(api::rpc_code::pubkey_unknown);
    }
    return OrderedJson(api::PubKey{*key});
}

template <class NodeT>
RpcOutcome get_peers(const NodeT& node) {
    kRpcLog.debug("Fetching peer stats via RPC");
    OrderedJson out = OrderedJson::array();
    for (const auto& stats : node.peer_info()) {
        out.push_back(OrderedJson(api::to_wire(stats)));
    }
    return out;
}

// The one parameter of addPeer and deletePeer.
inline Result<std::string, RpcError> read_endpoint_text(const RpcParams& params) {
    static constexpr ParamSpec specs[] = {{"endpoint"}};
    std::string text;
    auto r = read_params(params, specs, [&](std::size_t, const api::JsonValue& v) {
        return api::read_into(text, v);
    });
    if (!r) {
        return unexpected<RpcError>(std::move(r.error()));
    }
    return text;
}

template <class NodeT>
RpcOutcome add_peer(NodeT& node, const RpcParams& params) {
    auto text = read_endpoint_text(params);
    if (!text) {
        return unexpected<RpcError>(std::move(text.error()));
    }
    kRpcLog.debug({{"peer.endpoint", *text}}, "Attempting to add peer to the system via RPC");
    auto endpoint = Endpoint::parse(*text);
    if (!endpoint) {
        return server_error(api::rpc_code::add_peer_bad_endpoint);
    }
    if (!node.add_peer(*endpoint)) {
        return server_error(api::rpc_code::add_peer_refused);
    }
    return OrderedJson(true);
}

template <class NodeT>
RpcOutcome delete_peer(NodeT& node, const RpcParams& params) {
    auto text = read_endpoint_text(params);
    if (!text) {
        return unexpected<RpcError>(std::move(text.error()));
    }
    kRpcLog.debug({{"peer.endpoint", *text}}, "Attempting to remove peer from the system via RPC");
    auto endpoint = Endpoint::parse(*text);
    if (!endpoint) {
        return server_error(api::rpc_code::delete_peer_bad_endpoint);
    }
    if (!node.remove_peer(*endpoint)) {
        return server_error(api::rpc_code::delete_peer_refused);
    }
    return OrderedJson(true);
}

template <class Routes>
OrderedJson routes_json(const Routes& routes) {
    OrderedJson out = OrderedJson::array();
    for (const auto& route : routes) {
        out.push_back(OrderedJson(api::route_wire(route)));
    }
    return out;
}

template <class NodeT>
RpcOutcome get_selected_routes(const NodeT& node) {
    kRpcLog.debug("Loading selected routes via RPC");
    return routes_json(node.selected_routes());
}

template <class NodeT>
RpcOutcome get_fallback_routes(const NodeT& node) {
    kRpcLog.debug("Loading fallback routes via RPC");
    return routes_json(node.fallback_routes());
}

template <class NodeT>
RpcOutcome get_queried_subnets(const NodeT& node) {
    kRpcLog.debug("Loading queried subnets via RPC");
    const auto now = Clock::now();
    OrderedJson out = OrderedJson::array();
    for (const auto& [subnet, expiry] : node.queried_subnets()) {
        out.push_back(OrderedJson(api::queried_subnet_wire(subnet, expiry, now)));
    }
    return out;
}

template <class NodeT>
RpcOutcome get_no_route_entries(const NodeT& node) {
    kRpcLog.debug("Loading no route entries via RPC");
    const auto now = Clock::now();
    OrderedJson out = OrderedJson::array();
    for (const auto& [subnet, expiry] : node.no_route_entries()) {
        out.push_back(OrderedJson(api::no_route_subnet_wire(subnet, expiry, now)));
    }
    return out;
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
        topic = decode_topic(*topic_text);
        if (!topic) {
            co_return server_error(api::rpc_code::pop_bad_topic);
        }
    }
    // A message that is there already is answered even with a time-out of zero. A peek
    // leaves the message, with or without a topic.
    auto ready = node->message_stack().try_hold_message(!peeking, topic);
    if (!ready && seconds > 0) {
        ready = co_await until(node->get_message(!peeking, topic), deadline_after(seconds));
    }
    if (!ready) {
        co_return server_error(api::rpc_code::pop_timed_out);
    }
    OrderedJson answer(api::to_wire(ready->message()));
    commit_when_delivered(params, std::move(*ready));
    co_return answer;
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
    auto pushed =
        node->push_message(dst, std::move(message.payload), message.topic.value_or(Topic{}),
                           kTryDuration, reply_timeout.has_value());
    if (!pushed) {
        co_return server_error(api::rpc_code::push_refused);
    }
    const OrderedJson id_reply(api::MessageIdReply{pushed->id});
    if (!reply_timeout || !pushed->reply) {
        co_return id_reply;
    }
    auto& reply = *pushed->reply;
    // A reply is held like an inbox message: should the answer not reach the caller, the
    // reply goes to the inbox.
    std::optional<std::optional<HeldMessage>> outcome;
    if (auto early = reply.try_hold()) {
        outcome.emplace(std::move(*early));
    } else if (*reply_timeout > 0) {
        outcome = co_await until(reply.async_hold(), deadline_after(*reply_timeout));
    }
    if (!outcome) {
        // The time ran out: the caller follows the message by its id.
        co_return id_reply;
    }
    if (!*outcome) {
        co_return server_error(api::rpc_code::push_reply_closed);
    }
    OrderedJson answer(api::to_wire((*outcome)->message()));
    commit_when_delivered(params, std::move(**outcome));
    co_return answer;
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
    auto id = MessageId::from_hex(id_text);
    if (!id) {
        return server_error(api::rpc_code::reply_bad_id);
    }
    const auto dst = message.dst.ip();
    const auto len = message.payload.size();
    kRpcLog.debug({{"message.id", id_text}, {"message.dst", dst}, {"message.len", len}},
                  "Pushing new reply to message via RPC");
    node.reply_message(*id, dst, std::move(message.payload), kTryDuration);
    return OrderedJson(true);
}

template <class NodeT>
RpcOutcome get_message_info(const NodeT& node, const RpcParams& params) {
    static constexpr ParamSpec specs[] = {{"id"}};
    std::string id_text;
    if (auto r = read_params(
            params, specs,
            [&](std::size_t, const api::JsonValue& v) { return api::read_into(id_text, v); });
        !r) {
        return unexpected<RpcError>(std::move(r.error()));
    }
    auto id = MessageId::from_hex(id_text);
    if (!id) {
        return server_error(api::rpc_code::message_info_bad_id);
    }
    kRpcLog.debug({{"message.id", id_text}}, "Fetching message status via RPC");
    const auto info = node.message_status(*id);
    if (!info) {
        return server_error(api::rpc_code::message_unknown);
    }
    return OrderedJson(*info);
}

// --- topic methods -----------------------------------------------------------------------------

// The parameters of a topic method, by position: topic, then subnet, accept or socket_path.
struct TopicParams {
    std::string topic;
    std::string second;
    bool accept = false;
};

inline Result<TopicParams, RpcError> read_topic_params(const RpcParams& params,
                                                       std::span<const ParamSpec> specs) {
    TopicParams out;
    auto r = read_params(params, specs, [&](std::size_t i, const api::JsonValue& v) {
        if (specs[i].name == "accept") {
            return api::read_into(out.accept, v);
        }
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

template <class NodeT>
RpcOutcome get_default_topic_action(const NodeT& node) {
    kRpcLog.debug("Getting default topic action via RPC");
    return OrderedJson(node.unconfigure_topic_action());
}

template <class NodeT>
RpcOutcome set_default_topic_action(const NodeT& node, const RpcParams& params) {
    auto p = read_topic_params(params, kAcceptSpec);
    if (!p) {
        return unexpected<RpcError>(std::move(p.error()));
    }
    kRpcLog.debug({{"accept", p->accept}}, "Setting default topic action via RPC");
    node.accept_unconfigured_topic(p->accept);
    return OrderedJson(true);
}

template <class NodeT>
RpcOutcome get_topics(const NodeT& node) {
    kRpcLog.debug("Getting all whitelisted topics via RPC");
    return api::topics_json(node.topics());
}

// Reads the params, logs `event`, decodes the topic and, when the method has one, the subnet,
// then hands both to `body`.
template <class Body>
RpcOutcome topic_call(const RpcParams& params, std::span<const ParamSpec> specs,
                      std::string_view event, Body&& body) {
    auto p = read_topic_params(params, specs);
    if (!p) {
        return unexpected<RpcError>(std::move(p.error()));
    }
    kRpcLog.debug("{}", event);
    auto topic = decode_topic(p->topic);
    if (!topic) {
        return server_error(api::rpc_code::topic_bad_base64);
    }
    std::optional<Subnet> subnet;
    if (specs.size() > 1 && specs[1].name == "subnet") {
        auto parsed = Subnet::parse(p->second);
        if (!parsed) {
            return server_error(api::rpc_code::topic_bad_subnet);
        }
        subnet = *parsed;
    }
    return body(std::move(*topic), subnet, std::move(p->second));
}

template <class NodeT>
RpcOutcome add_topic(const NodeT& node, const RpcParams& params) {
    return topic_call(params, kTopicSpec, "Adding topic to whitelist via RPC",
                      [&](Topic topic, const std::optional<Subnet>&, std::string) -> RpcOutcome {
                          node.add_topic_whitelist(topic);
                          return OrderedJson(true);
                      });
}

template <class NodeT>
RpcOutcome remove_topic(const NodeT& node, const RpcParams& params) {
    return topic_call(params, kTopicSpec, "Removing topic from whitelist via RPC",
                      [&](Topic topic, const std::optional<Subnet>&, std::string) -> RpcOutcome {
                          node.remove_topic_whitelist(topic);
                          return OrderedJson(true);
                      });
}

template <class NodeT>
RpcOutcome get_topic_sources(const NodeT& node, const RpcParams& params) {
    return topic_call(params, kTopicSpec, "Getting sources for topic via RPC",
                      [&](Topic topic, const std::optional<Subnet>&, std::string) -> RpcOutcome {
                          const auto sources = node.topic_allowed_sources(topic);
                          if (!sources) {
                              return server_error(api::rpc_code::topic_not_configured);
                          }
                          OrderedJson out = OrderedJson::array();
                          for (const auto& subnet : *sources) {
                              out.push_back(subnet.to_string());
                          }
                          return out;
                      });
}

template <class NodeT>
RpcOutcome add_topic_source(const NodeT& node, const RpcParams& params) {
    return topic_call(
        params, kTopicSubnetSpec, "Adding source to topic whitelist via RPC",
        [&](Topic topic, const std::optional<Subnet>& subnet, std::string) -> RpcOutcome {
            node.add_topic_whitelist_src(topic, *subnet);
            return OrderedJson(true);
        });
}

template <class NodeT>
RpcOutcome remove_topic_source(const NodeT& node, const RpcParams& params) {
    return topic_call(
        params, kTopicSubnetSpec, "Removing source from topic whitelist via RPC",
        [&](Topic topic, const std::optional<Subnet>& subnet, std::string) -> RpcOutcome {
            node.remove_topic_whitelist_src(topic, *subnet);
            return OrderedJson(true);
        });
}

template <class NodeT>
RpcOutcome get_topic_forward_socket(const NodeT& node, const RpcParams& params) {
    return topic_call(params, kTopicSpec, "Getting forward socket for topic via RPC",
                      [&](Topic topic, const std::optional<Subnet>&, std::string) -> RpcOutcome {
                          const auto path = node.get_topic_forward_socket(topic);
                          return api::forward_socket_json(
                              path ? std::optional<std::string>(path->string()) : std::nullopt);
                      });
}

template <class NodeT>
RpcOutcome set_topic_forward_socket(const NodeT& node, const RpcParams& params) {
    return topic_call(
        params, kTopicSocketSpec, "Setting forward socket for topic via RPC",
        [&](Topic topic, const std::optional<Subnet>&, std::string path) -> RpcOutcome {
            // Only an absolute path names a socket unambiguously, and only a configured topic
            // has a socket to set.
            std::filesystem::path socket(std::move(path));
            if (!socket.is_absolute()) {
                return unexpected(
                    api::RpcError::invalid_params("forward socket must be an absolute path"));
            }
            if (!node.topic_allowed_sources(topic)) {
                return server_error(api::rpc_code::topic_not_configured);
            }
            node.set_topic_forward_socket(topic, std::move(socket));
            return OrderedJson(true);
        });
}

template <class NodeT>
RpcOutcome remove_topic_forward_socket(const NodeT& node, const RpcParams& params) {
    return topic_call(params, kTopicSpec, "Removing forward socket for topic via RPC",
                      [&](Topic topic, const std::optional<Subnet>&, std::string) -> RpcOutcome {
                          if (!node.topic_allowed_sources(topic)) {
                              return server_error(api::rpc_code::topic_not_configured);
                          }
                          node.set_topic_forward_socket(topic, std::nullopt);
                          return OrderedJson(true);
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
