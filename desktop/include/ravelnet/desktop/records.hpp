#pragma once
// The records the desktop client reads from the daemon's REST API and writes to the page or to
// the daemon. Values are carried as they came: no address, hex or base64 form is checked here.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ravelnet/api/json.hpp"
#include "ravelnet/desktop/bridge.hpp"

namespace ravelnet::desktop {

struct NodeInfo {
    std::string node_subnet;
    std::string node_pubkey;
    friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

struct PeerEndpoint {
    std::string proto;
    std::string socket_addr;
    friend bool operator==(const PeerEndpoint&, const PeerEndpoint&) = default;
};

struct PeerInfo {
    PeerEndpoint endpoint;
    std::string type;
    std::string connection_state;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct AggregatedStats {
    std::uint64_t peers_total = 0;
    std::uint64_t peers_alive = 0;
    std::uint64_t peers_connecting = 0;
    std::uint64_t peers_dead = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    friend bool operator==(const AggregatedStats&, const AggregatedStats&) = default;
};

// One pass over the list; the byte sums saturate.
AggregatedStats aggregate(const std::vector<PeerInfo>& peers);

struct AddPeerBody {
    std::string endpoint;
};

// A finite metric as a number, anything else as the daemon's text ("infinite").
using Metric = std::variant<std::uint64_t, std::string>;

struct Route {
    std::string subnet;
    std::string next_hop;
    Metric metric;
    std::uint64_t seqno = 0;
    friend bool operator==(const Route&, const Route&) = default;
};

struct QueriedSubnet {
    std::string subnet;
    std::string expiration;
    friend bool operator==(const QueriedSubnet&, const QueriedSubnet&) = default;
};

struct RoutesSnapshot {
    std::vector<Route> selected;
    std::vector<Route> fallback;
    std::vector<QueriedSubnet> queried;
    friend bool operator==(const RoutesSnapshot&, const RoutesSnapshot&) = default;
};

// Read from the daemon's "publicKey"; written to the page as "NodePubKey".
struct PubkeyLookup {
    std::string node_pub_key;
    friend bool operator==(const PubkeyLookup&, const PubkeyLookup&) = default;
};

struct MessageDestination {
    enum class Kind { Ip, Pk };
    Kind kind = Kind::Ip;
    std::string value;
    friend bool operator==(const MessageDestination&, const MessageDestination&) = default;
};

struct PushMessageBody {
    MessageDestination dst;
    std::string topic;
    std::string payload;
};

struct PushMessageReceipt {
    std::string id;
    friend bool operator==(const PushMessageReceipt&, const PushMessageReceipt&) = default;
};

struct IncomingMessage {
    std::string id;
    std::string src_ip;
    std::string src_pk;
    std::string dst_ip;
    std::string dst_pk;
    std::string topic;  // empty when the message had none
    std::string payload;
    friend bool operator==(const IncomingMessage&, const IncomingMessage&) = default;
};

// The daemon's status object, kept whole and uninterpreted.
struct MessageStatus {
    Json value;
};

struct DefaultAction {
    bool accept = false;
    friend bool operator==(const DefaultAction&, const DefaultAction&) = default;
};

struct SourceBody {
    std::string subnet;
};

struct ForwardBody {
    std::string socket_path;
};

// Writers: keys in their fixed order, every key present.
void to_json(Json& j, const NodeInfo& v);
void to_json(Json& j, const PeerEndpoint& v);
void to_json(Json& j, const PeerInfo& v);
void to_json(Json& j, const AggregatedStats& v);
void to_json(Json& j, const AddPeerBody& v);
void to_json(Json& j, const Metric& v);
void to_json(Json& j, const Route& v);
void to_json(Json& j, const QueriedSubnet& v);
void to_json(Json& j, const RoutesSnapshot& v);
void to_json(Json& j, const PubkeyLookup& v);
void to_json(Json& j, const MessageDestination& v);
void to_json(Json& j, const PushMessageBody& v);
void to_json(Json& j, const PushMessageReceipt& v);
void to_json(Json& j, const IncomingMessage& v);
void to_json(Json& j, const MessageStatus& v);
void to_json(Json& j, const DefaultAction& v);
void to_json(Json& j, const SourceBody& v);
void to_json(Json& j, const ForwardBody& v);

}  // namespace ravelnet::desktop

namespace ravelnet::api {

#define RAVELNET_DESKTOP_READER(T)                                               \
    template <>                                                                  \
    struct JsonRead<ravelnet::desktop::T> {                                      \
        static Result<ravelnet::desktop::T, JsonError> read(const JsonValue& v); \
    };
RAVELNET_DESKTOP_READER(NodeInfo)
RAVELNET_DESKTOP_READER(PeerEndpoint)
RAVELNET_DESKTOP_READER(PeerInfo)
RAVELNET_DESKTOP_READER(Route)
RAVELNET_DESKTOP_READER(QueriedSubnet)
RAVELNET_DESKTOP_READER(PubkeyLookup)
RAVELNET_DESKTOP_READER(MessageDestination)
RAVELNET_DESKTOP_READER(PushMessageReceipt)
RAVELNET_DESKTOP_READER(IncomingMessage)
RAVELNET_DESKTOP_READER(MessageStatus)
RAVELNET_DESKTOP_READER(DefaultAction)
#undef RAVELNET_DESKTOP_READER

// Numbers that are non-negative integers first, then any string.
template <>
struct JsonRead<ravelnet::desktop::Metric> {
    static Result<ravelnet::desktop::Metric, JsonError> read(const JsonValue& v);
};

}  // namespace ravelnet::api
