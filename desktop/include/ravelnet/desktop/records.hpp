#pragma once
// The records the desktop client reads from the daemon's REST API and writes to the page or to
// the daemon. Where the page sees exactly the API's record, the record is the API's own (and so
// are its reader and writer). The records declared here differ from the API's in their fields:
// they carry the daemon's texts as they came (no address, key, id or base64 form is checked, the
// daemon has checked them), or they are the page's own view.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ravelnet/api/admin.hpp"
#include "ravelnet/api/json.hpp"
#include "ravelnet/api/topics.hpp"
#include "ravelnet/desktop/bridge.hpp"

namespace ravelnet::desktop {

// The API's records, as they are.
using AddPeerBody = api::AddPeer;
using QueriedSubnet = api::QueriedSubnet;
using DefaultAction = api::DefaultTopicActionResponse;
using DefaultActionBody = api::DefaultTopicActionRequest;
using SourceBody = api::TopicSourceRequest;

// The API's Info with the key as the daemon's text.
struct NodeInfo {
    std::string node_subnet;
    std::string node_pubkey;
    friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// The API's Endpoint as its two texts.
struct PeerEndpoint {
    std::string proto;
    std::string socket_addr;
    friend bool operator==(const PeerEndpoint&, const PeerEndpoint&) = default;
};

// The page's view of the API's PeerStats: five of its fields, the counters 0 when absent.
struct PeerInfo {
    PeerEndpoint endpoint;
    std::string type;
    std::string connection_state;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// The page's own counts over the peer list.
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

// A finite metric as a number, anything else as the daemon's text ("infinite"); the API's
// Metric takes only a u16 or "infinite".
using Metric = std::variant<std::uint64_t, std::string>;

// The API's Route with that metric and any count as the sequence number.
struct Route {
    std::string subnet;
    std::string next_hop;
    Metric metric;
    std::uint64_t seqno = 0;
    friend bool operator==(const Route&, const Route&) = default;
};

// The page's three route lists in one.
struct RoutesSnapshot {
    std::vector<Route> selected;
    std::vector<Route> fallback;
    std::vector<QueriedSubnet> queried;
    friend bool operator==(const RoutesSnapshot&, const RoutesSnapshot&) = default;
};

// The API's PubKey with the key as text, read from "publicKey" as well as from "NodePubKey";
// written to the page as "NodePubKey".
struct PubkeyLookup {
    std::string node_pub_key;
    friend bool operator==(const PubkeyLookup&, const PubkeyLookup&) = default;
};

// The API's MessageDestination as the page's text: the daemon checks the address or key.
struct MessageDestination {
    enum class Kind { Ip, Pk };
    Kind kind = Kind::Ip;
    std::string value;
    friend bool operator==(const MessageDestination&, const MessageDestination&) = default;
};

// The API's MessageSendInfo with the page's texts; the topic is sent even when empty.
struct PushMessageBody {
    MessageDestination dst;
    std::string topic;
    std::string payload;
};

// The API's MessageIdReply with the id as text.
struct PushMessageReceipt {
    std::string id;
    friend bool operator==(const PushMessageReceipt&, const PushMessageReceipt&) = default;
};

// The API's MessageReceiveInfo with every field as text, the topic empty when absent.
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

// The API's TopicForwardSocketRequest under the key the desktop has always sent,
// "socket_path" (the daemon reads both spellings).
struct ForwardBody {
    std::string socket_path;
};

// Writers: keys in their fixed order, every key present.
void to_json(Json& j, const NodeInfo& v);
void to_json(Json& j, const PeerEndpoint& v);
void to_json(Json& j, const PeerInfo& v);
void to_json(Json& j, const AggregatedStats& v);
void to_json(Json& j, const Metric& v);
void to_json(Json& j, const Route& v);
void to_json(Json& j, const RoutesSnapshot& v);
void to_json(Json& j, const PubkeyLookup& v);
void to_json(Json& j, const MessageDestination& v);
void to_json(Json& j, const PushMessageBody& v);
void to_json(Json& j, const PushMessageReceipt& v);
void to_json(Json& j, const IncomingMessage& v);
void to_json(Json& j, const MessageStatus& v);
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
RAVELNET_DESKTOP_READER(PubkeyLookup)
RAVELNET_DESKTOP_READER(MessageDestination)
RAVELNET_DESKTOP_READER(PushMessageReceipt)
RAVELNET_DESKTOP_READER(IncomingMessage)
RAVELNET_DESKTOP_READER(MessageStatus)
#undef RAVELNET_DESKTOP_READER

// Numbers that are non-negative integers first, then any string.
template <>
struct JsonRead<ravelnet::desktop::Metric> {
    static Result<ravelnet::desktop::Metric, JsonError> read(const JsonValue& v);
};

}  // namespace ravelnet::api
