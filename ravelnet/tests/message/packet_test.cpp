/*
 * Checks the message packets at byte level: ids, the header, the INIT, CHUNK and DONE bodies, and
 * the lengths at which parsing starts to fail. A typed body takes over a MessagePacket by move,
 * adds its own flag and fields, and can be turned into its acknowledgement with into_reply. The
 * tests build a packet this way, copy its bytes into a fresh buffer through received, and parse
 * that as the other side would. Numbers are big-endian, and the payload starts 4 bytes into the
 * buffer, so buffer().size() is 4 more than len().
 */
#include "ravelnet/message/packet.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ravelnet/crypto/blake3.hpp"

namespace ravelnet {
namespace {

// What the receiver sees: a buffer over exactly the given payload bytes.
MessagePacket received(std::span<const std::uint8_t> payload) {
    // The buffer has 4 zero bytes before the payload and the trailer room after it. The size
    // passed with it, 4 + payload.size(), stops before the trailer, so parsers see exactly the
    // payload; counting the trailer in would hide the short-packet failures tested below.
    std::vector<std::uint8_t> raw(4 + payload.size() + PacketBuffer::kTrailerSize);
    std::copy(payload.begin(), payload.end(), raw.begin() + 4);
    return MessagePacket::received(PacketBuffer(std::move(raw), 4 + payload.size())).value();
}

std::vector<std::uint8_t> copy(const MessagePacket& p) {
    return {p.bytes().begin(), p.bytes().end()};
}

// Parsing accepts upper and lower case, while as_hex writes lower case. The length is checked
// apart from the digits: "abc" fails on its length, and sixteen z's pass that check and fail as
// hex.
TEST(MessageId, HexForms) {
    auto id = MessageId::random();
    EXPECT_EQ(id.as_hex().size(), 16u);
    EXPECT_EQ(MessageId::from_hex(id.as_hex()), id);
    EXPECT_EQ(MessageId::from_hex("00FF00ff00ff00ff")->as_hex(), "00ff00ff00ff00ff");
    EXPECT_EQ(MessageId::from_hex("abc").error().message, "Message ID is 16 characters long");
    EXPECT_EQ(MessageId::from_hex("zzzzzzzzzzzzzzzz").error().message,
              "MessageID is not valid hex");
    EXPECT_NE(MessageId::random(), id);
}

TEST(MessagePacket, InitLayoutAndRoundTrip) {
    MessagePacket base;
    auto id = *MessageId::from_hex("0102030405060708");
    base.set_message_id(id);
    MessageInit init(std::move(base));
    init.set_length(0x1122334455667788ull);
    std::vector<std::uint8_t> topic{'c', 'h', 'a', 't'};
    init.set_topic(topic);
    // 4 bytes before the payload, 12 of header (id 8, flags 2, two zero bytes), 8 of length and 1
    // of topic length make 25.
    EXPECT_EQ(init.buffer().size(), 25u + topic.size());
    auto wire = copy(init);
    EXPECT_EQ(wire, (std::vector<std::uint8_t>{1,    2,    3, 4,    5,    6,    7,    8,    0x80,
                                               0,    0,    0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                               0x77, 0x88, 4, 'c',  'h',  'a',  't'}));
    EXPECT_EQ(init.flags().to_binary(), "1000000000000000");

    auto back = MessageInit::parse(received(wire));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->message_id(), id);
    EXPECT_EQ(back->length(), 0x1122334455667788ull);
    EXPECT_TRUE(std::equal(topic.begin(), topic.end(), back->topic().begin()));
    // into_reply consumes the parsed packet and keeps its body, so the ACK is as long as the INIT
    // it answers and differs only in the added flag.
    auto ack = std::move(*back).into_reply();
    EXPECT_EQ(ack.flags().bits, Flags::kInit | Flags::kAck);
    EXPECT_EQ(ack.len(), wire.size());
}

// Two digits per byte, leading zero kept, so a field's place in the string is twice its byte
// offset.
std::string hex_of(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (auto b : bytes) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

// Every packet kind on the wire, byte for byte (id 0102030405060708).
TEST(MessagePacket, ByteTable) {
    const auto id = *MessageId::from_hex("0102030405060708");
    const std::vector<std::uint8_t> ab{'a', 'b'};
    const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    // Flags set here survive the typed wrappers, which add their own bit: kReply (0400) wrapped as
    // an INIT gives 8400, and its ACK 8500.
    auto with_id = [&](std::uint16_t flags = 0) {
        MessagePacket p;
        p.set_message_id(id);
        p.set_flags(Flags{flags});
        return p;
    };
    auto init = [&](std::uint16_t flags, std::uint64_t length, std::span<const std::uint8_t> t) {
        MessageInit m(with_id(flags));
        m.set_length(length);
        m.set_topic(t);
        return m;
    };
    auto chunk = [&] {
        MessageChunk m(with_id());
        m.set_chunk_idx(1);
        // 1300 is 0x514, the offset field in the CHUNK rows below.
        m.set_chunk_offset(1300);
        EXPECT_TRUE(m.set_chunk_data(hello));
        return m;
    };
    auto done = [&](std::span<const std::uint8_t> data, std::uint64_t count) {
        MessageDone m(with_id());
        m.set_chunk_count(count);
        m.set_checksum(blake3_hash(data));
        return m;
    };
    struct Case {
        const char* name;
        std::function<MessagePacket()> build;
        std::string wire;  // hex, spaces between the fields
    };
    // Written out rather than computed, so the table also pins the output of blake3_hash, which
    // the done packets use.
    const std::string hello_sum =
        "ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f";
    const std::string empty_sum =
        "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
    const std::vector<Case> cases = {
        {"INIT", [&] { return MessagePacket(init(0, 5, ab)); },
         "0102030405060708 8000 0000 0000000000000005 02 6162"},
        {"INIT of a reply", [&] { return MessagePacket(init(Flags::kReply, 5, ab)); },
         "0102030405060708 8400 0000 0000000000000005 02 6162"},
        {"INIT ACK", [&] { return init(0, 5, ab).into_reply(); },
         "0102030405060708 8100 0000 0000000000000005 02 6162"},
        {"INIT ACK of a reply", [&] { return init(Flags::kReply, 5, ab).into_reply(); },
         "0102030405060708 8500 0000 0000000000000005 02 6162"},
        {"INIT of an empty message", [&] { return MessagePacket(init(0, 0, {})); },
         "0102030405060708 8000 0000 0000000000000000 00"},
        {"CHUNK", [&] { return MessagePacket(chunk()); },
         "0102030405060708 1000 0000 0000000000000001 0000000000000514 0000000000000005 "
         "68656c6c6f"},
        {"CHUNK ACK", [&] { return chunk().into_reply(); },
         "0102030405060708 1100 0000 0000000000000001 0000000000000514 0000000000000005 "
         "68656c6c6f"},
        {"DONE", [&] { return MessagePacket(done(hello, 1)); },
         "0102030405060708 4000 0000 0000000000000001 " + hello_sum},
        {"DONE ACK", [&] { return done(hello, 1).into_reply(); },
         "0102030405060708 4100 0000 0000000000000001 " + hello_sum},
        {"DONE of an empty message", [&] { return MessagePacket(done({}, 0)); },
         "0102030405060708 4000 0000 0000000000000000 " + empty_sum},
        {"READ", [&] { return with_id(Flags::kRead); }, "0102030405060708 0800 0000"},
        {"READ ACK", [&] { return with_id(Flags::kRead | Flags::kAck); },
         "0102030405060708 0900 0000"},
        {"ABORT", [&] { return with_id(Flags::kAbort); }, "0102030405060708 2000 0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MessagePacket built = c.build();
        auto wire = c.wire;
        std::erase(wire, ' ');
        EXPECT_EQ(hex_of(built.bytes()), wire);
        // The receiver reads the same bytes back to the same flags and id.
        auto back = received(built.bytes());
        EXPECT_EQ(back.message_id(), id);
        EXPECT_EQ(back.flags().bits, built.flags().bits);
    }
    // The received forms of the bodies give back their fields.
    auto i = MessageInit::parse(received(init(0, 5, ab).bytes()));
    ASSERT_TRUE(i);
    EXPECT_EQ(i->length(), 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(i->topic().begin(), i->topic().end()), ab);
    auto c = MessageChunk::parse(received(chunk().bytes()));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->chunk_idx(), 1u);
    EXPECT_EQ(c->chunk_offset(), 1300u);
    EXPECT_EQ(std::vector<std::uint8_t>(c->data().begin(), c->data().end()), hello);
    auto d = MessageDone::parse(received(done(hello, 1).bytes()));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->chunk_count(), 1u);
    EXPECT_EQ(hex_of(d->checksum()), hello_sum);
}

TEST(MessagePacket, ChunkDataLimitsAndClamping) {
    MessageChunk chunk{MessagePacket()};
    chunk.set_chunk_idx(3);
    chunk.set_chunk_offset(3900);
    std::vector<std::uint8_t> data(1300, 0xAB);
    ASSERT_TRUE(chunk.set_chunk_data(data));
    EXPECT_EQ(chunk.buffer().size(), 40u + 1300);
    EXPECT_EQ(chunk.chunk_size(), 1300u);

    // One byte over the limit: 36 bytes of header and chunk fields plus 1364 of data make a
    // 1400-byte payload. The room is counted for the whole data field, not for what is left after
    // the 1300 bytes already there, since setting data replaces it.
    std::vector<std::uint8_t> too_big(1365);
    auto err = chunk.set_chunk_data(too_big);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().to_string(),
              "Insufficient capacity available, needed 1365 bytes, have 1364 bytes");
    EXPECT_EQ(chunk.chunk_size(), 1300u);  // unchanged
    std::vector<std::uint8_t> max(1364, 1);
    EXPECT_TRUE(chunk.set_chunk_data(max));

