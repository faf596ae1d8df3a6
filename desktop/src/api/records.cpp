#include "ravelnet/desktop/records.hpp"

#include <array>
#include <limits>

#include "api/record_fields.hpp"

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

void to_json(Json& j, const PeerEndpoint& v) {
    write_fields<PeerEndpoint>(j, v, {"proto", "socketAddr"}, &PeerEndpoint::proto,
                               &PeerEndpoint::socket_addr);
}

void to_json(Json& j, const PeerInfo& v) {
    write_fields<PeerInfo>(j, v, {"endpoint", "type", "connectionState", "txBytes", "rxBytes"},
                           &PeerInfo::endpoint, &PeerInfo::type, &PeerInfo::connection_state,
                           &PeerInfo::tx_bytes, &PeerInfo::rx_bytes);
}

void to_json(Json& j, const AggregatedStats& v) {
    using S = AggregatedStats;
    write_fields<S>(
        j, v, {"peersTotal", "peersAlive", "peersConnecting", "peersDead", "txBytes", "rxBytes"},
        &S::peers_total, &S::peers_alive, &S::peers_connecting, &S::peers_dead, &S::tx_bytes,
        &S::rx_bytes);
}

void to_json(Json& j, const RoutesSnapshot& v) {
    write_fields<RoutesSnapshot>(j, v, {"selected", "fallback", "queried"},
                                 &RoutesSnapshot::selected, &RoutesSnapshot::fallback,
                                 &RoutesSnapshot::queried);
}

void to_json(Json& j, const MessageDestination& v) {
    j = Json::object();
    j[v.kind == MessageDestination::Kind::Ip ? "ip" : "pk"] = v.value;
}

void to_json(Json& j, const PushMessageBody& v) {
    write_fields<PushMessageBody>(j, v, {"dst", "topic", "payload"}, &PushMessageBody::dst,
                                  &PushMessageBody::topic, &PushMessageBody::payload);
}

void to_json(Json& j, const IncomingMessage& v) {
    using M = IncomingMessage;
    write_fields<M>(j, v, {"id", "srcIp", "srcPk", "dstIp", "dstPk", "topic", "payload"}, &M::id,
                    &M::src_ip, &M::src_pk, &M::dst_ip, &M::dst_pk, &M::topic, &M::payload);
}

void to_json(Json& j, const MessageStatus& v) {
    j = v.value;
}

void to_json(Json& j, const ForwardBody& v) {
    write_fields<ForwardBody>(j, v, {"socket_path"}, &ForwardBody::socket_path);
}

}  // namespace ravelnet::desktop

namespace ravelnet::api {

namespace {

// The text of a key the API's writer gives `wire`: the page is given the daemon's texts as the
// daemon writes them.
std::string written_text(const OrderedJson& wire, const char* key) {
    const auto it = wire.find(key);
    return it == wire.end() ? std::string() : it->get<std::string>();
}

}  // namespace

// Read as the API's PeerStats, every field checked; the page's view keeps five of them.
Result<desktop::PeerInfo, JsonError> JsonRead<desktop::PeerInfo>::read(const JsonValue& v) {
    auto peer = JsonRead<PeerStatsWire>::read(v);
    if (!peer) {
        return unexpected<JsonError>(std::move(peer.error()));
    }
    const OrderedJson endpoint = peer->endpoint;
    return desktop::PeerInfo{
        {written_text(endpoint, "proto"), written_text(endpoint, "socketAddr")},
        std::move(peer->type),
        std::move(peer->connection_state),
        peer->tx_bytes,
        peer->rx_bytes,
    };
}

Result<desktop::MessageDestination, JsonError> JsonRead<desktop::MessageDestination>::read(
    const JsonValue& v) {
    static constexpr std::array<std::string_view, 2> names{"ip", "pk"};
    desktop::MessageDestination out;
    auto r = read_newtype_variant(v, names, [&](std::size_t i, const JsonValue& x) {
        out.kind =
            i == 0 ? desktop::MessageDestination::Kind::Ip : desktop::MessageDestination::Kind::Pk;
        return read_into(out.value, x);
    });
    if (!r) {
        return unexpected<JsonError>(std::move(r.error()));
    }
    return out;
}

// Read as the API's MessageReceiveInfo, every field checked; the page is given the texts.
Result<desktop::IncomingMessage, JsonError> JsonRead<desktop::IncomingMessage>::read(
    const JsonValue& v) {
    auto message = JsonRead<MessageReceiveInfo>::read(v);
    if (!message) {
        return unexpected<JsonError>(std::move(message.error()));
    }
    const OrderedJson wire = *message;
    return desktop::IncomingMessage{
        written_text(wire, "id"),      written_text(wire, "srcIp"), written_text(wire, "srcPk"),
        written_text(wire, "dstIp"),   written_text(wire, "dstPk"), written_text(wire, "topic"),
        written_text(wire, "payload"),
    };
}

Result<desktop::MessageStatus, JsonError> JsonRead<desktop::MessageStatus>::read(
    const JsonValue& v) {
    if (!v.is_object()) {
        return unexpected<JsonError>(v.invalid_type("struct MessageStatus"));
    }
    return desktop::MessageStatus{v.to_json()};
}

}  // namespace ravelnet::api
