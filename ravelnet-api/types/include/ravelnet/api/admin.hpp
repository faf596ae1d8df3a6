#pragma once
// Wire records of the admin endpoints: written by the daemon, read back by the clients.
#include <cstdint>
#include <optional>
#include <string>

#include "ravelnet/api/common.hpp"
#include "ravelnet/api/json.hpp"

namespace ravelnet::api {

// GET /admin
struct Info {
    std::string node_subnet;  // "nodeSubnet", the /64 in its display text
    PublicKey node_pubkey;    // "nodePubkey"
    friend bool operator==(const Info&, const Info&) = default;
};

// GET /pubkey/{ip}
struct PubKey {
    PublicKey node_pub_key;  // "NodePubKey"
    friend bool operator==(const PubKey&, const PubKey&) = default;
};

// Body of POST /admin/peers; the endpoint text is parsed by the server.
struct AddPeer {
    std::string endpoint;
    friend bool operator==(const AddPeer&, const AddPeer&) = default;
};

// A route metric on the wire: a number, or the string "infinite".
class Metric {
  public:
    static Metric finite(std::uint16_t v) { return Metric(v); }
    static Metric infinite() { return Metric(std::nullopt); }
    // The routing table's 65535 is infinite.
    static Metric from_routing(std::uint16_t v) { return v == 0xFFFF ? infinite() : finite(v); }

    bool is_infinite() const noexcept { return !value_; }
    // Only for a finite metric.
    std::uint16_t value() const noexcept { return value_.value_or(0xFFFF); }
    // "infinite" or the decimal number.
    std::string to_string() const;

    friend bool operator==(const Metric&, const Metric&) = default;

  private:
    explicit Metric(std::optional<std::uint16_t> v) : value_(v) {}
    std::optional<std::uint16_t> value_;
};

// GET /admin/routes/selected and /fallback
struct Route {
    std::string subnet;
    std::string next_hop;  // "nextHop", the neighbour's connection identifier
    Metric metric = Metric::infinite();
    std::uint16_t seqno = 0;
    friend bool operator==(const Route&, const Route&) = default;
};

// GET /admin/routes/queried
struct QueriedSubnet {
    std::string subnet;
    std::string expiration;  // whole seconds as decimal text
    friend bool operator==(const QueriedSubnet&, const QueriedSubnet&) = default;
};

// GET /admin/routes/no_route
struct NoRouteSubnet {
    std::string subnet;
    std::string expiration;
    friend bool operator==(const NoRouteSubnet&, const NoRouteSubnet&) = default;
};

// One peer of GET /admin/peers as it crosses the wire. The peer manager converts its own
// statistics into this record; the two kinds are kept in their wire words.
struct PeerStatsWire {
    Endpoint endpoint{Protocol::Tcp, SocketAddr()};
    std::string type;              // "static", "linkLocalDiscovery", "inbound"
    std::string connection_state;  // "connectionState": "alive", "connecting", "dead"
    std::uint64_t tx_bytes = 0;    // "txBytes"
    std::uint64_t rx_bytes = 0;    // "rxBytes"
    std::uint64_t discovered = 0;  // seconds since the entry was created
    std::optional<std::uint64_t> last_connected;  // "lastConnected", null when never
    friend bool operator==(const PeerStatsWire&, const PeerStatsWire&) = default;
};

inline constexpr std::string_view kPeerTypeNames[] = {"static", "linkLocalDiscovery", "inbound"};
inline constexpr std::string_view kConnectionStateNames[] = {"alive", "connecting", "dead"};

void to_json(OrderedJson& j, const Info& v);
void to_json(OrderedJson& j, const PubKey& v);
void to_json(OrderedJson& j, const AddPeer& v);
void to_json(OrderedJson& j, const Metric& v);
void to_json(OrderedJson& j, const Route& v);
void to_json(OrderedJson& j, const QueriedSubnet& v);
void to_json(OrderedJson& j, const NoRouteSubnet& v);
void to_json(OrderedJson& j, const PeerStatsWire& v);

template <>
struct JsonRead<Info> {
    static Result<Info, JsonError> read(const JsonValue& v);
};
template <>
struct JsonRead<PubKey> {
    static Result<PubKey, JsonError> read(const JsonValue& v);
};
template <>
struct JsonRead<AddPeer> {
    static Result<AddPeer, JsonError> read(const JsonValue& v);
};
template <>
struct JsonRead<Metric> {
    static Result<Metric, JsonError> read(const JsonValue& v);
};
template <>
struct JsonRead<Route> {
    static Result<Route, JsonError> read(const JsonValue& v);
};
template <>
struct JsonRead<QueriedSubnet> {
    static Result<QueriedSubnet, JsonError> read(const JsonValue& v);
};
template <>
struct JsonRead<NoRouteSubnet> {
    static Result<NoRouteSubnet, JsonError> read(const JsonValue& v);
};
// The record is called PeerStats on the wire.
template <>
struct JsonRead<PeerStatsWire> {
    static Result<PeerStatsWire, JsonError> read(const JsonValue& v);
};

}  // namespace ravelnet::api
