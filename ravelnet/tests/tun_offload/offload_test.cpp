// Cutting the device's TCP super-packets into overlay packets, and gathering runs of segments
// into super-packets for the device. A coalesced run must cut back into exactly the segments
// it was made of, which ties the two directions together.
#include "ravelnet/tun/offload.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../support/tcp_packet.hpp"

namespace ravelnet::tun {
namespace {

using namespace ::ravelnet::testing;

// The segments of a run that starts at `first`.
std::vector<Tcp> run(Tcp first, std::size_t count) {
    // The sequence number moves on by the payload after each copy: with the defaults, sequence
    // 1000 and 1328 payload bytes, three segments start at 1000, 2328 and 3656. A test that
    // changes a segment afterwards must also move the ones behind it if they are to stay
    // contiguous.
    std::vector<Tcp> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(first);
        first.seq += static_cast<std::uint32_t>(first.payload);
    }
    return out;
}

// One write as the callback saw it, copied so that the checks can run after coalesce() has
// returned and its batch is gone.
struct Written {
    OffloadHeader header;
    Bytes bytes;  // what follows the header
};

std::vector<Written> coalesce(const std::vector<Tcp>& segments,
                              const std::vector<Bytes>& extra_at_end = {}) {
    std::vector<PacketBuffer> batch;
    for (const auto& s : segments) {
        batch.push_back(buffer_of(tcp_bytes(s)));
    }
    for (const auto& e : extra_at_end) {
        batch.push_back(buffer_of(e));
    }
    std::vector<Written> out;
    SegmentCoalescer coalescer;
    coalescer.coalesce(batch, [&](const DeviceWrite& w) {
        // The first piece is the offload header and the rest is the packet; subspan(1) below
        // relies on that first piece being there.
        EXPECT_GE(w.pieces.size(), 2u);
        EXPECT_EQ(w.pieces[0].iov_len, kOffloadHeaderSize);
        // The header is read back from the bytes meant for the device and compared with
        // `w.header`, so later checks on it hold for what is written and not just for the struct.
        OffloadHeader header;
        std::memcpy(&header, w.pieces[0].iov_base, kOffloadHeaderSize);
        EXPECT_EQ(std::memcmp(&header, &w.header, kOffloadHeaderSize), 0);
        Written written{header, {}};
        for (const auto& piece : w.pieces.subspan(1)) {
            auto* p = static_cast<const std::uint8_t*>(piece.iov_base);
            written.bytes.insert(written.bytes.end(), p, p + piece.iov_len);
        }
        out.push_back(std::move(written));
    });
    return out;
}

// How many segments each write carried (1 for a plain packet).
std::vector<std::size_t> shape(const std::vector<Written>& writes) {
    std::vector<std::size_t> out;
    for (const auto& w : writes) {
        if (w.header.gso_type == kGsoNone) {
            out.push_back(1);
            continue;
        }
        // Rounds up, since the last segment may be shorter: five segments with a last one of 700
        // bytes give 6084 - 72 = 6012 payload bytes, and (6012 + 1327) / 1328 = 5.
        const std::size_t headers = w.header.header_length;
        out.push_back((w.bytes.size() - headers + w.header.segment_size - 1) /
                      w.header.segment_size);
    }
    return out;
}

TEST(SplitOffloaded, CutsASuperPacketIntoSegmentsThatFitTheMtu) {
    Tcp t;
    t.payload = 3000;
    // These flags are spread over the cut: the first segment keeps CWR, the last one gets PSH and
    // FIN, and ACK stands in all three.
    t.flags = kAck | kPsh | kFin | kCwr;
    Bytes super = tcp_bytes(t);
    // As the kernel hands it over: the checksum field holds only the pseudo-header sum.
    put16(super, 56,
          ipv6::pseudo_header_sum(std::span<const std::uint8_t, 16>(super.data() + 8, 16),
                                  std::span<const std::uint8_t, 16>(super.data() + 24, 16),
                                  32 + 3000, 6));
    // 72 is 40 bytes of IPv6 header plus 32 of TCP header with its options, and 40 + 16 = 56 is
    // where the TCP checksum sits. 72 + 1328 = 1400 fills the MTU, so 3000 payload bytes become
    // 1328 + 1328 + 344.
    const OffloadHeader header{kNeedsChecksum, kGsoTcpV6, 72, 1328, 40, 16};
    std::vector<PacketBuffer> out;
    ASSERT_TRUE(split_offloaded(header, super, out));
    ASSERT_EQ(out.size(), 3u);
    const std::size_t sizes[] = {1328, 1328, 344};
    const std::uint8_t flags[] = {kAck | kCwr, kAck, kAck | kPsh | kFin};
    Bytes stream;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto p = out[i].payload();
        ASSERT_EQ(p.size(), 72 + sizes[i]);
        // Offsets in an IPv6 packet with TCP right behind its header: 4 is the payload length,
        // which counts the 32 TCP header bytes, 44 the sequence number and 53 the flags.
        EXPECT_EQ(get16(p, 4), 32 + sizes[i]);
        EXPECT_EQ(get32(p, 44), 1000 + 1328 * i);
        EXPECT_EQ(p[53], flags[i]);
        EXPECT_EQ(tcp_sum(p), 0xFFFF) << "the checksum is complete";
        EXPECT_TRUE(std::equal(p.begin(), p.begin() + 4, super.begin()));
        // Bytes 4 and 5 are left out of the comparison because the payload length is the segment's
        // own; the rest up to the ports must match the super-packet.
        EXPECT_TRUE(std::equal(p.begin() + 6, p.begin() + 44, super.begin() + 6));
        EXPECT_TRUE(std::equal(p.begin() + 60, p.begin() + 72, kTimestamps.begin()));
        stream.insert(stream.end(), p.begin() + 72, p.end());
    }
    EXPECT_EQ(stream, Bytes(super.begin() + 72, super.end()));
}

