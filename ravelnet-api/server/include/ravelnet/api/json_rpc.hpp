#pragma once
// JSON-RPC 2.0: method registration, call dispatch (single calls, batches, notifications) and
// the server that offers it over HTTP POST and WebSocket on one port.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "ravelnet/api/http_server.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet::api {

// Codes defined by JSON-RPC 2.0.
inline constexpr std::int32_t rpc_parse_error = -32700;
inline constexpr std::int32_t rpc_invalid_request = -32600;
inline constexpr std::int32_t rpc_method_not_found = -32601;
inline constexpr std::int32_t rpc_invalid_params = -32602;
inline constexpr std::int32_t rpc_internal_error = -32603;

// The program's own codes, raised by method bodies with the message "Server error".
namespace rpc_code {
inline constexpr std::int32_t ip_unparsable = -32007;             // getPublicKeyFromIp
inline constexpr std::int32_t pubkey_unknown = -32008;            // getPublicKeyFromIp
inline constexpr std::int32_t add_peer_bad_endpoint = -32009;     // addPeer
inline constexpr std::int32_t add_peer_refused = -32010;          // addPeer: already known
inline constexpr std::int32_t delete_peer_refused = -32011;       // deletePeer: no such peer
inline constexpr std::int32_t delete_peer_bad_endpoint = -32012;  // deletePeer
inline constexpr std::int32_t pop_bad_topic = -32013;             // popMessage
inline constexpr std::int32_t pop_timed_out = -32014;             // popMessage
inline constexpr std::int32_t push_refused = -32015;              // pushMessage
inline constexpr std::int32_t push_reply_empty = -32016;          // pushMessage
inline constexpr std::int32_t push_reply_closed = -32017;         // pushMessage
inline constexpr std::int32_t reply_bad_id = -32018;              // pushMessageReply
inline constexpr std::int32_t message_unknown = -32019;           // getMessageInfo
inline constexpr std::int32_t message_info_bad_id = -32020;       // getMessageInfo
inline constexpr std::int32_t topic_bad_base64 = -32021;          // every topic method
inline constexpr std::int32_t topic_bad_subnet = -32023;          // add/removeTopicSource
inline constexpr std::int32_t take_bad_id = -32024;               // takeMessage
inline constexpr std::int32_t take_unknown = -32025;              // takeMessage: not in the inbox
inline constexpr std::int32_t topic_not_configured = -32030;      // getTopicSources
}  // namespace rpc_code

struct RpcError {
    std::int32_t code = rpc_internal_error;
    std::string message;
    std::optional<nlohmann::json> data;

    static RpcError parse_error() { return {rpc_parse_error, "Parse error", std::nullopt}; }
    static RpcError invalid_request() {
        return {rpc_invalid_request, "Invalid request", std::nullopt};
    }
    static RpcError method_not_found() {
        return {rpc_method_not_found, "Method not found", std::nullopt};
    }
    // A parameter that cannot be read; `reason` is the reader's description of the failure.
    static RpcError invalid_params(std::string reason) {
        return {rpc_invalid_params, "Invalid params", nlohmann::json(std::move(reason))};
    }
    static RpcError internal_error() {
        return {rpc_internal_error, "Internal error", std::nullopt};
    }
    // A failure raised by a method body: a code of the program's own, no data.
    static RpcError server_error(std::int32_t code) { return {code, "Server error", std::nullopt}; }
    static RpcError request_too_big() {
        return {rpc_invalid_request, "Request is too big", std::nullopt};
    }
    static RpcError response_too_big() {
        return {rpc_internal_error, "Response is too big", std::nullopt};
    }

    nlohmann::json to_json() const;
    friend bool operator==(const RpcError&, const RpcError&) = default;
};

// What a call leaves to be done once its answer reached the caller (a popped message leaves
// the inbox only then). The server runs the hooks after writing the response to a caller still
// connected; a response that is never delivered (the caller went away, the call was a
// notification, the response was too big) drops them unrun, and what they hold gives itself
// back from their destructors.
class RpcDelivery {
  public:
    void on_delivered(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }
    void merge(RpcDelivery&& other);
    bool empty() const { return hooks_.empty(); }
    // Runs every hook once.
    void delivered();

  private:
    std::vector<std::function<void()>> hooks_;
};

// The params of one call. `value` is a JSON array or object (absent or null params are an
// empty array); `raw` is the exact text it was read from, for readers that must see what a
// JSON tree loses (a member given twice). `delivery` collects the call's hooks; without one
// the answer counts as delivered when the method returns. `may_take` is the server's take gate
// of the call's connection (see TakeGate); without one a take always may.
struct RpcParams {
    nlohmann::json value = nlohmann::json::array();
    std::string raw = "[]";
    std::shared_ptr<RpcDelivery> delivery = {};
    TakeGate may_take = {};

    bool by_name() const { return value.is_object(); }
};

// Results keep the key order their writer gave them (the wire records fix theirs).
using RpcOutcome = Result<nlohmann::ordered_json, RpcError>;
using RpcMethod = std::function<asio::awaitable<RpcOutcome>(RpcParams)>;
using RpcSyncMethod = std::function<RpcOutcome(const RpcParams&)>;

// A set of methods by exact (case-sensitive) name, in registration order.
class RpcModule {
  public:
    // Fails when the name is already registered.
    Result<void, Error> register_method(std::string name, RpcMethod method);
    Result<void, Error> register_sync_method(std::string name, RpcSyncMethod method);
    // Moves every method of `other` into this set; fails, changing nothing, when a name is in
    // both.
    Result<void, Error> merge(RpcModule other);

    const RpcMethod* find(std::string_view name) const;
    std::vector<std::string> method_names() const;

  private:
    std::vector<std::pair<std::string, RpcMethod>> methods_;
};

struct RpcLimits {
    std::size_t max_request_bytes = kMessageBodyLimit;
    std::size_t max_response_bytes = kMessageBodyLimit;
};

// The response to one JSON-RPC message, with what must wait until it reached the caller.
struct RpcAnswer {
    std::string text;
    RpcDelivery delivery;
};

// Handles one JSON-RPC message (a call, a notification or a batch) and gives the response,
// or nothing when no response is due (only notifications). The text and the limits are
// taken by value because the call may suspend; `module` must outlive it.
asio::awaitable<std::optional<RpcAnswer>> handle_rpc_answer(const RpcModule& module,
                                                            std::string text, RpcLimits limits = {},
                                                            TakeGate may_take = {});
// The same for a caller that has the response once it is returned: the hooks run at once.
asio::awaitable<std::optional<std::string>> handle_rpc_message(const RpcModule& module,
                                                               std::string text,
                                                               RpcLimits limits = {});

struct RpcServerOptions {
    RpcLimits limits;
    std::size_t max_connections = 100;
    bool local_host_and_origin_only = true;
    bool tcp_no_delay = true;
    std::chrono::milliseconds stop_grace{5'000};
};

// JSON-RPC over HTTP POST (any path) and WebSocket (an upgrade on any path) on one address.
// Dropping it (or stop()) is the stop handle: no new connections, calls in flight finish
// within the grace time.
class RpcServer {
  public:
    static Result<RpcServer, Error> start(asio::any_io_executor executor,
                                          const asio::ip::tcp::endpoint& listen_addr,
                                          RpcModule module, RpcServerOptions options = {});

    asio::ip::tcp::endpoint local_endpoint() const { return http_.local_endpoint(); }
    void stop() { http_.stop(); }

  private:
    explicit RpcServer(HttpServer http) : http_(std::move(http)) {}
    HttpServer http_;
};

}  // namespace ravelnet::api
