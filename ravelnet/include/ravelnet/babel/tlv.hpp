#pragma once
// The routing protocol's TLVs, one per control packet. Layouts follow RFC 8966 section 4.6
// with changes of our own: a 40-byte router id inside Update and SeqNoRequest, a forward
// counter in front of RouteRequest, and no prefix compression.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "ravelnet/metric.hpp"
#include "ravelnet/result.hpp"
#include "ravelnet/router_id.hpp"
#include "ravelnet/sequence_number.hpp"
#include "ravelnet/subnet.hpp"

namespace ravelnet {

// Why a received control packet yielded no TLV. The packet is consumed either way and the link
// stays up.
enum class DropReason : std::uint8_t {
    kBadMagic,
    kBadVersion,
    kShortBody,  // the declared body cannot even hold the TLV type and length bytes
    kUnknownType,
    kUnknownAddressEncoding,
    kBadPrefixLength,
    kTruncated,  // the TLV's fields run past the declared body
    kZeroHopCount,
};

const char* to_string(DropReason reason) noexcept;

namespace tlv_type {
inline constexpr std::uint8_t kHello = 4;
inline constexpr std::uint8_t kIhu = 5;
inline constexpr std::uint8_t kUpdate = 8;
inline constexpr std::uint8_t kRouteRequest = 9;
inline constexpr std::uint8_t kSeqNoRequest = 10;
}  // namespace tlv_type

// Address encodings (RFC 8966 section 4.1.5); the encoder writes only 0, 1 and 2.
namespace address_encoding {
inline constexpr std::uint8_t kWildcard = 0;
inline constexpr std::uint8_t kIpv4 = 1;
inline constexpr std::uint8_t kIpv6 = 2;
inline constexpr std::uint8_t kLinkLocalIpv6 = 3;
}  // namespace address_encoding

struct Hello {
    static constexpr std::uint16_t kUnicastFlag = 0x8000;

    std::uint16_t flags = 0;
    SeqNo seqno;
    std::uint16_t interval = 0;  // centiseconds

    std::size_t wire_length() const noexcept { return 6; }
    void write_bytes(std::vector<std::uint8_t>& out) const;
    static Result<Hello, DropReason> from_bytes(std::span<const std::uint8_t> body);

    friend bool operator==(const Hello&, const Hello&) = default;
};

struct Ihu {
    std::uint16_t rx_cost = 0;
    std::uint16_t interval = 0;  // centiseconds
    std::optional<boost::asio::ip::address> address;

    std::size_t wire_length() const noexcept;
    void write_bytes(std::vector<std::uint8_t>& out) const;
    static Result<Ihu, DropReason> from_bytes(std::span<const std::uint8_t> body);

    friend bool operator==(const Ihu&, const Ihu&) = default;
};

struct Update {
    static constexpr std::uint8_t kFlagMask = 0xC0;

    Subnet subnet = default_subnet();
    std::uint16_t interval = 0;  // centiseconds
    SeqNo seqno;
    Metric metric;
    RouterId router_id;
    std::uint8_t flags = 0;

    std::size_t wire_length() const noexcept;
    void write_bytes(std::vector<std::uint8_t>& out) const;
    static Result<Update, DropReason> from_bytes(std::span<const std::uint8_t> body);

    friend bool operator==(const Update&, const Update&) = default;

    // ::/0, so that the structure can be filled field by field.
    static Subnet default_subnet();
};

struct RouteRequest {
    std::optional<Subnet> prefix;  // absent: a wildcard request for all routes
    std::uint8_t forward_count = 0;

    std::size_t wire_length() const noexcept;
    void write_bytes(std::vector<std::uint8_t>& out) const;
    static Result<RouteRequest, DropReason> from_bytes(std::span<const std::uint8_t> body);

    friend bool operator==(const RouteRequest&, const RouteRequest&) = default;
};

struct SeqNoRequest {
    Subnet prefix = Update::default_subnet();
    SeqNo seqno;
    std::uint8_t hop_count = 0;
    RouterId router_id;

    // Lowers hop_count by one; the caller forwards only requests with a hop count above 1.
    void decrement_hop_count() noexcept;

    std::size_t wire_length() const noexcept;
    void write_bytes(std::vector<std::uint8_t>& out) const;
    static Result<SeqNoRequest, DropReason> from_bytes(std::span<const std::uint8_t> body);

    friend bool operator==(const SeqNoRequest&, const SeqNoRequest&) = default;
};

using Tlv = std::variant<Hello, Ihu, Update, RouteRequest, SeqNoRequest>;

// The TLV type byte of the variant.
std::uint8_t tlv_type_of(const Tlv& tlv) noexcept;
// Length of the TLV body (without type and length bytes).
std::size_t tlv_length(const Tlv& tlv) noexcept;
// Appends the TLV body (without type and length bytes).
void write_bytes(const Tlv& tlv, std::vector<std::uint8_t>& out);

}  // namespace ravelnet