    // A declared size larger than the bytes present yields only the bytes present.
    MessageChunk lying{MessagePacket()};
    ASSERT_TRUE(lying.set_chunk_data(std::vector<std::uint8_t>(10, 7)));
    auto wire = copy(lying);
    // The size field starts at 12 + 8 + 8 = 28, and its lowest byte is the eighth, at 35. That
    // byte held 10.
    wire[28 + 7] = 200;  // declared size 200
    auto back = MessageChunk::parse(received(wire));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->chunk_size(), 10u);
    EXPECT_EQ(back->data().size(), 10u);
}

TEST(MessagePacket, DoneAndShortPackets) {
    MessageDone done{MessagePacket()};
    done.set_chunk_count(7);
    MessageDone::Checksum sum;
    for (std::size_t i = 0; i < sum.size(); ++i) {
        // Every byte differs, so a shifted or reordered checksum would not compare equal.
        sum[i] = static_cast<std::uint8_t>(i);
    }
    done.set_checksum(sum);
    EXPECT_EQ(done.buffer().size(), 56u);
    auto back = MessageDone::parse(received(copy(done)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->chunk_count(), 7u);
    EXPECT_EQ(back->checksum(), sum);

    // Each pair sits on both sides of the smallest length: INIT 12 + 8 + 1 = 21, CHUNK 12 + 3 * 8
    // = 36, DONE 12 + 8 + 32 = 52.
    struct Case {
        const char* name;
        std::size_t len;
        int kind;  // 0 init, 1 chunk, 2 done
        bool ok;
    } cases[] = {{"init 20", 20, 0, false}, {"init 21", 21, 0, true},  {"chunk 35", 35, 1, false},
                 {"chunk 36", 36, 1, true}, {"done 51", 51, 2, false}, {"done 52", 52, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All zero means no kind flag is set, and the longer packet of each pair still parses:
        // parse goes by length, and the caller has to choose the type from the flags.
        std::vector<std::uint8_t> bytes(c.len, 0);
        auto p = received(bytes);
        bool ok = c.kind == 0   ? MessageInit::parse(std::move(p)).has_value()
                  : c.kind == 1 ? MessageChunk::parse(std::move(p)).has_value()
                                : MessageDone::parse(std::move(p)).has_value();
        EXPECT_EQ(ok, c.ok);
    }
    // An INIT whose topic length points past the end cannot be read.
    std::vector<std::uint8_t> init(22, 0);
    // Byte 20 is the topic length. With 22 bytes in total only one topic byte is present where 5
    // are announced.
    init[20] = 5;
    EXPECT_FALSE(MessageInit::parse(received(init)));
    // One byte less than the 12-byte header. The buffer is built by hand because the received
    // helper calls value() on the result, and here the result is the failure itself.
    std::vector<std::uint8_t> header(11, 0);
    std::vector<std::uint8_t> raw(4 + header.size() + 28);
    EXPECT_FALSE(MessagePacket::received(PacketBuffer(std::move(raw), 4 + 11)));
}

}  // namespace
}  // namespace ravelnet
