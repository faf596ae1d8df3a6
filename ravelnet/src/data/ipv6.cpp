/*
 * Reads IPv6 and ICMPv6 headers out of raw bytes and builds whole ICMPv6 packets with their
 * checksum. Parsing checks the length before it touches a field and reports failure as an error
 * result. Building runs from build_icmp_packet, which allocates, to write_icmp_packet, which fills
 * the caller's buffer and asks icmp_checksum for the sum last. That checksum chains one's
 * complement sums over the pseudo-header and then the message. The functions keep no state between
 * calls.
 */
#include "ravelnet/data/ipv6.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ravelnet::ipv6 {
namespace {

// Reads 16 bytes without a check of its own, so the caller must have tested the length.
Address read_address(const std::uint8_t* p) {
    Address::bytes_type b;
    std::memcpy(b.data(), p, b.size());
    return Address(b);
}

}  // namespace

// Checks just the size and the version. payload_length is returned as the packet states it and is
// not compared with bytes.size().
Result<Header, Error> parse_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) {
        return fail("buffer too short for an IPv6 header");
    }
    if (bytes[0] >> 4 != 6) {
        return fail("not an IPv6 header");
    }
    Header h;
    // Class and flow label straddle byte borders: the bytes 6A B1 23 45 give class 0xAB and label
    // 0x12345.
    h.traffic_class = static_cast<std::uint8_t>((bytes[0] & 0x0F) << 4 | bytes[1] >> 4);
    h.flow_label = static_cast<std::uint32_t>((bytes[1] & 0x0F) << 16 | bytes[2] << 8 | bytes[3]);
    h.payload_length = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    h.next_header = bytes[6];
    h.hop_limit = bytes[7];
    h.source = read_address(bytes.data() + 8);
    h.destination = read_address(bytes.data() + 24);
    return h;
}

// The checksum is read here but not verified.
Result<IcmpHeader, Error> parse_icmp_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kIcmpHeaderSize) {
        return fail("buffer too short for an ICMPv6 header");
    }
    IcmpHeader h;
    h.type = bytes[0];
    h.code = bytes[1];
    h.checksum = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
    std::copy_n(bytes.begin() + 4, 4, h.rest.begin());
    return h;
}

