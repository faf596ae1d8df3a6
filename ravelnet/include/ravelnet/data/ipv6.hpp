#pragma once
// A small IPv6 and ICMPv6 builder and parser: what the node needs to answer undeliverable
// packets (RFC 4443) and to rebuild errors that arrive out of band.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "ravelnet/result.hpp"

namespace ravelnet::ipv6 {

using Address = boost::asio::ip::address_v6;

inline constexpr std::size_t kHeaderSize = 40;
inline constexpr std::size_t kIcmpHeaderSize = 8;
inline constexpr std::uint8_t kNextHeaderIcmpv6 = 58;
// An ICMPv6 error quotes at most this much, so that the error fits the IPv6 minimum MTU.
inline constexpr std::size_t kMaxQuote = 1232;

struct Icmpv6Type {
    std::uint8_t type;
    std::uint8_t code;
    friend bool operator==(Icmpv6Type, Icmpv6Type) = default;
};

inline constexpr Icmpv6Type kNoRoute{1, 0};
inline constexpr Icmpv6Type kAddressUnreachable{1, 3};
inline constexpr Icmpv6Type kSourcePolicyFailed{1, 5};
inline constexpr Icmpv6Type kHopLimitExceeded{3, 0};

struct Header {
    std::uint8_t traffic_class = 0;
    std::uint32_t flow_label = 0;
    std::uint16_t payload_length = 0;
    std::uint8_t next_header = 0;
    std::uint8_t hop_limit = 0;
    Address source;
    Address destination;
};

struct IcmpHeader {
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    std::uint16_t checksum = 0;
    std::array<std::uint8_t, 4> rest{};
};

// Parses the fixed IPv6 header at the start of `bytes`.
Result<Header, Error> parse_header(std::span<const std::uint8_t> bytes);
// Parses the 8-byte ICMPv6 header at the start of `bytes`.
Result<IcmpHeader, Error> parse_icmp_header(std::span<const std::uint8_t> bytes);

// Size of an ICMPv6 packet (IPv6 header, ICMPv6 header, body).
constexpr std::size_t icmp_packet_size(std::size_t body) {
    return kHeaderSize + kIcmpHeaderSize + body;
}

// Writes a complete IPv6 packet carrying an ICMPv6 message into `out` (which must hold
// icmp_packet_size(body.size()) bytes; `body` may lie inside `out`), computing the checksum
// over the pseudo-header. Fails when the body does not fit a 16-bit payload length or `out`
// is too small.
Result<std::size_t, Error> write_icmp_packet(std::span<std::uint8_t> out, const Address& source,
                                             const Address& destination, std::uint8_t hop_limit,
                                             Icmpv6Type type, std::array<std::uint8_t, 4> rest,
                                             std::span<const std::uint8_t> body);

// The same into a new vector.
Result<std::vector<std::uint8_t>, Error> build_icmp_packet(const Address& source,
                                                           const Address& destination,
                                                           std::uint8_t hop_limit, Icmpv6Type type,
                                                           std::span<const std::uint8_t> body,
                                                           std::array<std::uint8_t, 4> rest = {});

// The one's-complement sum of `bytes` read as big-endian 16-bit words (an odd last byte is
// padded with zero), added to `initial` and folded to 16 bits; not complemented.
std::uint16_t ones_complement_sum(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0);

// The folded sum of the pseudo-header that upper-layer checksums cover: source, destination,
// upper-layer length and next header (RFC 8200 section 8.1); not complemented.
std::uint16_t pseudo_header_sum(std::span<const std::uint8_t, 16> source,
                                std::span<const std::uint8_t, 16> destination, std::uint32_t length,
                                std::uint8_t next_header);

// The ICMPv6 checksum over the pseudo-header and the ICMPv6 message (checksum field as given).
std::uint16_t icmp_checksum(const Address& source, const Address& destination,
                            std::span<const std::uint8_t> icmp_message);

}  // namespace ravelnet::ipv6
