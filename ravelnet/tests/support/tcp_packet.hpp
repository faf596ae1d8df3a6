#pragma once
// TCP over IPv6 packets built by hand for tests of the TUN paths: any header field can be set,
// the checksum is right unless asked otherwise, and the payload bytes follow the sequence
// numbers (the byte at stream position n is stream_byte(n)), so any cut of a stream can be
// checked against it.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/data/ipv6.hpp"

namespace ravelnet::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// A timestamp option, as Linux sends on every segment.
inline const Bytes kTimestamps{1, 1, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0x56, 0x78};

struct Tcp {
    std::string src = "400:1::1";
    std::string dst = "400:2::2";
    std::uint16_t sport = 40000;
    std::uint16_t dport = 5201;
    std::uint32_t seq = 1000;
    std::uint32_t ack = 77;
    std::uint8_t flags = kAck;
    std::uint16_t window = 512;
    Bytes options = kTimestamps;
    std::size_t payload = 1328;
    std::uint8_t hop = 64;
    std::uint8_t traffic_class = 0;
    bool break_checksum = false;
};

inline void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}
inline std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2);
}

// The sum over the pseudo-header and the TCP segment: 0xFFFF when the checksum is right.
inline std::uint16_t tcp_sum(std::span<const std::uint8_t> p) {
    auto src = std::span<const std::uint8_t, 16>(p.data() + 8, 16);
    auto dst = std::span<const std::uint8_t, 16>(p.data() + 24, 16);
    auto seg = p.subspan(40);
    return ipv6::ones_complement_sum(
        seg, ipv6::pseudo_header_sum(src, dst, static_cast<std::uint32_t>(seg.size()), 6));
}

// The payload byte at stream position `seq`, so that any cut of the stream can be checked.
inline std::uint8_t stream_byte(std::uint32_t seq) {
    return static_cast<std::uint8_t>(seq * 131 + (seq >> 8));
}

inline Bytes tcp_bytes(const Tcp& t) {
    const std::size_t th = 20 + t.options.size();
    Bytes b(40 + th + t.payload);
    b[0] = static_cast<std::uint8_t>(0x60 | t.traffic_class >> 4);
    b[1] = static_cast<std::uint8_t>(t.traffic_class << 4);
    put16(b, 4, static_cast<std::uint32_t>(th + t.payload));
    b[6] = 6;
    b[7] = t.hop;
    auto s = boost::asio::ip::make_address_v6(t.src).to_bytes();
    auto d = boost::asio::ip::make_address_v6(t.dst).to_bytes();
    std::copy(s.begin(), s.end(), b.begin() + 8);
    std::copy(d.begin(), d.end(), b.begin() + 24);
    put16(b, 40, t.sport);
    put16(b, 42, t.dport);
    put32(b, 44, t.seq);
    put32(b, 48, t.ack);
    b[52] = static_cast<std::uint8_t>(th / 4 << 4);
    b[53] = t.flags;
    put16(b, 54, t.window);
    std::copy(t.options.begin(), t.options.end(), b.begin() + 60);
    for (std::size_t i = 0; i < t.payload; ++i) {
        b[40 + th + i] = stream_byte(t.seq + static_cast<std::uint32_t>(i));
    }
    put16(b, 56, static_cast<std::uint16_t>(~tcp_sum(b)));
    if (t.break_checksum) {
        b[57] ^= 1;
    }
    return b;
}

inline PacketBuffer buffer_of(const Bytes& bytes) {
    PacketBuffer p;
    std::copy(bytes.begin(), bytes.end(), p.buffer_mut().begin());
    p.set_size(bytes.size());
    return p;
}

inline Bytes bytes_of(const PacketBuffer& p) {
    return Bytes(p.payload().begin(), p.payload().end());
}

}  // namespace ravelnet::testing
