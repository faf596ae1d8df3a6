#include "ravelnet/desktop/records.hpp"

#include <array>
#include <limits>

namespace ravelnet::desktop {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

}  // namespace

AggregatedStats aggregate(const std::vector<PeerInfo>& peers) {
    AggregatedStats s;
    for (const auto& p : peers) {
        ++s.peers_total;
        if (p.connection_state == "alive") {
            ++s.peers_alive;
        } else if (p.connection_state == "connecting") {
            ++s.peers_connecting;
        } else if (p.connection_state == "dead") {
            ++s.peers_dead;
        }
        s.tx_bytes = saturating_add(s.tx_bytes, p.tx_bytes);
        s.rx_bytes = saturating_add(s.rx_bytes, p.rx_bytes);
    }
    return s;
}

void to_json(Json& j, const NodeInfo& v) {
    j = Json::object();
    j["nodeSubnet"] = v.node_subnet;
    j["nodePubkey"] = v.node_pubkey;
}

void to_json(Json& j, const PeerEndpoint& v) {
    j = Json::object();
    j["proto"] = v.proto;
    j["socketAddr"] = v.socket_addr;
}

void to_json(Json& j, const PeerInfo& v) {
    j = Json::object();
    j["endpoint"] = v.endpoint;
    j["type"] = v.type;
    j["connectionState"] = v.connection_state;
    j["txBytes"] = v.tx_bytes;
    j["rxBytes"] = v.rx_bytes;
}

void to_json(Json& j, const AggregatedStats& v) {
    j = Json::object();
    j["peersTotal"] = v.peers_total;
    j["peersAlive"] = v.peers_alive;
    j["peersConnecting"] = v.peers_connecting;
    j["peersDead"] = v.peers_dead;
    j["txBytes"] = v.tx_bytes;
    j["rxBytes"] = v.rx_bytes;
}

void to_json(Json& j, const AddPeerBody& v) {
    j = Json::object();
    j["endpoint"] = v.endpoint;
}

void to_json(Json& j, const Metric& v) {
    if (const auto* n = std::get_if<std::uint64_t>(&v)) {
        j = *n;
    } else {
        j = std::get<std::string>(v);
    }
}

void to_json(Json& j, const Route& v) {
    j = Json::object();
    j["subnet"] = v.subnet;
    j["nextHop"] = v.next_hop;
    Json metric;
    to_json(metric, v.metric);
    j["metric"] = std::move(metric);
    j["seqno"] = v.seqno;
}

void to_json(Json& j, const QueriedSubnet& v) {
    j = Json::object();
    j["subnet"] = v.subnet;
    j["expiration"] = v.expiration;
}

void to_json(Json& j, const RoutesSnapshot& v) {
    j = Json::object();
    j["selected"] = Json::array();
    for (const auto& r : v.selected) {
        j["selected"].push_back(r);
    }
    j["fallback"] = Json::array();
    for (const auto& r : v.fallback) {
        j["fallback"].push_back(r);
    }
    j["queried"] = Json::array();
    for (const auto& q : v.queried) {
        j["queried"].push_back(q);
    }
}

void to_json(Json& j, const PubkeyLookup& v) {
    j = Json::object();
    j["NodePubKey"] = v.node_pub_key;
}

void to_json(Json& j, const MessageDestination& v) {
    j = Json::object();
    j[v.kind == MessageDestination::Kind::Ip ? "ip" : "pk"] = v.value;
}

void to_json(Json& j, const PushMessageBody& v) {
    j = Json::object();
    j["dst"] = v.dst;
    j["topic"] = v.topic;
    j["payload"] = v.payload;
}

void to_json(Json& j, const PushMessageReceipt& v) {
    j = Json::object();
    j["id"] = v.id;
}

void to_json(Json& j, const IncomingMessage& v) {
    j = Json::object();
    j["id"] = v.id;
    j["srcIp"] = v.src_ip;
    j["srcPk"] = v.src_pk;
    j["dstIp"] = v.dst_ip;
    j["dstPk"] = v.dst_pk;
    j["topic"] = v.topic;
    j["payload"] = v.payload;
}

void to_json(Json& j, const MessageStatus& v) {
    j = v.value;
}

void to_json(Json& j, const DefaultAction& v) {
    j = Json::object();
    j["accept"] = v.accept;
}

void to_json(Json& j, const SourceBody& v) {
    j = Json::object();
    j["subnet"] = v.subnet;
}

void to_json(Json& j, const ForwardBody& v) {
    j = Json::object();
    j["socket_path"] = v.socket_path;
}

}  // namespace ravelnet::desktop

