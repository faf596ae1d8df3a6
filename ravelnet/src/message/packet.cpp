/*
 * Reads and writes message packets in place in a packet buffer: a header with id and flags, then
 * fields that depend on whether the packet is an INIT, CHUNK or DONE. A typed packet is made in
 * one of two ways: its constructor adds the type's flag and resets the length for a packet to be
 * filled in, while parse checks the length of one that came and keeps its contents. The accessors
 * rely on those length checks. into_reply turns a typed packet into its own acknowledgement in the
 * same buffer.
 */
#include "ravelnet/message/packet.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <bitset>

#include "ravelnet/text.hpp"

namespace ravelnet {
namespace {}  // namespace

MessageId MessageId::random() {
    Bytes b;
    // RAND_bytes returns 1 only on success; b is not initialised, so its bytes must not become an
    // id otherwise.
    RAVELNET_EXPECT(RAND_bytes(b.data(), static_cast<int>(b.size())) == 1,
                    "secure random source works; qed");
    return MessageId(b);
}

Result<MessageId, Error> MessageId::from_hex(std::string_view text) {
    // Checked first, so that both digit reads below stay within the text.
    if (text.size() != 2 * kSize) {
        return fail(std::string(kMessageIdLengthError));
    }
    Bytes b;
    for (std::size_t i = 0; i < kSize; ++i) {
        int hi = hex_digit_value(text[2 * i]);
        int lo = hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return fail(std::string(kMessageIdHexError));
        }
        // "a3" gives hi 10 and lo 3, so 10 << 4 | 3 = 0xa3.
        b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return MessageId(b);
}

std::string MessageId::as_hex() const {
    // Two digits per byte keep leading zeros (5 becomes "05"), so from_hex accepts the result.
    return fmt::format("{:02x}", fmt::join(bytes_, ""));
}

std::string Flags::to_binary() const {
    return std::bitset<16>(bits).to_string();
}

std::string InsufficientChunkSpace::to_string() const {
    return fmt::format("Insufficient capacity available, needed {} bytes, have {} bytes", needed,
                       available);
}

MessagePacket::MessagePacket() : MessagePacket(PacketBuffer()) {}

MessagePacket::MessagePacket(PacketBuffer buffer) : buffer_(std::move(buffer)) {
    // Drops whatever length the buffer had, which is why received() does not pass its buffer
    // through here.
    buffer_.set_size(kHeaderSize);
}

Result<MessagePacket, Error> MessagePacket::received(PacketBuffer buffer) {
    if (buffer.payload().size() < kHeaderSize) {
        return fail("message packet too short for its header");
    }
    MessagePacket p(PacketBuffer{});
    p.buffer_ = std::move(buffer);
    return p;
}

MessageId MessagePacket::message_id() const {
    MessageId::Bytes b;
    std::copy_n(bytes().begin(), b.size(), b.begin());
    return MessageId(b);
}

void MessagePacket::set_message_id(const MessageId& id) {
    std::copy(id.as_bytes().begin(), id.as_bytes().end(), room().begin());
}

Flags MessagePacket::flags() const {
    auto b = bytes();
    // High byte first: 0x01 and 0x80 give 0x0180.
    return Flags{static_cast<std::uint16_t>(b[8] << 8 | b[9])};
}

void MessagePacket::set_flags(Flags flags) {
    room()[8] = static_cast<std::uint8_t>(flags.bits >> 8);
    room()[9] = static_cast<std::uint8_t>(flags.bits);
}

std::uint64_t MessagePacket::read_u64(std::size_t offset) const {
    auto b = buffer_.buffer();
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        v = v << 8 | b[offset + i];
    }
    return v;
}

