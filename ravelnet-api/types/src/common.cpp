/*
 * Writes keys, message ids, protocols, endpoints and IP addresses as JSON and reads them back with
 * checks, and repairs byte strings that are not UTF-8. The readers test the JSON type first and
 * the content second, so a wrong type and a bad value give different messages. An endpoint is a
 * record whose protocol goes through the protocol's own reader and writer.
 */
#include "ravelnet/api/common.hpp"

#include "ravelnet/text.hpp"

namespace ravelnet {

void to_json(api::OrderedJson& j, const PublicKey& key) {
    j = key.to_string();
}

void to_json(api::OrderedJson& j, const MessageId& id) {
    j = id.as_hex();
}

void to_json(api::OrderedJson& j, Protocol proto) {
    j = std::string(lower_name(proto));
}

void to_json(api::OrderedJson& j, const Endpoint& endpoint) {
    j = api::OrderedJson::object();
    j["proto"] = endpoint.proto();
    j["socketAddr"] = endpoint.address().to_string();
}

}  // namespace ravelnet

namespace ravelnet::api {
namespace {

// The order must match the enumerators of Protocol, because the reader casts the index found here
// straight to the enum.
constexpr std::string_view kProtocols[] = {"tcp", "tls", "quic"};

}  // namespace

Result<PublicKey, JsonError> JsonRead<PublicKey>::read(const JsonValue& v) {
    if (!v.is_string()) {
        return unexpected<JsonError>(v.invalid_type(kPublicKeyExpecting));
    }
    const std::string& s = v.as_string();
    // With the length fixed here, s[2 * i + 1] in the loop below stays in range.
    if (s.size() != PublicKey::kSize * 2) {
        return unexpected<JsonError>(v.custom("Public key is 64 characters long"));
    }
    PublicKey::Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int hi = hex_digit_value(s[2 * i]), lo = hex_digit_value(s[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return unexpected<JsonError>(v.custom("PublicKey is not valid hex"));
        }
        // The first digit is the high half: "a3" gives hi = 10 and lo = 3, so 10 * 16 + 3 = 163.
        bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return PublicKey(bytes);
}

Result<MessageId, JsonError> JsonRead<MessageId>::read(const JsonValue& v) {
    if (!v.is_string()) {
        return unexpected<JsonError>(v.invalid_type(kMessageIdExpected));
    }
    auto id = MessageId::from_hex(v.as_string());
    if (!id) {
        return unexpected<JsonError>(v.custom(id.error().message));
    }
    return *id;
}

Result<Protocol, JsonError> JsonRead<Protocol>::read(const JsonValue& v) {
    auto i = read_unit_variant(v, kProtocols);
    if (!i) {
        return unexpected<JsonError>(std::move(i.error()));
    }
    return static_cast<Protocol>(*i);
}

Result<Endpoint, JsonError> JsonRead<Endpoint>::read(const JsonValue& v) {
    static constexpr FieldSpec fields[] = {{"proto"}, {"socketAddr"}};
    Protocol proto = Protocol::Tcp;
    SocketAddr address;
    // The callback gets the position in fields, so 0 is the protocol and 1 the address. An array
    // such as ["tcp", address] is accepted too, in that same order.
    auto r = read_record(v, "Endpoint", fields,
                         [&](std::size_t i, const JsonValue& f) -> Result<void, JsonError> {
                             if (i == 0) {
                                 return read_into(proto, f);
                             }
                             if (!f.is_string()) {
                                 return unexpected<JsonError>(f.invalid_type("socket address"));
                             }
                             auto a = SocketAddr::parse(f.as_string());
                             if (!a) {
                                 return unexpected<JsonError>(f.custom(a.error().to_string()));
                             }
                             address = *a;
                             return {};
                         });
    if (!r) {
        return unexpected<JsonError>(std::move(r.error()));
    }
    return Endpoint(proto, address);
}

OrderedJson ip_json(const boost::asio::ip::address& ip) {
    return format_ip(ip);
}

std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // A length of 0 marks a byte that cannot start a sequence. The second byte's range is
        // narrowed after E0 and F0 to refuse overlong forms, after ED to refuse surrogates, and
        // after F4 to stay within U+10FFFF.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        }
        // k ends just past the longest valid prefix and is at least i + 1, so the loop always
        // advances. For E2 82 41 it stops at the 41: the two bytes become one replacement
        // character and the "A" is kept.
        std::size_t k = i + 1;
        if (len != 0 && k < n && s[k] >= lo && s[k] <= hi) {
            ++k;
            while (k < i + len && k < n && s[k] >= 0x80 && s[k] <= 0xBF) {
                ++k;
            }
        }
        if (len != 0 && k == i + len) {
            out.append(in.substr(i, len));
        } else {
            out += kReplacement;
        }
        i = k;
    }
    return out;
}

}  // namespace ravelnet::api
