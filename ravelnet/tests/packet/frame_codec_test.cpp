/*
 * Checks the frame encoder and decoder against fixed bytes, then against each other over streams
 * cut at arbitrary places, and finally the byte buffer that the decoder reads from. Most decoder
 * tests go through decode_in_pieces, which appends a piece to one buffer and lets drain call the
 * decoder until it wants more bytes or fails. The decoder keeps state between calls, so a decoder
 * and its buffer have to stay together for the whole stream. The buffer tests compare its unread
 * bytes with expected values after each kind of change.
 */
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../support/hex_bytes.hpp"

#include "ravelnet/packet/byte_buffer.hpp"
#include "ravelnet/packet/frame_codec.hpp"

namespace ravelnet {
namespace {

using Bytes = std::vector<std::uint8_t>;
using boost::asio::ip::make_address_v6;

Bytes hex(std::string_view text) {
    return testing::hex_bytes(text);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Subnet net(std::string_view text) {
    return Subnet::parse(text).value();
}

DataPacket data_packet(std::size_t size, std::uint8_t hop_limit = 64) {
    DataPacket p;
    p.src_ip = make_address_v6("400:1::1");
    p.dst_ip = make_address_v6("5ff:2::2");
    p.hop_limit = hop_limit;
    for (std::size_t i = 0; i < size; ++i) {
        // Starts 3, 10, 17 (03 0a 11 in the golden data frame) and repeats only after 256 bytes,
        // so a lost or shifted byte shows up in a comparison.
        p.raw_data.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    }
    return p;
}

// Drives a decoder over a buffer until it needs more bytes; collects packets and the error.
struct Drained {
    std::vector<Packet> packets;
    // Stays empty when the input merely ran out, even in the middle of a frame. Tests must
    // therefore check the packet count as well.
    std::optional<Error> error;
};

void drain(FrameDecoder& decoder, ByteBuffer& in, Drained& out) {
    while (!out.error) {
        // There are three outcomes: an error, success without a packet (more bytes needed), and
        // success with a packet, after which the buffer may already hold another.
        auto r = decoder.decode(in);
        if (!r) {
            out.error = r.error();
            return;
        }
        if (!*r) {
            return;
        }
        out.packets.push_back(std::move(**r));
    }
}

// Feeds the stream in pieces of the given sizes (the last piece takes the rest).
Drained decode_in_pieces(const Bytes& stream, const std::vector<std::size_t>& sizes) {
    Drained out;
    FrameDecoder decoder;
    ByteBuffer in;
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < stream.size() && !out.error; ++i) {
        // With 21 bytes and sizes {10, 20} the pieces are 10 and 11, since the second is cut to
        // what is left. A size of 0 is allowed: it appends nothing but still calls the decoder.
        std::size_t n = i < sizes.size() ? sizes[i] : stream.size() - pos;
        n = std::min(n, stream.size() - pos);
        in.append(std::span(stream).subspan(pos, n));
        pos += n;
        drain(decoder, in, out);
    }
    return out;
}

Drained decode_whole(const Bytes& stream) {
    return decode_in_pieces(stream, {stream.size()});
}

// Ends in flags 80 00, seqno 00 05 and interval 07 d0 (2000), the Hello that the tests compare it
// with.
const std::string kHelloFrame = "01 01 00 00 2a 03 00 08 04 06 80 00 00 05 07 d0";

TEST(FrameCodec, GoldenFrames) {
    struct Case {
        const char* name;
        Packet packet;
        std::string wire;
    } cases[] = {
        {"control hello", ControlPacket{Hello{0x8000, SeqNo(5), 2000}}, kHelloFrame},
        {"control route request", ControlPacket{RouteRequest{net("5ab:1234::/64"), 3}},
         "01 01 00 00 2a 03 00 0d 09 0b 03 02 40 05 ab 12 34 00 00 00 00"},
        {"data", data_packet(3, 0x40),
         "01 00 00 00 00 00 03 40 04 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01"
         " 05 ff 00 02 00 00 00 00 00 00 00 00 00 00 00 02 03 0a 11"},
        {"data empty", data_packet(0, 1),
         "01 00 00 00 00 00 00 01 04 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01"
         " 05 ff 00 02 00 00 00 00 00 00 00 00 00 00 00 02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wire = hex(c.wire);
        Bytes encoded;
        encode_frame(c.packet, encoded);
        EXPECT_EQ(encoded, wire);
        // frame_size is computed apart from the encoding, so the two must be kept in step whenever
        // the layout changes.
        EXPECT_EQ(frame_size(c.packet), wire.size());

        // ByteBuffer::append into an empty buffer allocates exactly the input's size, so an
        // over-read leaves the heap block.
        auto got = decode_whole(wire);
        EXPECT_FALSE(got.error);
        ASSERT_EQ(got.packets.size(), 1u);
        EXPECT_EQ(got.packets[0], c.packet);
    }
    // An empty data packet is 4 bytes of frame header, 4 bytes of length and hop limit, and two
    // 16-byte addresses.
    EXPECT_EQ(frame_size(data_packet(0)), 40u);
}

TEST(FrameCodec, DataLengthLargerThan255UsesTheMiddleBytes) {
    Bytes encoded;
    encode_frame(data_packet(1400, 9), encoded);
    EXPECT_EQ(encoded.size(), 1440u);
    // 1400 is 0x578, so both length bytes are in use and swapping them would show. The 3-byte
    // golden payload cannot reveal that.
    EXPECT_EQ(Bytes(encoded.begin() + 4, encoded.begin() + 8), hex("00 05 78 09"));
    // Byte 0 of the length word is ignored by the reader.
    encoded[4] = 0xab;
    auto got = decode_whole(encoded);
    ASSERT_EQ(got.packets.size(), 1u);
    EXPECT_EQ(got.packets[0], Packet(data_packet(1400, 9)));
}

TEST(FrameCodec, EncoderRefusesPayloadsBeyondSixteenBits) {
    Bytes out;
    // 0x10000 is the smallest size that no longer fits. The death test runs the call in a child
    // process, so the abort does not end the suite.
    EXPECT_DEATH(encode_frame(data_packet(0x10000), out), "Data packet payloads fit 16 bits");
}

TEST(FrameCodec, HeaderWaitsForOneBodyByte) {
    FrameDecoder decoder;
    ByteBuffer in;
    Bytes wire = hex(kHelloFrame);
    in.append(std::span(wire).first(4));
    auto r = decoder.decode(in);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(in.size(), 4u) << "the frame header is not consumed alone";

    // The fifth byte makes the decoder take the header and remember it, leaving one byte buffered.
    // From here on the buffer no longer starts at a header, so a fresh decoder could not carry on
    // with it.
    in.append(std::span(wire).subspan(4, 1));
    r = decoder.decode(in);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(in.size(), 1u) << "the frame header is consumed once a body byte is there";

    in.append(std::span(wire).subspan(5));
    r = decoder.decode(in);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(**r, Packet(ControlPacket{Hello{0x8000, SeqNo(5), 2000}}));
}

TEST(FrameCodec, HeaderErrors) {
    struct Case {
        const char* name;
        std::string wire;
        // Empty means that no error is expected; it does not say whether a packet came out.
        std::optional<std::string_view> error;
    } cases[] = {
        {"version 2", "02 00 00 00 00", kUnknownProtocolVersion},
        {"version 0", "00 01 00 00 2a", kUnknownProtocolVersion},
        {"version checked before type", "02 05 00 00 00", kUnknownProtocolVersion},
        {"type 2", "01 02 00 00 00", kInvalidPacketType},
        {"type 255", "01 ff 00 00 00", kInvalidPacketType},
        {"reserved bytes unchecked", "01 01 ff ff 2a 03 00 08 04 06 80 00 00 05 07 d0",
         std::nullopt},
        {"four bytes of a bad header wait", "02 00 00 00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decode_whole(hex(c.wire));
        if (c.error) {
            ASSERT_TRUE(got.error);
            EXPECT_EQ(got.error->message, *c.error);
        } else {
            EXPECT_FALSE(got.error);
        }
    }
    // An error after good frames leaves those frames decoded.
    auto got = decode_whole(concat({hex(kHelloFrame), hex("01 07 00 00 00")}));
    EXPECT_EQ(got.packets.size(), 1u);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, kInvalidPacketType);
}

TEST(FrameCodec, DroppedControlPacketsAreSkippedAndTheLinkGoesOn) {
    // Each dropped packet has to be consumed to its exact end. One byte too many or too few and
    // the next frame header would be misread, so the closing hello would not come out.
    Bytes stream = concat({
        hex("01 01 00 00 2a 02 00 08 04 06 80 00 00 05 07 d0"),  // control version 2
        hex("01 01 00 00 2a 03 00 00"),                          // body too short for a TLV
        hex("01 01 00 00 2a 03 00 03 63 01 00"),                 // unknown TLV type
        hex("01 01 00 00 2a 03 00 05 09 03 00 07 00"),           // unknown address encoding
        hex(kHelloFrame),
    });
    auto whole = decode_whole(stream);
    EXPECT_FALSE(whole.error);
    ASSERT_EQ(whole.packets.size(), 1u);
    EXPECT_EQ(whole.packets[0], Packet(ControlPacket{Hello{0x8000, SeqNo(5), 2000}}));
}

// A mixed stream: data packets of several sizes, every TLV kind, a dropped control packet.
Bytes mixed_stream(std::vector<Packet>& expected) {
    Bytes stream;
    auto add = [&](Packet p) {
        encode_frame(p, stream);
        expected.push_back(std::move(p));
    };
    RouterId::Bytes rid{};
    // Marks far apart in the id, so one that is cut short or shifted does not compare equal.
    rid[0] = 7;
    rid[39] = 9;
    add(data_packet(0));
    add(ControlPacket{Hello{0x8000, SeqNo(5), 2000}});
    add(data_packet(1400, 3));
    add(ControlPacket{Ihu{96, 6000, boost::asio::ip::make_address("fe80::1")}});
    add(ControlPacket{Update{net("400:a:b:c::/64"), 30000, SeqNo(7), Metric(1), RouterId(rid), 0}});
    // Goes into the stream but not into `expected`, because the decoder is to skip it without an
    // error.
    Bytes bad = hex("01 01 00 00 2a 03 00 03 63 01 00");
    stream.insert(stream.end(), bad.begin(), bad.end());
    add(ControlPacket{RouteRequest{std::nullopt, 0}});
    add(data_packet(37, 255));
    add(ControlPacket{SeqNoRequest{net("400:a:b:c::/64"), SeqNo(9), 64, RouterId(rid)}});
    add(data_packet(1, 0));
    return stream;
}

TEST(FrameCodec, OneByteAtATimeMatchesWhole) {
    std::vector<Packet> expected;
    Bytes stream = mixed_stream(expected);
    auto whole = decode_whole(stream);
    EXPECT_FALSE(whole.error);
    EXPECT_EQ(whole.packets, expected);

    // Puts a cut at every position, including inside headers, length fields and the dropped
    // packet.
    auto bytewise = decode_in_pieces(stream, std::vector<std::size_t>(stream.size(), 1));
    EXPECT_FALSE(bytewise.error);
    EXPECT_EQ(bytewise.packets, expected);
}

TEST(FrameCodec, RandomSplitsMatchWhole) {
    std::vector<Packet> expected;
    Bytes stream = mixed_stream(expected);
    // A fixed seed, so a failing round comes back with the same splits when the test is run again.
    std::mt19937 rng(1234);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::size_t> sizes;
        std::uniform_int_distribution<std::size_t> piece(0, 80);
        // Runs until the sizes cover the stream. The last one may overshoot, and decode_in_pieces
        // cuts it.
        for (std::size_t total = 0; total < stream.size();) {
            sizes.push_back(piece(rng));
            total += sizes.back();
        }
        auto got = decode_in_pieces(stream, sizes);
        EXPECT_FALSE(got.error);
        EXPECT_EQ(got.packets, expected);
    }
}

TEST(FrameCodec, BatchedEncodingAppends) {
    std::vector<Packet> expected;
    Bytes stream = mixed_stream(expected);
    Bytes batched;
    std::size_t total = 0;
    for (const auto& p : expected) {
        // Writes behind the earlier frames without clearing the output. The result lacks the
        // 11-byte dropped frame, so it is compared by its packets and not with the stream.
        encode_frame(p, batched);
        total += frame_size(p);
    }
    EXPECT_EQ(batched.size(), total);
    EXPECT_EQ(decode_whole(batched).packets, expected);
}

TEST(ByteBuffer, PrepareCommitConsume) {
    ByteBuffer in;
    EXPECT_TRUE(in.empty());
    auto room = in.prepare(8);
    ASSERT_EQ(room.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        room[i] = static_cast<std::uint8_t>(i);
    }
    // Of the 8 bytes offered only the first 5 become readable; the rest of the room is given up.
    in.commit(5);
    EXPECT_EQ(Bytes(in.data().begin(), in.data().end()), hex("00 01 02 03 04"));
    in.consume(2);
    EXPECT_EQ(Bytes(in.data().begin(), in.data().end()), hex("02 03 04"));

    // Asking for more room than is left behind the data moves the unread bytes to the front.
    room = in.prepare(6);
    room[0] = 0xaa;
    in.commit(1);
    EXPECT_EQ(Bytes(in.data().begin(), in.data().end()), hex("02 03 04 aa"));
    in.append(hex("bb cc"));
    in.consume(3);
    EXPECT_EQ(Bytes(in.data().begin(), in.data().end()), hex("aa bb cc"));
    in.consume(3);
    EXPECT_TRUE(in.empty());
    EXPECT_DEATH(in.consume(1), "Consumed more bytes than are buffered");
}

TEST(ByteBuffer, KeepsDataAcrossGrowth) {
    ByteBuffer in(4);
    // A plain model of the unread bytes, changed in step with the buffer.
    Bytes all;
    for (int i = 0; i < 300; ++i) {
        // Chunks are 1 to 17 bytes long and filled with the round number modulo 256, so misplaced
        // data is visible.
        Bytes chunk(static_cast<std::size_t>(i % 17 + 1), static_cast<std::uint8_t>(i));
        in.append(chunk);
        all.insert(all.end(), chunk.begin(), chunk.end());
        if (i % 5 == 0) {
            // Round 0 has just 1 byte to take, later ones take 11. In all 2667 bytes go in and 650
            // come out, so 2017 must survive the growth in order.
            std::size_t n = std::min<std::size_t>(in.size(), 11);
            in.consume(n);
            all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }
    EXPECT_EQ(Bytes(in.data().begin(), in.data().end()), all);
}

}  // namespace
}  // namespace ravelnet
