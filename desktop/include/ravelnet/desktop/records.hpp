#pragma once
// The records the desktop client reads from the daemon's REST API and writes to the page or to
// the daemon. Where the daemon's answer is exactly an API record (the daemon sends every field),
// the record is the API's own, with its strict reader and its writer: an answer that does not
// read is an error the page shows. The records declared here really differ from the API's, and
// each says how: the page's own view of an answer, a field the daemon may leave out, or a value
// that comes from the page and is checked by the daemon. Each writer, declared with its record,
// puts the keys in their fixed order, every key present.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ravelnet/api/admin.hpp"
#include "ravelnet/api/json.hpp"
#include "ravelnet/api/message.hpp"
#include "ravelnet/api/topics.hpp"
#include "ravelnet/desktop/bridge.hpp"

namespace ravelnet::desktop {

// The API's records, as they are.
using NodeInfo = api::Info;
using Route = api::Route;
using Metric = api::Metric;
using QueriedSubnet = api::QueriedSubnet;
using PubkeyLookup = api::PubKey;
using PushMessageReceipt = api::MessageIdReply;
using AddPeerBody = api::AddPeer;
using DefaultAction = api::DefaultTopicActionResponse;
using DefaultActionBody = api::DefaultTopicActionRequest;
using SourceBody = api::TopicSourceRequest;

// The API's Endpoint as its two texts, as the page's PeerInfo carries it.
struct PeerEndpoint {
    std::string proto;
    std::string socket_addr;
    friend bool operator==(const PeerEndpoint&, const PeerEndpoint&) = default;
};
void to_json(Json& j, const PeerEndpoint& v);

// The page's view of the API's PeerStats, read with the API's reader: five of its seven fields
// (the page is never sent "discovered" or "lastConnected"), the endpoint as its texts.
struct PeerInfo {
    PeerEndpoint endpoint;
    std::string type;
    std::string connection_state;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};
void to_json(Json& j, const PeerInfo& v);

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
void to_json(Json& j, const AggregatedStats& v);

// The page's three route lists in one.
struct RoutesSnapshot {
    std::vector<Route> selected;
    std::vector<Route> fallback;
    std::vector<QueriedSubnet> queried;
    friend bool operator==(const RoutesSnapshot&, const RoutesSnapshot&) = default;
};
void to_json(Json& j, const RoutesSnapshot& v);

// The API's MessageDestination as the page gave it: read from a command argument, not from the
// daemon, and sent on as text, so that the daemon checks the address or key and its refusal
// reaches the page.
struct MessageDestination {
    enum class Kind { Ip, Pk };
    Kind kind = Kind::Ip;
    std::string value;
    friend bool operator==(const MessageDestination&, const MessageDestination&) = default;
};
void to_json(Json& j, const MessageDestination& v);

// The API's MessageSendInfo with the page's base64 texts, sent as they came; the topic is sent
// even when empty.
struct PushMessageBody {
    MessageDestination dst;
    std::string topic;
    std::string payload;
};
void to_json(Json& j, const PushMessageBody& v);

// The page's view of the API's MessageReceiveInfo, read with the API's reader: every field as
// the daemon's text, and "topic" always there (empty when the message has none, where the
// daemon leaves it out); the payload and topic stay the base64 texts the page decodes.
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
void to_json(Json& j, const IncomingMessage& v);

// The daemon's status object, kept whole and uninterpreted: the page is given every key, also
// those this client does not know.
struct MessageStatus {
    Json value;
};
void to_json(Json& j, const MessageStatus& v);

// The API's TopicForwardSocketRequest under the key the desktop has always sent,
// "socket_path" (the daemon reads both spellings).
struct ForwardBody {
    std::string socket_path;
};
void to_json(Json& j, const ForwardBody& v);

}  // namespace ravelnet::desktop

namespace ravelnet::api {

#define RAVELNET_DESKTOP_READER(T)                                               \
    template <>                                                                  \
    struct JsonRead<ravelnet::desktop::T> {                                      \
        static Result<ravelnet::desktop::T, JsonError> read(const JsonValue& v); \
    };
RAVELNET_DESKTOP_READER(PeerInfo)
RAVELNET_DESKTOP_READER(MessageDestination)
RAVELNET_DESKTOP_READER(IncomingMessage)
RAVELNET_DESKTOP_READER(MessageStatus)
#undef RAVELNET_DESKTOP_READER

}  // namespace ravelnet::api
