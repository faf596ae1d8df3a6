#pragma once
// The message packet: the payload of a data-plane packet of type message. A 12-byte header
// (id, flags, reserved) and one of three bodies; every integer is big-endian.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet {

class MessageId {
  public:
    static constexpr std::size_t kSize = 8;
    using Bytes = std::array<std::uint8_t, kSize>;

    MessageId() = default;
    explicit MessageId(const Bytes& bytes) : bytes_(bytes) {}
    // Eight fresh random bytes.
    static MessageId random();
    // 16 hexadecimal digits; the texts are those the APIs report.
    static Result<MessageId, Error> from_hex(std::string_view text);

    const Bytes& as_bytes() const noexcept { return bytes_; }
    std::string as_hex() const;

    friend bool operator==(const MessageId&, const MessageId&) = default;
    friend auto operator<=>(const MessageId&, const MessageId&) = default;

  private:
    Bytes bytes_{};
};

inline constexpr std::string_view kMessageIdLengthError = "Message ID is 16 characters long";
inline constexpr std::string_view kMessageIdHexError = "MessageID is not valid hex";
inline constexpr std::string_view kMessageIdExpected = "A hex encoded message id (16 characters)";

struct Flags {
    static constexpr std::uint16_t kInit = 0x8000;
    static constexpr std::uint16_t kDone = 0x4000;
    static constexpr std::uint16_t kAbort = 0x2000;
    static constexpr std::uint16_t kChunk = 0x1000;
    static constexpr std::uint16_t kRead = 0x0800;
    static constexpr std::uint16_t kReply = 0x0400;
    static constexpr std::uint16_t kAck = 0x0100;

    std::uint16_t bits = 0;

    bool init() const noexcept { return bits & kInit; }
    bool done() const noexcept { return bits & kDone; }
    bool abort() const noexcept { return bits & kAbort; }
    bool chunk() const noexcept { return bits & kChunk; }
    bool read() const noexcept { return bits & kRead; }
    bool reply() const noexcept { return bits & kReply; }
    bool ack() const noexcept { return bits & kAck; }
    // 16 binary digits, zero-padded.
    std::string to_binary() const;
};

// Fails with "Insufficient capacity available, needed {} bytes, have {} bytes".
struct InsufficientChunkSpace {
    std::size_t available;
    std::size_t needed;
    std::string to_string() const;
};

// A message packet over one PacketBuffer. Every read checks the bytes present.
class MessagePacket {
  public:
    static constexpr std::size_t kHeaderSize = 12;

    // A new packet over a fresh buffer: header only, zeroed.
    MessagePacket();
    explicit MessagePacket(PacketBuffer buffer);
    // A received packet, viewed over exactly its payload; fails when shorter than a header.
    static Result<MessagePacket, Error> received(PacketBuffer buffer);

    MessageId message_id() const;
    void set_message_id(const MessageId& id);
    Flags flags() const;
    void set_flags(Flags flags);
    void add_flags(std::uint16_t bits) {
        set_flags(Flags{static_cast<std::uint16_t>(flags().bits | bits)});
    }

    // Payload bytes in use (header and body).
    std::span<const std::uint8_t> bytes() const noexcept { return buffer_.payload(); }
    std::size_t len() const noexcept { return buffer_.payload().size(); }

    PacketBuffer& buffer() noexcept { return buffer_; }
    PacketBuffer into_buffer() && { return std::move(buffer_); }

  protected:
    std::uint64_t read_u64(std::size_t offset) const;
    void write_u64(std::size_t offset, std::uint64_t value);
    std::span<std::uint8_t> room() noexcept { return buffer_.buffer_mut(); }
    void set_len(std::size_t n) { buffer_.set_size(n); }

    PacketBuffer buffer_;
};

// INIT: total length (u64) and topic (length byte + bytes).
class MessageInit : public MessagePacket {
  public:
    static constexpr std::size_t kMinLen = 21;

    // Adds INIT to the packet's flags.
    explicit MessageInit(MessagePacket packet);
    // A received packet with a complete INIT body.
    static Result<MessageInit, Error> parse(MessagePacket packet);

    std::uint64_t length() const { return read_u64(12); }
    void set_length(std::uint64_t length) { write_u64(12, length); }
    std::span<const std::uint8_t> topic() const;
    // At most 255 bytes; longer is a programming error (callers check first).
    void set_topic(std::span<const std::uint8_t> topic);
    // Adds ACK and gives the packet back.
    MessagePacket into_reply() &&;

  private:
    struct Parsed {};
    MessageInit(MessagePacket packet, Parsed) : MessagePacket(std::move(packet)) {}
};

// CHUNK: index, offset, size (u64 each) and the data.
class MessageChunk : public MessagePacket {
  public:
    static constexpr std::size_t kMinLen = 36;
    static constexpr std::size_t kMaxData = 1400 - kMinLen;

    explicit MessageChunk(MessagePacket packet);
    static Result<MessageChunk, Error> parse(MessagePacket packet);

    std::uint64_t chunk_idx() const { return read_u64(12); }
    void set_chunk_idx(std::uint64_t idx) { write_u64(12, idx); }
    std::uint64_t chunk_offset() const { return read_u64(20); }
    void set_chunk_offset(std::uint64_t offset) { write_u64(20, offset); }
    // The declared size, clamped to the bytes present.
    std::uint64_t chunk_size() const;
    std::span<const std::uint8_t> data() const;
    // Writes data and size; the packet is unchanged on failure.
    Result<void, InsufficientChunkSpace> set_chunk_data(std::span<const std::uint8_t> data);
    MessagePacket into_reply() &&;

  private:
    struct Parsed {};
    MessageChunk(MessagePacket packet, Parsed) : MessagePacket(std::move(packet)) {}
};

// DONE: chunk count (u64) and the BLAKE3 hash of the whole payload.
class MessageDone : public MessagePacket {
  public:
    static constexpr std::size_t kMinLen = 52;
    using Checksum = std::array<std::uint8_t, 32>;

    explicit MessageDone(MessagePacket packet);
    static Result<MessageDone, Error> parse(MessagePacket packet);

    std::uint64_t chunk_count() const { return read_u64(12); }
    void set_chunk_count(std::uint64_t count) { write_u64(12, count); }
    Checksum checksum() const;
    void set_checksum(const Checksum& checksum);
    MessagePacket into_reply() &&;

  private:
    struct Parsed {};
    MessageDone(MessagePacket packet, Parsed) : MessagePacket(std::move(packet)) {}
};

}  // namespace ravelnet

template <>
struct fmt::formatter<ravelnet::MessageId> : fmt::formatter<std::string> {
    auto format(const ravelnet::MessageId& id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(id.as_hex(), ctx);
    }
};
