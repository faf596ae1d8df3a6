#pragma once
// JSON forms of the core types that the wire records carry: public keys and endpoints.
#include "ravelnet/api/json.hpp"
#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/endpoint.hpp"
#include "ravelnet/message/packet.hpp"

namespace ravelnet {

// 64 lower-case hexadecimal digits.
void to_json(api::OrderedJson& j, const PublicKey& key);
// 16 lower-case hexadecimal digits.
void to_json(api::OrderedJson& j, const MessageId& id);
// {"proto": "tcp" | "tls" | "quic", "socketAddr": "192.0.2.7:9651"}
void to_json(api::OrderedJson& j, const Endpoint& endpoint);
void to_json(api::OrderedJson& j, Protocol proto);

}  // namespace ravelnet

namespace ravelnet::api {

// A string of exactly 64 characters ("Public key is 64 characters long"), hexadecimal of
// either case ("PublicKey is not valid hex").
template <>
struct JsonRead<PublicKey> {
    static Result<PublicKey, JsonError> read(const JsonValue& v);
};

// A string of exactly 16 hexadecimal digits, with the id's own texts.
template <>
struct JsonRead<MessageId> {
    static Result<MessageId, JsonError> read(const JsonValue& v);
};

// "tcp", "tls", "quic" exactly (or the one-key object form with a null value).
template <>
struct JsonRead<Protocol> {
    static Result<Protocol, JsonError> read(const JsonValue& v);
};

// An object with "proto" and "socketAddr", or a two-element array in that order.
template <>
struct JsonRead<Endpoint> {
    static Result<Endpoint, JsonError> read(const JsonValue& v);
};

// An IP address in its standard text form (no scope).
OrderedJson ip_json(const boost::asio::ip::address& ip);

// String::from_utf8_lossy: each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ravelnet::api