// Returns the folded sum without complementing it. Passing one result as the next call's initial
// continues the sum over another range, which is right only if the earlier range had an even
// length.
std::uint16_t ones_complement_sum(std::span<const std::uint8_t> bytes, std::uint32_t initial) {
    // Eight bytes at a time in host order with end-around carry; the sum of 16-bit words does
    // not depend on their byte order except for one swap at the end (RFC 1071).
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    std::uint64_t acc = 0;
    auto add = [&acc](std::uint64_t word) {
        acc += word;
        // A sum smaller than the word just added has wrapped, and the lost carry is put back as 1.
        // That can't wrap again.
        acc += acc < word ? 1 : 0;
    };
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        add(word);
    }
    if (n > 0) {
        // The tail starts at an even offset, so its bytes keep their place in the words and an
        // odd last byte is padded with zero.
        std::uint64_t word = 0;
        std::memcpy(&word, p, n);
        add(word);
    }
    // Each fold is done twice because the first can itself carry: 64 bits shrink to 33 and then
    // 32, and those to 17 and then 16.
    acc = (acc & 0xFFFFFFFF) + (acc >> 32);
    acc = (acc & 0xFFFFFFFF) + (acc >> 32);
    acc = (acc & 0xFFFF) + (acc >> 16);
    acc = (acc & 0xFFFF) + (acc >> 16);
    auto folded = static_cast<std::uint16_t>(acc);
    // A lone byte 0x12 loads as 0x0012 on a little-endian host; the swap makes it 0x1200, its
    // value as a big-endian word padded with zero.
    if constexpr (std::endian::native == std::endian::little) {
        folded = static_cast<std::uint16_t>(folded << 8 | folded >> 8);
    }
    std::uint32_t sum = std::uint32_t{folded} + (initial & 0xFFFF) + (initial >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::uint16_t pseudo_header_sum(std::span<const std::uint8_t, 16> source,
                                std::span<const std::uint8_t, 16> destination, std::uint32_t length,
                                std::uint8_t next_header) {
    // The length is added as two 16-bit words. For an 8-byte ICMPv6 message, with next header 58,
    // extra is 66.
    std::uint32_t extra = (length >> 16) + (length & 0xFFFF) + next_header;
    auto sum = ones_complement_sum(source, extra);
    return ones_complement_sum(destination, sum);
}

// For a new checksum, the checksum field in the message must be zero. Over a message that already
// carries its correct checksum the result is 0.
std::uint16_t icmp_checksum(const Address& source, const Address& destination,
                            std::span<const std::uint8_t> icmp_message) {
    auto s = source.to_bytes();
    auto d = destination.to_bytes();
    auto pseudo =
        pseudo_header_sum(s, d, static_cast<std::uint32_t>(icmp_message.size()), kNextHeaderIcmpv6);
    return static_cast<std::uint16_t>(~ones_complement_sum(icmp_message, pseudo));
}

Result<std::size_t, Error> write_icmp_packet(std::span<std::uint8_t> out, const Address& source,
                                             const Address& destination, std::uint8_t hop_limit,
                                             Icmpv6Type type, std::array<std::uint8_t, 4> rest,
                                             std::span<const std::uint8_t> body) {
    std::size_t payload = kIcmpHeaderSize + body.size();
    // The IPv6 payload length field has 16 bits. Both checks come before the first write, so a
    // failure leaves out untouched.
    if (payload > 0xFFFF) {
        return fail("ICMPv6 payload does not fit an IPv6 packet");
    }
    std::size_t total = kHeaderSize + payload;
    if (out.size() < total) {
        return fail("buffer too small for the ICMPv6 packet");
    }
    std::uint8_t* p = out.data();
    // Version 6, with traffic class and flow label zero.
    p[0] = 0x60;
    p[1] = 0;
    p[2] = 0;
    p[3] = 0;
    p[4] = static_cast<std::uint8_t>(payload >> 8);
    p[5] = static_cast<std::uint8_t>(payload);
    p[6] = kNextHeaderIcmpv6;
    p[7] = hop_limit;
    auto s = source.to_bytes();
    auto d = destination.to_bytes();
    std::memcpy(p + 8, s.data(), 16);
    std::memcpy(p + 24, d.data(), 16);
    std::uint8_t* icmp = p + kHeaderSize;
    icmp[0] = type.type;
    icmp[1] = type.code;
    // The field has to be zero while the sum is taken.
    icmp[2] = 0;
    icmp[3] = 0;
    std::memcpy(icmp + 4, rest.data(), 4);
    if (!body.empty()) {
        // The body may overlap its destination, but not the header bytes already written above.
        std::memmove(icmp + kIcmpHeaderSize, body.data(), body.size());
    }
    // Comes last because the sum covers the type, the code, rest and the body.
    auto sum = icmp_checksum(source, destination, std::span<const std::uint8_t>(icmp, payload));
    icmp[2] = static_cast<std::uint8_t>(sum >> 8);
    icmp[3] = static_cast<std::uint8_t>(sum);
    return total;
}

Result<std::vector<std::uint8_t>, Error> build_icmp_packet(const Address& source,
                                                           const Address& destination,
                                                           std::uint8_t hop_limit, Icmpv6Type type,
                                                           std::span<const std::uint8_t> body,
                                                           std::array<std::uint8_t, 4> rest) {
    // The vector is returned whole, so its size has to match the total that write_icmp_packet
    // writes. An oversized body is refused there, after this allocation.
    std::vector<std::uint8_t> out(icmp_packet_size(body.size()));
    auto n = write_icmp_packet(out, source, destination, hop_limit, type, rest, body);
    if (!n) {
        return unexpected<Error>(n.error());
    }
    return out;
}

}  // namespace ravelnet::ipv6