namespace ravelnet::api {

using namespace ravelnet::desktop;

namespace {

template <class T>
Result<T, JsonError> record(
    const JsonValue& v, std::string_view name, std::span<const FieldSpec> fields, T out,
    const std::function<Result<void, JsonError>(T&, std::size_t, const JsonValue&)>& f) {
    auto r = read_record(v, name, fields,
                         [&](std::size_t i, const JsonValue& x) { return f(out, i, x); });
    if (!r) {
        return unexpected<JsonError>(std::move(r.error()));
    }
    return out;
}

}  // namespace

Result<NodeInfo, JsonError> JsonRead<NodeInfo>::read(const JsonValue& v) {
    static constexpr std::array<FieldSpec, 2> fields{{{"nodeSubnet"}, {"nodePubkey"}}};
    return record<NodeInfo>(
        v, "NodeInfo", fields, {}, [](NodeInfo& o, std::size_t i, const JsonValue& x) {
            return i == 0 ? read_into(o.node_subnet, x) : read_into(o.node_pubkey, x);
        });
}

Result<PeerEndpoint, JsonError> JsonRead<PeerEndpoint>::read(const JsonValue& v) {
    static constexpr std::array<FieldSpec, 2> fields{{{"proto"}, {"socketAddr"}}};
    return record<PeerEndpoint>(
        v, "PeerEndpoint", fields, {}, [](PeerEndpoint& o, std::size_t i, const JsonValue& x) {
            return i == 0 ? read_into(o.proto, x) : read_into(o.socket_addr, x);
        });
}

Result<PeerInfo, JsonError> JsonRead<PeerInfo>::read(const JsonValue& v) {
    static constexpr std::array<FieldSpec, 5> fields{{{"endpoint"},
                                                      {"type"},
                                                      {"connectionState"},
                                                      {"txBytes", Presence::Default},
                                                      {"rxBytes", Presence::Default}}};
    return record<PeerInfo>(v, "PeerInfo", fields, {},
                            [](PeerInfo& o, std::size_t i, const JsonValue& x) {
                                switch (i) {
                                    case 0:
                                        return read_into(o.endpoint, x);
                                    case 1:
                                        return read_into(o.type, x);
                                    case 2:
                                        return read_into(o.connection_state, x);
                                    case 3:
                                        return read_into(o.tx_bytes, x);
                                    default:
                                        return read_into(o.rx_bytes, x);
                                }
                            });
}

Result<Metric, JsonError> JsonRead<Metric>::read(const JsonValue& v) {
    if (v.kind() == JsonKind::Unsigned) {
        return Metric(v.as_unsigned());
    }
    if (v.is_string()) {
        return Metric(v.as_string());
    }
    return unexpected<JsonError>(
        v.custom("data did not match any variant of untagged enum Metric"));
}

Result<Route, JsonError> JsonRead<Route>::read(const JsonValue& v) {
    static constexpr std::array<FieldSpec, 4> fields{
        {{"subnet"}, {"nextHop"}, {"metric"}, {"seqno"}}};
    return record<Route>(v, "Route", fields, {}, [](Route& o, std::size_t i, const JsonValue& x) {
        switch (i) {
            case 0:
                return read_into(o.subnet, x);
            case 1:
                return read_into(o.next_hop, x);
            case 2:
                return read_into(o.metric, x);
            default:
                return read_into(o.seqno, x);
        }
    });
}

Result<QueriedSubnet, JsonError> JsonRead<QueriedSubnet>::read(const JsonValue& v) {
    static constexpr std::array<FieldSpec, 2> fields{{{"subnet"}, {"expiration"}}};
    return record<QueriedSubnet>(
        v, "QueriedSubnet", fields, {}, [](QueriedSubnet& o, std::size_t i, const JsonValue& x) {
            return i == 0 ? read_into(o.subnet, x) : read_into(o.expiration, x);
        });
}

Result<PubkeyLookup, JsonError> JsonRead<PubkeyLookup>::read(const JsonValue& v) {
    // The daemon names the key "publicKey"; the page's own spelling is read as well.
    static constexpr std::array<FieldSpec, 1> fields{
        {{"publicKey", Presence::Required, "NodePubKey"}}};
    return record<PubkeyLookup>(v, "PubkeyLookup", fields, {},
                                [](PubkeyLookup& o, std::size_t, const JsonValue& x) {
                                    return read_into(o.node_pub_key, x);
                                });
}

Result<MessageDestination, JsonError> JsonRead<MessageDestination>::read(const JsonValue& v) {
    static constexpr std::array<std::string_view, 2> names{"ip", "pk"};
    MessageDestination out;
    auto r = read_newtype_variant(v, names, [&](std::size_t i, const JsonValue& x) {
        out.kind = i == 0 ? MessageDestination::Kind::Ip : MessageDestination::Kind::Pk;
        return read_into(out.value, x);
    });
    if (!r) {
        return unexpected<JsonError>(std::move(r.error()));
    }
    return out;
}

Result<PushMessageReceipt, JsonError> JsonRead<PushMessageReceipt>::read(const JsonValue& v) {
    static constexpr std::array<FieldSpec, 1> fields{{{"id"}}};
    return record<PushMessageReceipt>(
        v, "PushMessageReceipt", fields, {},
        [](PushMessageReceipt& o, std::size_t, const JsonValue& x) { return read_into(o.id, x); });
}

Result<IncomingMessage, JsonError> JsonRead<IncomingMessage>::read(const JsonValue& v) {
    static constexpr std::array<FieldSpec, 7> fields{{{"id"},
                                                      {"srcIp"},
                                                      {"srcPk"},
                                                      {"dstIp"},
                                                      {"dstPk"},
                                                      {"topic", Presence::Default},
                                                      {"payload"}}};
    return record<IncomingMessage>(v, "IncomingMessage", fields, {},
                                   [](IncomingMessage& o, std::size_t i, const JsonValue& x) {
                                       std::string* slots[] = {&o.id,     &o.src_ip, &o.src_pk,
                                                               &o.dst_ip, &o.dst_pk, &o.topic,
                                                               &o.payload};
                                       return read_into(*slots[i], x);
                                   });
}

Result<MessageStatus, JsonError> JsonRead<MessageStatus>::read(const JsonValue& v) {
    if (!v.is_object()) {
        return unexpected<JsonError>(v.invalid_type("struct MessageStatus"));
    }
    return MessageStatus{v.to_json()};
}

Result<DefaultAction, JsonError> JsonRead<DefaultAction>::read(const JsonValue& v) {
    static constexpr std::array<FieldSpec, 1> fields{{{"accept"}}};
    return record<DefaultAction>(
        v, "DefaultAction", fields, {},
        [](DefaultAction& o, std::size_t, const JsonValue& x) { return read_into(o.accept, x); });
}

}  // namespace ravelnet::api
