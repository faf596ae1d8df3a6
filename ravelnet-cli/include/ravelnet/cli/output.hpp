#pragma once
// What the client subcommands print: byte counts, durations, base64, received messages and the
// output of `inspect`.
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet::cli {

// "1.50 KiB": the largest binary unit not above the count, two decimals (ties to even).
std::string format_bytes(std::uint64_t bytes);
// "1d 1h 1m 1s", "1h 0m 0s", "1m 1s", "59s".
std::string format_seconds(std::uint64_t seconds);
// RFC 4648, standard alphabet, with padding.
std::string encode_base64(std::span<const std::uint8_t> bytes);

// The printable form of a topic or body: text when the bytes are UTF-8, else the bytes.
struct Payload {
    std::variant<std::string, std::vector<std::uint8_t>> value;

    static Payload from_bytes(std::vector<std::uint8_t> bytes);
    friend bool operator==(const Payload&, const Payload&) = default;
};

// null, the text as a JSON string, or the base64 of the bytes as a JSON string.
nlohmann::ordered_json serialize_payload(const std::optional<Payload>& payload);

// One received message as printed.
struct CliMessage {
    std::string id;
    std::string src_ip;
    std::string src_pk;
    std::string dst_ip;
    std::string dst_pk;
    std::optional<Payload> topic;    // key left out when absent
    std::optional<Payload> payload;  // key left out when absent

    nlohmann::ordered_json to_json() const;
    // Compact JSON, no line break; fails only when the stream does.
    Result<void, Error> write(std::ostream& out) const;
};

// The key text the `inspect` subcommand accepts: an even number of hexadecimal digits (either
// case), at least 64; the first 64 give the key. Fails with "public key needs 64 hex digits
// (32 bytes), found <length>" or "public key: invalid character '<c>' at position <i>".
Result<PublicKey, Error> public_key_from_text(std::string_view text);

// Prints the key and its overlay address, as two lines or as indented JSON.
Result<void, Error> inspect(const PublicKey& key, bool json, std::ostream& out);

}  // namespace ravelnet::cli
