/*
 * Turns the admin wire records into JSON and back. The record writers start from an empty object
 * and assign keys in the order the text will show them. The record readers pair a static key table
 * with a callback that fills a local record by field index, so the table order is also the order
 * of the array form. The outcome and the local record then go through one helper that yields
 * either the record or the error. Metric stands apart as a bare string or number nested inside a
 * route.
 */
#include "ravelnet/api/admin.hpp"

namespace ravelnet::api {
namespace {

// Callers hand over the record even when reading failed; it is then dropped, so a half-filled
// record never leaves a reader.
template <class T>
Result<T, JsonError> done(Result<void, JsonError> r, T value) {
    if (!r) {
        return unexpected<JsonError>(std::move(r.error()));
    }
    return value;
}

// Stores the table's own spelling, so the plain string and the one-key object with null give the
// same text. The index comes from a search of this same table and is therefore in range. On an
// error `out` keeps its old value.
template <class T>
Result<void, JsonError> read_name(std::string& out, const JsonValue& v, const T& names) {
    auto i = read_unit_variant(v, names);
    if (!i) {
        return unexpected<JsonError>(std::move(i.error()));
    }
    out = std::string(names[*i]);
    return {};
}

// Subnet and expiration: QueriedSubnet and NoRouteSubnet share their shape.
template <class T>
Result<T, JsonError> read_expiring(const JsonValue& v, std::string_view name) {
    static constexpr FieldSpec fields[] = {{"subnet"}, {"expiration"}};
    T out;
    auto r = read_record(v, name, fields, [&](std::size_t i, const JsonValue& f) {
        // Both members must have the same type: only then is the conditional an lvalue that
        // read_into can bind to and fill.
        return read_into(i == 0 ? out.subnet : out.expiration, f);
    });
    return done(std::move(r), std::move(out));
}

}  // namespace

// A finite 256 gives "256"; no value gives the same word the JSON form uses.
std::string Metric::to_string() const {
    return value_ ? std::to_string(*value_) : "infinite";
}

void to_json(OrderedJson& j, const Info& v) {
    j = OrderedJson::object();
    j["nodeSubnet"] = v.node_subnet;
    j["nodePubkey"] = v.node_pubkey;
}

void to_json(OrderedJson& j, const PubKey& v) {
    j = OrderedJson::object();
    // The capital N is part of the key and differs from "nodePubkey" in Info.
    j["NodePubKey"] = v.node_pub_key;
}

void to_json(OrderedJson& j, const AddPeer& v) {
    j = OrderedJson::object();
    j["endpoint"] = v.endpoint;
}

// The JSON type depends on the value: 10 is written as a number, an infinite metric as a string.
void to_json(OrderedJson& j, const Metric& v) {
    if (v.is_infinite()) {
        j = "infinite";
    } else {
        j = v.value();
    }
}

void to_json(OrderedJson& j, const Route& v) {
    j = OrderedJson::object();
    j["subnet"] = v.subnet;
    j["nextHop"] = v.next_hop;
    // Goes through the Metric writer above, so this key may hold a number or a string.
    j["metric"] = v.metric;
    j["seqno"] = v.seqno;
}

void to_json(OrderedJson& j, const QueriedSubnet& v) {
    j = OrderedJson::object();
    j["subnet"] = v.subnet;
    j["expiration"] = v.expiration;
}

void to_json(OrderedJson& j, const NoRouteSubnet& v) {
    j = OrderedJson::object();
    j["subnet"] = v.subnet;
    j["expiration"] = v.expiration;
}

void to_json(OrderedJson& j, const PeerStatsWire& v) {
    j = OrderedJson::object();
    j["endpoint"] = v.endpoint;
    j["type"] = v.type;
    j["connectionState"] = v.connection_state;
    j["txBytes"] = v.tx_bytes;
    j["rxBytes"] = v.rx_bytes;
    j["discovered"] = v.discovered;
    // The key is written even without a value, as null. Both arms are wrapped because a
    // conditional needs one common type.
    j["lastConnected"] = v.last_connected ? OrderedJson(*v.last_connected) : OrderedJson(nullptr);
}

Result<Info, JsonError> JsonRead<Info>::read(const JsonValue& v) {
    static constexpr FieldSpec fields[] = {{"nodeSubnet"}, {"nodePubkey"}};
    Info out;
    auto r = read_record(v, "Info", fields, [&](std::size_t i, const JsonValue& f) {
        return i == 0 ? read_into(out.node_subnet, f) : read_into(out.node_pubkey, f);
    });
    return done(std::move(r), std::move(out));
}

Result<PubKey, JsonError> JsonRead<PubKey>::read(const JsonValue& v) {
    static constexpr FieldSpec fields[] = {{"NodePubKey"}};
    PubKey out;
    auto r = read_record(v, "PubKey", fields, [&](std::size_t, const JsonValue& f) {
        return read_into(out.node_pub_key, f);
    });
    return done(std::move(r), std::move(out));
}

Result<AddPeer, JsonError> JsonRead<AddPeer>::read(const JsonValue& v) {
    static constexpr FieldSpec fields[] = {{"endpoint"}};
    AddPeer out;
    auto r = read_record(v, "AddPeer", fields, [&](std::size_t, const JsonValue& f) {
        return read_into(out.endpoint, f);
    });
    return done(std::move(r), std::move(out));
}

// Takes the exact, case-sensitive word or an unsigned integer; negative numbers, floats such as
// 1.0 and null end in the type error.
Result<Metric, JsonError> JsonRead<Metric>::read(const JsonValue& v) {
    if (v.is_string()) {
        if (v.as_string() == "infinite") {
            return Metric::infinite();
        }
        return unexpected<JsonError>(v.invalid_value("expected 'infinite'"));
    }
    if (v.kind() == JsonKind::Unsigned) {
        // The range is checked before the narrowing cast, which would turn 65536 into 0; 65535
        // still passes.
        if (v.as_unsigned() > 0xFFFF) {
            return unexpected<JsonError>(
                v.invalid_value("expected a non-negative integer within the range of u16"));
        }
        return Metric::finite(static_cast<std::uint16_t>(v.as_unsigned()));
    }
    return unexpected<JsonError>(v.invalid_type("a string or a u16"));
}

Result<Route, JsonError> JsonRead<Route>::read(const JsonValue& v) {
    static constexpr FieldSpec fields[] = {{"subnet"}, {"nextHop"}, {"metric"}, {"seqno"}};
    Route out;
    auto r = read_record(v, "Route", fields,
                         [&](std::size_t i, const JsonValue& f) -> Result<void, JsonError> {
                             switch (i) {
                                 case 0:
                                     return read_into(out.subnet, f);
                                 case 1:
                                     return read_into(out.next_hop, f);
                                 case 2:
                                     return read_into(out.metric, f);
                                 // Index 3. A field added to the table needs its own case, or its
                                 // value would land in seqno.
                                 default:
                                     return read_into(out.seqno, f);
                             }
                         });
    return done(std::move(r), std::move(out));
}

Result<QueriedSubnet, JsonError> JsonRead<QueriedSubnet>::read(const JsonValue& v) {
    // The two records differ here only in type and in the name that error texts show.
    return read_expiring<QueriedSubnet>(v, "QueriedSubnet");
}

Result<NoRouteSubnet, JsonError> JsonRead<NoRouteSubnet>::read(const JsonValue& v) {
    return read_expiring<NoRouteSubnet>(v, "NoRouteSubnet");
}

Result<PeerStatsWire, JsonError> JsonRead<PeerStatsWire>::read(const JsonValue& v) {
    // lastConnected may be missing from an object, but the array form needs all seven values.
    static constexpr FieldSpec fields[] = {
        {"endpoint"},
        {"type"},
        {"connectionState"},
        {"txBytes"},
        {"rxBytes"},
        {"discovered"},
        {"lastConnected", Presence::OptionalInObject},
    };
    PeerStatsWire out;
    // Error texts name the record "PeerStats", without the suffix of the C++ type.
    auto r = read_record(
        v, "PeerStats", fields, [&](std::size_t i, const JsonValue& f) -> Result<void, JsonError> {
            switch (i) {
                case 0:
                    return read_into(out.endpoint, f);
                case 1:
                    // Kept as text but checked against the known names, so an unknown one fails
                    // here.
                    return read_name(out.type, f, kPeerTypeNames);
                case 2:
                    return read_name(out.connection_state, f, kConnectionStateNames);
                case 3:
                    return read_into(out.tx_bytes, f);
                case 4:
                    return read_into(out.rx_bytes, f);
                case 5:
                    return read_into(out.discovered, f);
                default:
                    return read_into(out.last_connected, f);
            }
        });
    return done(std::move(r), std::move(out));
}

}  // namespace ravelnet::api