TEST(SplitOffloaded, CompletesAChecksumLeftToUs) {
    // A UDP datagram whose checksum field holds the pseudo-header sum, as with checksum
    // offload; completing it must give the checksum computed in full.
    Bytes udp(40 + 8 + 37);
    udp[0] = 0x60;
    put16(udp, 4, 45);
    udp[6] = 17;
    udp[7] = 64;
    udp[8] = 4;
    udp[24] = 4;
    udp[39] = 9;
    put16(udp, 40, 5353);
    put16(udp, 42, 53);
    put16(udp, 44, 45);
    for (std::size_t i = 48; i < udp.size(); ++i) {
        udp[i] = static_cast<std::uint8_t>(i * 3);
    }
    auto src = std::span<const std::uint8_t, 16>(udp.data() + 8, 16);
    auto dst = std::span<const std::uint8_t, 16>(udp.data() + 24, 16);
    // Copied while the checksum field is still zero, which the full sum below needs; only after
    // that does `udp` get its pseudo-header sum.
    Bytes full = udp;
    put16(full, 46,
          static_cast<std::uint16_t>(~ipv6::ones_complement_sum(
              std::span(full).subspan(40), ipv6::pseudo_header_sum(src, dst, 45, 17))));
    put16(udp, 46, ipv6::pseudo_header_sum(src, dst, 45, 17));
    std::vector<PacketBuffer> out;
    // 40 + 6 = 46 is the UDP checksum field. The header and segment lengths are zero, as nothing
    // is to be cut.
    ASSERT_TRUE(split_offloaded({kNeedsChecksum, kGsoNone, 0, 0, 40, 6}, udp, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(bytes_of(out[0]), full);

    // Without offload flags the packet passes as it is.
    out.clear();
    ASSERT_TRUE(split_offloaded({}, udp, out));
    EXPECT_EQ(bytes_of(out[0]), udp);
}

TEST(SplitOffloaded, RefusesHeadersThatDoNotDescribeThePacket) {
    Tcp t;
    t.payload = 3000;
    const Bytes tcp = tcp_bytes(t);
    Bytes udp = tcp;
    udp[6] = 17;
    Bytes short_header = tcp;
    short_header.resize(50);
    Tcp small;
    small.payload = 28;
    const Bytes small_tcp = tcp_bytes(small);  // 100 bytes
    Bytes long_plain(1401, 0x60);
    // The numbers sit at the edges. The first row keeps 80 + 1320 = 1400 within the MTU, so that
    // only the transport offset is wrong; 72 + 1329 = 1401 is one byte over; a checksum field at
    // 40 + 59 = 99 has its second byte past the end of a 100-byte packet.
    struct Case {
        const char* name;
        OffloadHeader header;
        Bytes packet;
    } cases[] = {
        {"transport not right after the IPv6 header", {1, kGsoTcpV6, 80, 1320, 48, 16}, tcp},
        {"no segment size", {1, kGsoTcpV6, 72, 0, 40, 16}, tcp},
        {"segments larger than the MTU", {1, kGsoTcpV6, 72, 1329, 40, 16}, tcp},
        {"segmentation of UDP", {1, kGsoTcpV6, 72, 1328, 40, 16}, udp},
        {"TCP header cut short", {1, kGsoTcpV6, 72, 1328, 40, 16}, short_header},
        {"unknown segmentation type", {1, 3, 72, 1328, 40, 16}, tcp},
        {"checksum field past the end", {1, kGsoNone, 0, 0, 40, 59}, small_tcp},
        {"plain packet larger than the MTU", {}, long_plain},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with one buffer, so a refusal that appended output or cleared the vector would
        // show in the size.
        std::vector<PacketBuffer> out(1);
        EXPECT_FALSE(split_offloaded(c.header, c.packet, out));
        EXPECT_EQ(out.size(), 1u) << "nothing appended";
    }
}

TEST(SegmentCoalescer, GathersARunIntoOneSuperPacketThatCutsBackIntoIt) {
    Tcp first;
    auto segments = run(first, 5);
    // Changing the last segment leaves the other sequence numbers right. A shorter payload and a
    // push are both allowed there because each ends a run.
    segments.back().flags = kAck | kPsh;
    segments.back().payload = 700;
    auto writes = coalesce(segments);
    ASSERT_EQ(writes.size(), 1u);
    const auto& w = writes[0];
    EXPECT_EQ(w.header.flags, kNeedsChecksum);
    EXPECT_EQ(w.header.gso_type, kGsoTcpV6);
    EXPECT_EQ(w.header.header_length, 72);
    EXPECT_EQ(w.header.segment_size, 1328);
    EXPECT_EQ(w.header.checksum_start, 40);
    EXPECT_EQ(w.header.checksum_offset, 16);
    ASSERT_EQ(w.bytes.size(), 72 + 4 * 1328 + 700u);
    EXPECT_EQ(get16(w.bytes, 4), 32 + 4 * 1328 + 700);
    EXPECT_EQ(w.bytes[53], kAck | kPsh) << "the last segment's push";
    auto src = std::span<const std::uint8_t, 16>(w.bytes.data() + 8, 16);
    auto dst = std::span<const std::uint8_t, 16>(w.bytes.data() + 24, 16);
    // The checksum field holds just the pseudo-header sum, as kNeedsChecksum announces; the length
    // in it is that of the whole super-packet, 32 + 5312 + 700 = 6044.
    EXPECT_EQ(get16(w.bytes, 56), ipv6::pseudo_header_sum(src, dst, 32 + 4 * 1328 + 700, 6));

    Bytes super = w.bytes;
    std::vector<PacketBuffer> cut;
    ASSERT_TRUE(split_offloaded(w.header, super, cut));
    ASSERT_EQ(cut.size(), segments.size());
    for (std::size_t i = 0; i < cut.size(); ++i) {
        EXPECT_EQ(bytes_of(cut[i]), tcp_bytes(segments[i])) << "segment " << i;
    }
}

TEST(SegmentCoalescer, AnythingThatBreaksTheRunStartsAnotherWrite) {
    // `change` is applied to the middle one of three segments, and `shape` is the number of
    // segments per write. {1, 2} means the changed segment starts a run that the third joins, {2,
    // 1} that it joins the first but ends the run, and {1, 1, 1} that it goes alone and the third
    // does not rejoin the first.
    struct Case {
        const char* name;
        void (*change)(Tcp&);
        std::vector<std::size_t> shape;
    } cases[] = {
        {"nothing", [](Tcp&) {}, {3}},
        {"sequence gap", [](Tcp& t) { t.seq += 1; }, {1, 2}},
        {"other acknowledgement", [](Tcp& t) { t.ack += 1; }, {1, 2}},
        {"other window", [](Tcp& t) { t.window += 1; }, {1, 2}},
        {"other options", [](Tcp& t) { t.options[11] += 1; }, {1, 2}},
        {"other hop limit", [](Tcp& t) { t.hop -= 1; }, {1, 2}},
        {"other traffic class", [](Tcp& t) { t.traffic_class = 0x02; }, {1, 2}},
        {"longer segment", [](Tcp& t) { t.payload += 1; }, {1, 2}},
        {"bad checksum", [](Tcp& t) { t.break_checksum = true; }, {1, 1, 1}},
        {"SYN", [](Tcp& t) { t.flags |= kSyn; }, {1, 1, 1}},
        {"FIN", [](Tcp& t) { t.flags |= kFin; }, {1, 1, 1}},
        {"no payload", [](Tcp& t) { t.payload = 0; }, {1, 1, 1}},
        {"pushed", [](Tcp& t) { t.flags |= kPsh; }, {2, 1}},
        {"shorter segment", [](Tcp& t) { t.payload -= 100; }, {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tcp first;
        first.payload = 1000;  // room to grow within the MTU
        auto segments = run(first, 3);
        c.change(segments[1]);
        // The third continues whatever the second was.
        segments[2].seq = segments[1].seq + static_cast<std::uint32_t>(segments[1].payload);
        // In the "sequence gap" case the second starts at 2001 instead of 2000 and the third at
        // 3001. Flags and the checksum fault are not copied: they belong to the second alone.
        segments[2].ack = segments[1].ack;
        segments[2].window = segments[1].window;
        segments[2].options = segments[1].options;
        segments[2].hop = segments[1].hop;
        segments[2].traffic_class = segments[1].traffic_class;
        auto writes = coalesce(segments);
        EXPECT_EQ(shape(writes), c.shape);
        // Nothing is lost or reordered within the flow: the writes cut back into the input.
        std::vector<PacketBuffer> cut;
        for (auto& w : writes) {
            ASSERT_TRUE(split_offloaded(w.header, w.bytes, cut));
        }
        ASSERT_EQ(cut.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(bytes_of(cut[i]), tcp_bytes(segments[i])) << "segment " << i;
        }
    }
}

TEST(SegmentCoalescer, KeepsEachFlowInOrderAcrossInterleavedFlows) {
    Tcp a;
    Tcp b;
    b.sport = 40001;
    b.seq = 9000;
    auto as = run(a, 3);
    auto bs = run(b, 2);
    // The FIN carries no payload and starts where the flow's data ends, so it cannot join the run
    // and must be written after it.
    Tcp fin = as.back();
    fin.seq += static_cast<std::uint32_t>(fin.payload);
    fin.payload = 0;
    fin.flags = kAck | kFin;
    // An ICMPv6 echo request between them passes untouched.
    auto echo = ipv6::build_icmp_packet(boost::asio::ip::make_address_v6("400:1::1"),
                                        boost::asio::ip::make_address_v6("400:2::2"), 64, {128, 0},
                                        Bytes(16, 7));
    ASSERT_TRUE(echo);
    auto writes = coalesce({as[0], bs[0], as[1], bs[1], as[2], fin}, {*echo});
    // Writes come in the order of their first packets: the run of `a`, the run of `b`, then the
    // FIN and the echo, although the last segment of `a` arrived after those of `b`.
    ASSERT_EQ(shape(writes), (std::vector<std::size_t>{3, 2, 1, 1}));
    EXPECT_EQ(get16(writes[0].bytes, 40), a.sport);
    EXPECT_EQ(get16(writes[1].bytes, 40), b.sport);
    EXPECT_EQ(writes[2].bytes, tcp_bytes(fin)) << "the FIN after its flow's data";
    EXPECT_EQ(writes[3].bytes, *echo);
}

TEST(SegmentCoalescer, ASuperPacketStaysWithinTheIpv6Length) {
    // 49 segments of 1328 bytes and their 32 header bytes fit 65535; the 50th does not.
    auto segments = run(Tcp{}, 60);
    // 32 + 49 * 1328 = 65104 fits; one more segment would make 66432. So 60 segments split into 49
    // and 11.
    auto writes = coalesce(segments);
    EXPECT_EQ(shape(writes), (std::vector<std::size_t>{49, 11}));
    EXPECT_EQ(get16(writes[0].bytes, 4), 32 + 49 * 1328);

    // A lone segment goes as it came, without offload.
    auto lone = coalesce(run(Tcp{}, 1));
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_EQ(lone[0].header.gso_type, kGsoNone);
    EXPECT_EQ(lone[0].header.flags, 0);
    EXPECT_EQ(lone[0].bytes, tcp_bytes(Tcp{}));
}

}  // namespace
}  // namespace ravelnet::tun