void MessagePacket::write_u64(std::size_t offset, std::uint64_t value) {
    auto b = room();
    for (std::size_t i = 0; i < 8; ++i) {
        // Big-endian, as read_u64 expects: 0x0102 at offset 28 puts 0x01 in byte 34 and 0x02 in
        // byte 35.
        b[offset + 7 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

MessageInit::MessageInit(MessagePacket packet) : MessagePacket(std::move(packet)) {
    add_flags(Flags::kInit);
    room()[20] = 0;
    set_len(kMinLen);
}

Result<MessageInit, Error> MessageInit::parse(MessagePacket packet) {
    // The minimum comes first, so the topic length in byte 20 is read only from a long enough
    // packet; topic() then stays within bounds.
    if (packet.len() < kMinLen || packet.len() < kMinLen + packet.bytes()[20]) {
        return fail("INIT packet too short");
    }
    // The Parsed tag picks the constructor that keeps the contents; the other would reset the
    // topic length.
    return MessageInit(std::move(packet), Parsed{});
}

std::span<const std::uint8_t> MessageInit::topic() const {
    return bytes().subspan(kMinLen, bytes()[20]);
}

void MessageInit::set_topic(std::span<const std::uint8_t> topic) {
    // The length has a single byte on the wire; a larger size would be cut by the cast below.
    RAVELNET_EXPECT(topic.size() <= 255, "Topic can be 255 bytes long at most");
    room()[20] = static_cast<std::uint8_t>(topic.size());
    std::copy(topic.begin(), topic.end(), room().begin() + kMinLen);
    set_len(kMinLen + topic.size());
}

MessagePacket MessageInit::into_reply() && {
    add_flags(Flags::kAck);
    return MessagePacket::received(std::move(buffer_)).value();
}

MessageChunk::MessageChunk(MessagePacket packet) : MessagePacket(std::move(packet)) {
    add_flags(Flags::kChunk);
    write_u64(28, 0);
    set_len(kMinLen);
}

Result<MessageChunk, Error> MessageChunk::parse(MessagePacket packet) {
    if (packet.len() < kMinLen) {
        return fail("CHUNK packet too short");
    }
    return MessageChunk(std::move(packet), Parsed{});
}

std::uint64_t MessageChunk::chunk_size() const {
    // The announced size is the sender's word, so it is capped by what came: 1000 announced with
    // 400 bytes present gives 400.
    return std::min<std::uint64_t>(read_u64(28), len() - kMinLen);
}

std::span<const std::uint8_t> MessageChunk::data() const {
    return bytes().subspan(kMinLen, static_cast<std::size_t>(chunk_size()));
}

Result<void, InsufficientChunkSpace> MessageChunk::set_chunk_data(
    std::span<const std::uint8_t> data) {
    std::size_t available = room().size() - kMinLen;
    // Tested before any write, so a refused chunk leaves the packet as it was.
    if (data.size() > available) {
        return unexpected(InsufficientChunkSpace{available, data.size()});
    }
    write_u64(28, data.size());
    std::copy(data.begin(), data.end(), room().begin() + kMinLen);
    set_len(kMinLen + data.size());
    return {};
}

MessagePacket MessageChunk::into_reply() && {
    // The flag goes in before buffer_ is moved out; the id and the other flags stay, so the sender
    // can match the reply.
    add_flags(Flags::kAck);
    return MessagePacket::received(std::move(buffer_)).value();
}

MessageDone::MessageDone(MessagePacket packet) : MessagePacket(std::move(packet)) {
    // Leaves the checksum bytes as they are; set_checksum fills them in.
    add_flags(Flags::kDone);
    set_len(kMinLen);
}

Result<MessageDone, Error> MessageDone::parse(MessagePacket packet) {
    if (packet.len() < kMinLen) {
        return fail("DONE packet too short");
    }
    return MessageDone(std::move(packet), Parsed{});
}

MessageDone::Checksum MessageDone::checksum() const {
    Checksum c;
    std::copy_n(bytes().begin() + 20, c.size(), c.begin());
    return c;
}

void MessageDone::set_checksum(const Checksum& checksum) {
    std::copy(checksum.begin(), checksum.end(), room().begin() + 20);
}

MessagePacket MessageDone::into_reply() && {
    add_flags(Flags::kAck);
    return MessagePacket::received(std::move(buffer_)).value();
}

}  // namespace ravelnet
