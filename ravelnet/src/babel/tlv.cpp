/*
 * Converts the TLV structs to and from the field bytes that follow a TLV's type and length. The
 * decoders read through a ByteReader, check that the reads succeeded before using the values, and
 * report failure as a DropReason. Subnets pass through read_prefix and write_prefix, which carry
 * only the bytes the prefix length covers. Each wire_length must equal what the matching
 * write_bytes appends, because the frame encoder writes the lengths before the fields. The free
 * functions at the end dispatch on the Tlv variant.
 */
#include "ravelnet/babel/tlv.hpp"

#include <array>
#include <cstring>

#include "ravelnet/log.hpp"
#include "ravelnet/packet/byte_reader.hpp"

namespace ravelnet {
namespace {

namespace ae = address_encoding;
using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// Rounds up to whole bytes: /0 takes 0, /20 takes (20 + 7) / 8 = 3 and /64 takes 8.
constexpr std::size_t prefix_bytes(std::uint8_t prefix_len) noexcept {
    return (static_cast<std::size_t>(prefix_len) + 7) / 8;
}

// Bytes 0-7 of fe80::/64, the part a link-local encoding leaves out.
constexpr std::array<std::uint8_t, 8> kLinkLocalPrefix = {0xfe, 0x80, 0, 0, 0, 0, 0, 0};

// For lengths already checked against the address family (at most 32 or 128); a longer one fails
// the expectation instead of giving an error to the caller.
Subnet make_subnet(const address& addr, std::uint8_t prefix_len) {
    auto subnet = Subnet::create(addr, prefix_len);
    RAVELNET_EXPECT(subnet.has_value(), "Prefix length was checked against the family; qed");
    return *subnet;
}

// Reads the prefix for encodings 1 to 3 and, where a zero-length ::/0 is meant, 0.
Result<Subnet, DropReason> read_prefix(ByteReader& r, std::uint8_t encoding,
                                       std::uint8_t prefix_len) {
    switch (encoding) {
        case ae::kWildcard:
            // The wildcard carries no prefix bytes, so a non-zero length would promise bytes that
            // are not there.
            if (prefix_len != 0) {
                return unexpected(DropReason::kBadPrefixLength);
            }
            return make_subnet(address_v6(), 0);
        case ae::kIpv4: {
            // This check also bounds the copy below: /32 needs 4 bytes, all that an IPv4 address
            // holds, while /33 would need 5.
            if (prefix_len > 32) {
                return unexpected(DropReason::kBadPrefixLength);
            }
            auto bytes = r.bytes(prefix_bytes(prefix_len));
            if (!bytes) {
                return unexpected(DropReason::kTruncated);
            }
            // Starts at zero, so the bytes left off the wire become 0: for a /20 the bytes 10, 1,
            // 16 give 10.1.16.0. Bits past the prefix in the last byte sent are kept as received.
            address_v4::bytes_type full{};
            std::memcpy(full.data(), bytes->data(), bytes->size());
            return make_subnet(address_v4(full), prefix_len);
        }
        case ae::kIpv6: {
            // As for IPv4, the limit keeps the copy within the address, here 16 bytes.
            if (prefix_len > 128) {
                return unexpected(DropReason::kBadPrefixLength);
            }
            auto bytes = r.bytes(prefix_bytes(prefix_len));
            if (!bytes) {
                return unexpected(DropReason::kTruncated);
            }
            address_v6::bytes_type full{};
            std::memcpy(full.data(), bytes->data(), bytes->size());
            return make_subnet(address_v6(full), prefix_len);
        }
        case ae::kLinkLocalIpv6: {
            // Only /64 fits this encoding. The 8 bytes on the wire are the lower half of the
            // address, not the prefix, so they are host bits that the subnet keeps: seven zeros
            // and a 1 give fe80::1/64.
            if (prefix_len != 64) {
                return unexpected(DropReason::kBadPrefixLength);
            }
            auto bytes = r.bytes(8);
            if (!bytes) {
                return unexpected(DropReason::kTruncated);
            }
            address_v6::bytes_type full{};
            std::memcpy(full.data(), kLinkLocalPrefix.data(), 8);
            std::memcpy(full.data() + 8, bytes->data(), 8);
            return make_subnet(address_v6(full), prefix_len);
        }
        default:
            return unexpected(DropReason::kUnknownAddressEncoding);
    }
}

// Only two encodings are ever written for a subnet. A link-local one therefore goes out as plain
// IPv6, and ::/0 as IPv6 with length 0 and no prefix bytes.
std::uint8_t encoding_of(const Subnet& subnet) noexcept {
    return subnet.is_v6() ? ae::kIpv6 : ae::kIpv4;
}

// Bytes the prefix takes on the wire, for either family; the wire_length methods and write_prefix
// share it so that they agree.
std::size_t prefix_wire_length(const Subnet& subnet) noexcept {
    return prefix_bytes(subnet.prefix_len());
}

// The first P bytes of the address as stored.
void write_prefix(const Subnet& subnet, std::vector<std::uint8_t>& out) {
    std::size_t n = prefix_wire_length(subnet);
    if (subnet.is_v6()) {
        auto bytes = subnet.address().to_v6().to_bytes();
        append_bytes(out, std::span<const std::uint8_t>(bytes.data(), n));
    } else {
        auto bytes = subnet.address().to_v4().to_bytes();
        append_bytes(out, std::span<const std::uint8_t>(bytes.data(), n));
    }
}

// T cannot be deduced from the empty argument list, so callers name it.
template <class T>
Result<T, DropReason> truncated() {
    return unexpected(DropReason::kTruncated);
}

}  // namespace

const char* to_string(DropReason reason) noexcept {
    switch (reason) {
        case DropReason::kBadMagic:
            return "bad magic";
        case DropReason::kBadVersion:
            return "bad version";
        case DropReason::kShortBody:
            return "body too short for a TLV header";
        case DropReason::kUnknownType:
            return "unknown TLV type";
        case DropReason::kUnknownAddressEncoding:
            return "unknown address encoding";
        case DropReason::kBadPrefixLength:
            return "invalid prefix length";
        case DropReason::kTruncated:
            return "TLV runs past the packet";
        case DropReason::kZeroHopCount:
            return "hop count 0";
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new reason has no text.
    return "unknown";
}

// Hello

void Hello::write_bytes(std::vector<std::uint8_t>& out) const {
    append_u16(out, flags);
    append_u16(out, seqno.value());
    append_u16(out, interval);
}

Result<Hello, DropReason> Hello::from_bytes(std::span<const std::uint8_t> body) {
    ByteReader r(body);
    auto flags = r.u16();
    auto seqno = r.u16();
    auto interval = r.u16();
    // The three reads have the same width, so when an earlier one runs out of bytes the last one
    // does too, and testing it covers them all.
    if (!interval) {
        return truncated<Hello>();
    }
    // Flag bits other than kUnicastFlag are cleared, and bytes after the interval are ignored.
    return Hello{static_cast<std::uint16_t>(*flags & kUnicastFlag), SeqNo(*seqno), *interval};
}

// Ihu

std::size_t Ihu::wire_length() const noexcept {
    if (!address) {
        // Encoding, reserved byte, rx_cost and interval: 1 + 1 + 2 + 2. An address adds 16 bytes
        // (22) or 4 (10).
        return 6;
    }
    return address->is_v6() ? 22 : 10;
}

void Ihu::write_bytes(std::vector<std::uint8_t>& out) const {
    if (!address) {
        append_u8(out, ae::kWildcard);
    } else {
        append_u8(out, address->is_v6() ? ae::kIpv6 : ae::kIpv4);
    }
    append_u8(out, 0);
    append_u16(out, rx_cost);
    append_u16(out, interval);
    if (address && address->is_v6()) {
        auto bytes = address->to_v6().to_bytes();
        append_bytes(out, bytes);
    } else if (address) {
        auto bytes = address->to_v4().to_bytes();
        append_bytes(out, bytes);
    }
}

Result<Ihu, DropReason> Ihu::from_bytes(std::span<const std::uint8_t> body) {
    ByteReader r(body);
    auto encoding = r.u8();
    // The reserved byte has to be present, but its value is ignored.
    bool reserved = r.skip(1);
    auto rx_cost = r.u16();
    auto interval = r.u16();
    if (!encoding || !reserved || !rx_cost || !interval) {
        return truncated<Ihu>();
    }
    // The address stays empty for the wildcard; the other encodings fill it in below.
    Ihu ihu{*rx_cost, *interval, std::nullopt};
    switch (*encoding) {
        case ae::kWildcard:
            break;
        case ae::kIpv4: {
            auto bytes = r.array<4>();
            if (!bytes) {
                return truncated<Ihu>();
            }
            ihu.address = address_v4(*bytes);
            break;
        }
        case ae::kIpv6: {
            auto bytes = r.array<16>();
            if (!bytes) {
                return truncated<Ihu>();
            }
            ihu.address = address_v6(*bytes);
            break;
        }
        case ae::kLinkLocalIpv6: {
            auto bytes = r.bytes(8);
            if (!bytes) {
                return truncated<Ihu>();
            }
            // Rebuilt as a full IPv6 address, so the short form is not remembered: an Ihu that
            // arrived in 6 + 8 = 14 bytes is written again in 22.
            address_v6::bytes_type full{};
            std::memcpy(full.data(), kLinkLocalPrefix.data(), 8);
            std::memcpy(full.data() + 8, bytes->data(), 8);
            ihu.address = address_v6(full);
            break;
        }
        default:
            return unexpected(DropReason::kUnknownAddressEncoding);
    }
    return ihu;
}

// Update

Subnet Update::default_subnet() {
    return make_subnet(address_v6(), 0);
}

std::size_t Update::wire_length() const noexcept {
    // 10 bytes of fixed fields and 40 of router id, plus the prefix: 54 for a /32. The longest,
    // with an IPv6 /128, is 66 and so fits the one-byte TLV length.
    return 50 + prefix_wire_length(subnet);
}

void Update::write_bytes(std::vector<std::uint8_t>& out) const {
    append_u8(out, encoding_of(subnet));
    append_u8(out, flags);
    append_u8(out, subnet.prefix_len());
    append_u8(out, 0);  // omitted: we never compress prefixes
    append_u16(out, interval);
    append_u16(out, seqno.value());
    append_u16(out, metric.value());
    // The prefix comes before the router id here, while a SeqNoRequest has them the other way
    // round.
    write_prefix(subnet, out);
    append_bytes(out, router_id.as_bytes());
}

Result<Update, DropReason> Update::from_bytes(std::span<const std::uint8_t> body) {
    ByteReader r(body);
    auto encoding = r.u8();
    auto flags = r.u8();
    auto prefix_len = r.u8();
    bool omitted = r.skip(1);
    auto interval = r.u16();
    auto seqno = r.u16();
    auto metric = r.u16();
    if (!encoding || !flags || !prefix_len || !omitted || !interval || !seqno || !metric) {
        return truncated<Update>();
    }
    // Has to run before the router id is read: the prefix varies in length, and reading it moves
    // the reader to where the router id starts.
    auto subnet = read_prefix(r, *encoding, *prefix_len);
    if (!subnet) {
        return unexpected(subnet.error());
    }
    auto router_id = r.array<RouterId::kSize>();
    if (!router_id) {
        return truncated<Update>();
    }
    // Flag bits outside kFlagMask are dropped, so writing the decoded update again does not repeat
    // them.
    return Update{*subnet,
                  *interval,
                  SeqNo(*seqno),
                  Metric(*metric),
                  RouterId(*router_id),
                  static_cast<std::uint8_t>(*flags & kFlagMask)};
}

// RouteRequest

std::size_t RouteRequest::wire_length() const noexcept {
    // Forward count, encoding and prefix length take one byte each; an IPv4 /24 adds 3 for a total
    // of 6.
    return 3 + (prefix ? prefix_wire_length(*prefix) : 0);
}

void RouteRequest::write_bytes(std::vector<std::uint8_t>& out) const {
    append_u8(out, forward_count);
    if (!prefix) {
        append_u8(out, ae::kWildcard);
        append_u8(out, 0);
        return;
    }
    // A prefix of ::/0 is written as IPv6 with length 0, which keeps it distinct from a request
    // without a prefix.
    append_u8(out, encoding_of(*prefix));
    append_u8(out, prefix->prefix_len());
    write_prefix(*prefix, out);
}

Result<RouteRequest, DropReason> RouteRequest::from_bytes(std::span<const std::uint8_t> body) {
    ByteReader r(body);
    auto forward_count = r.u8();
    auto encoding = r.u8();
    auto prefix_len = r.u8();
    if (!forward_count || !encoding || !prefix_len) {
        return truncated<RouteRequest>();
    }
    // Handled ahead of read_prefix, which would refuse a non-zero length and would turn length 0
    // into the subnet ::/0 instead of an absent prefix.
    if (*encoding == ae::kWildcard) {
        // A wildcard request's prefix length carries no meaning and is not checked.
        return RouteRequest{std::nullopt, *forward_count};
    }
    auto prefix = read_prefix(r, *encoding, *prefix_len);
    if (!prefix) {
        return unexpected(prefix.error());
    }
    return RouteRequest{*prefix, *forward_count};
}

// SeqNoRequest

void SeqNoRequest::decrement_hop_count() noexcept {
    // The count must be at least 2 on entry, so callers test it first. Going from 1 to 0 would
    // make a request that from_bytes drops, and 0 would wrap round to 255.
    RAVELNET_EXPECT(hop_count != 1, "Decrementing a hop count of 1 is not allowed");
    RAVELNET_EXPECT(hop_count != 0, "Decrementing a hop count of 0 is not allowed");
    --hop_count;
}

std::size_t SeqNoRequest::wire_length() const noexcept {
    // 6 bytes of fixed fields and 40 of router id, plus the prefix: 62 for an IPv6 /128.
    return 46 + prefix_wire_length(prefix);
}

void SeqNoRequest::write_bytes(std::vector<std::uint8_t>& out) const {
    append_u8(out, encoding_of(prefix));
    append_u8(out, prefix.prefix_len());
    append_u16(out, seqno.value());
    append_u8(out, hop_count);
    append_u8(out, 0);  // reserved
    append_bytes(out, router_id.as_bytes());
    write_prefix(prefix, out);
}

Result<SeqNoRequest, DropReason> SeqNoRequest::from_bytes(std::span<const std::uint8_t> body) {
    ByteReader r(body);
    auto encoding = r.u8();
    auto prefix_len = r.u8();
    auto seqno = r.u16();
    auto hop_count = r.u8();
    bool reserved = r.skip(1);
    // The router id has a fixed size and precedes the prefix, so it can be checked together with
    // the other fixed fields.
    auto router_id = r.array<RouterId::kSize>();
    if (!encoding || !prefix_len || !seqno || !hop_count || !reserved || !router_id) {
        return truncated<SeqNoRequest>();
    }
    auto prefix = read_prefix(r, *encoding, *prefix_len);
    if (!prefix) {
        return unexpected(prefix.error());
    }
    // Tested last, so a request that is also cut short or has a bad prefix reports that reason
    // instead.
    if (*hop_count == 0) {
        log::debug("Dropping seqno_request as hop_count field is set to 0");
        return unexpected(DropReason::kZeroHopCount);
    }
    return SeqNoRequest{*prefix, SeqNo(*seqno), *hop_count, RouterId(*router_id)};
}

// Tlv

std::uint8_t tlv_type_of(const Tlv& tlv) noexcept {
    // One overload per type and no catch-all, so a type added to Tlv without a matching overload
    // fails to compile.
    struct Visitor {
        std::uint8_t operator()(const Hello&) const { return tlv_type::kHello; }
        std::uint8_t operator()(const Ihu&) const { return tlv_type::kIhu; }
        std::uint8_t operator()(const Update&) const { return tlv_type::kUpdate; }
        std::uint8_t operator()(const RouteRequest&) const { return tlv_type::kRouteRequest; }
        std::uint8_t operator()(const SeqNoRequest&) const { return tlv_type::kSeqNoRequest; }
    };
    return std::visit(Visitor{}, tlv);
}

std::size_t tlv_length(const Tlv& tlv) noexcept {
    // Gives the length of the fields alone; the type and length bytes are added by the caller.
    return std::visit([](const auto& t) { return t.wire_length(); }, tlv);
}

void write_bytes(const Tlv& tlv, std::vector<std::uint8_t>& out) {
    // Appends the fields after whatever out already holds; the frame encoder relies on this,
    // having put the headers there first.
    std::visit([&out](const auto& t) { t.write_bytes(out); }, tlv);
}

}  // namespace ravelnet
