#include "ravelnet/api/message.hpp"

#include "ravelnet/api/binary.hpp"

namespace ravelnet::api {
namespace {

constexpr std::string_view kDestinationForms[] = {"ip", "pk"};
constexpr std::string_view kProgressStates[] = {"pending", "sending", "received", "read",
                                                "aborted"};
constexpr std::size_t kSendingIndex = 1;

template <class T>
Result<T, JsonError> done(Result<void, JsonError> r, T value) {
    if (!r) {
        return unexpected<JsonError>(std::move(r.error()));
    }
    return value;
}

Result<void, JsonError> read_bytes(std::vector<std::uint8_t>& out, const JsonValue& v) {
    auto r = binary::deserialize(v);
    if (!r) {
        return unexpected<JsonError>(std::move(r.error()));
    }
    out = std::move(*r);
    return {};
}

Result<void, JsonError> read_optional_bytes(std::optional<std::vector<std::uint8_t>>& out,
                                            const JsonValue& v) {
    auto r = optional_binary::deserialize(v);
    if (!r) {
        return unexpected<JsonError>(std::move(r.error()));
    }
    out = std::move(*r);
    return {};
}

}  // namespace

void to_json(OrderedJson& j, const MessageDestination& v) {
    j = OrderedJson::object();
    if (const auto* ip = std::get_if<boost::asio::ip::address>(&v.value)) {
        j["ip"] = ip_json(*ip);
    } else {
        j["pk"] = std::get<PublicKey>(v.value);
    }
}

void to_json(OrderedJson& j, const TransmissionProgressWire& v) {
    using State = TransmissionProgressWire::State;
    if (v.state != State::Sending) {
        j = std::string(kProgressStates[static_cast<std::size_t>(v.state)]);
        return;
    }
    OrderedJson counts = OrderedJson::object();
    counts["pending"] = v.pending;
    counts["sent"] = v.sent;
    counts["acked"] = v.acked;
    j = OrderedJson::object();
    j["sending"] = std::move(counts);
}

void to_json(OrderedJson& j, const MessageInfoWire& v) {
    j = OrderedJson::object();
    j["dst"] = ip_json(v.dst);
    j["state"] = v.state;
    j["created"] = v.created;
    j["deadline"] = v.deadline;
    j["msgLen"] = v.msg_len;
}

void to_json(OrderedJson& j, const MessageSendInfo& v) {
    j = OrderedJson::object();
    j["dst"] = v.dst;
    if (v.topic) {
        j["topic"] = optional_binary::serialize(v.topic);
    }
    j["payload"] = binary::serialize(v.payload);
}

void to_json(OrderedJson& j, const MessageReceiveInfo& v) {
    j = OrderedJson::object();
    j["id"] = v.id;
    j["srcIp"] = ip_json(v.src_ip);
    j["srcPk"] = v.src_pk;
    j["dstIp"] = ip_json(v.dst_ip);
    j["dstPk"] = v.dst_pk;
    if (v.topic) {
        j["topic"] = optional_binary::serialize(v.topic);
    }
    j["payload"] = binary::serialize(v.payload);
}

void to_json(OrderedJson& j, const MessageIdReply& v) {
    j = OrderedJson::object();
    j["id"] = v.id;
}

OrderedJson push_message_response_json(const PushMessageResponse& v) {
    return std::visit([](const auto& form) { return OrderedJson(form); }, v);
}

Result<MessageDestination, JsonError> JsonRead<MessageDestination>::read(const JsonValue& v) {
    MessageDestination out;
    auto r = read_newtype_variant(
        v, kDestinationForms, [&](std::size_t i, const JsonValue& f) -> Result<void, JsonError> {
            if (i == 0) {
                auto ip = JsonRead<boost::asio::ip::address>::read(f);
                if (!ip) {
                    return unexpected<JsonError>(std::move(ip.error()));
                }
                out.value = *ip;
                return {};
            }
            auto pk = JsonRead<PublicKey>::read(f);
            if (!pk) {
                return unexpected<JsonError>(std::move(pk.error()));
            }
            out.value = *pk;
            return {};
        });
    if (!r) {
        return unexpected<JsonError>(std::move(r.error()));
    }
    return out;
}

Result<TransmissionProgressWire, JsonError> JsonRead<TransmissionProgressWire>::read(
    const JsonValue& v) {
    using State = TransmissionProgressWire::State;
    TransmissionProgressWire out;
    if (v.is_string()) {
        auto i = read_unit_variant(v, kProgressStates);
        if (!i) {
            return unexpected<JsonError>(std::move(i.error()));
        }
        if (*i == kSendingIndex) {
            return unexpected<JsonError>(
                v.custom("invalid type: unit variant, expected struct variant"));
        }
        out.state = static_cast<State>(*i);
        return out;
    }
    // The object form: {"sending": {...}}, or a unit state with the value null.
    auto i = read_newtype_variant(
        v, kProgressStates, [&](std::size_t k, const JsonValue& f) -> Result<void, JsonError> {
            if (k != kSendingIndex) {
                if (!f.is_null()) {
                    return unexpected<JsonError>(f.invalid_type("unit"));
                }
                return {};
            }
            static constexpr FieldSpec fields[] = {{"pending"}, {"sent"}, {"acked"}};
            return read_record_as(
                f, "struct variant TransmissionProgress::Sending", fields,
                [&](std::size_t n, const JsonValue& c) {
                    return read_into(n == 0 ? out.pending : n == 1 ? out.sent : out.acked, c);
                });
        });
    if (!i) {
        return unexpected<JsonError>(std::move(i.error()));
    }
    out.state = static_cast<State>(*i);
    return out;
}

Result<MessageInfoWire, JsonError> JsonRead<MessageInfoWire>::read(const JsonValue& v) {
    static constexpr FieldSpec fields[] = {
        {"dst"}, {"state"}, {"created"}, {"deadline"}, {"msgLen"}};
    MessageInfoWire out;
    auto r = read_record(v, "MessageInfo", fields,
                         [&](std::size_t i, const JsonValue& f) -> Result<void, JsonError> {
                             switch (i) {
                                 case 0:
                                     return read_into(out.dst, f);
                                 case 1:
                                     return read_into(out.state, f);
                                 case 2:
                                     return read_into(out.created, f);
                                 case 3:
                                     return read_into(out.deadline, f);
                                 default:
                                     return read_into(out.msg_len, f);
                             }
                         });
    return done(std::move(r), std::move(out));
}

Result<MessageSendInfo, JsonError> JsonRead<MessageSendInfo>::read(const JsonValue& v) {
    static constexpr FieldSpec fields[] = {{"dst"}, {"topic", Presence::Default}, {"payload"}};
    MessageSendInfo out;
    auto r = read_record(v, "MessageSendInfo", fields,
                         [&](std::size_t i, const JsonValue& f) -> Result<void, JsonError> {
                             switch (i) {
                                 case 0:
                                     return read_into(out.dst, f);
                                 case 1:
                                     return read_optional_bytes(out.topic, f);
                                 default:
                                     return read_bytes(out.payload, f);
                             }
                         });
    return done(std::move(r), std::move(out));
}

Result<MessageReceiveInfo, JsonError> JsonRead<MessageReceiveInfo>::read(const JsonValue& v) {
    static constexpr FieldSpec fields[] = {{"id"},     {"srcIp"}, {"srcPk"},
                                           {"dstIp"},  {"dstPk"}, {"topic", Presence::Default},
                                           {"payload"}};
    MessageReceiveInfo out;
    auto r = read_record(v, "MessageReceiveInfo", fields,
                         [&](std::size_t i, const JsonValue& f) -> Result<void, JsonError> {
                             switch (i) {
                                 case 0:
                                     return read_into(out.id, f);
                                 case 1:
                                     return read_into(out.src_ip, f);
                                 case 2:
                                     return read_into(out.src_pk, f);
                                 case 3:
                                     return read_into(out.dst_ip, f);
                                 case 4:
                                     return read_into(out.dst_pk, f);
                                 case 5:
                                     return read_optional_bytes(out.topic, f);
                                 default:
                                     return read_bytes(out.payload, f);
                             }
                         });
    return done(std::move(r), std::move(out));
}

Result<MessageIdReply, JsonError> JsonRead<MessageIdReply>::read(const JsonValue& v) {
    static constexpr FieldSpec fields[] = {{"id"}};
    MessageIdReply out;
    auto r = read_record(v, "MessageIdReply", fields,
                         [&](std::size_t, const JsonValue& f) { return read_into(out.id, f); });
    return done(std::move(r), std::move(out));
}

Result<PushMessageResponse, JsonError> JsonRead<PushMessageResponse>::read(const JsonValue& v) {
    if (auto reply = JsonRead<MessageReceiveInfo>::read(v)) {
        return PushMessageResponse(std::move(*reply));
    }
    if (auto id = JsonRead<MessageIdReply>::read(v)) {
        return PushMessageResponse(std::move(*id));
    }
    return unexpected<JsonError>(
        v.custom("data did not match any variant of untagged enum PushMessageResponse"));
}

}  // namespace ravelnet::api
