#pragma once
// Node keys, overlay addresses and end-to-end packet encryption.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "ravelnet/result.hpp"

namespace ravelnet {

class PacketBuffer;

// An x25519 public key (u-coordinate). Equality and the overlay address both use the 32 bytes
// as given.
class PublicKey {
  public:
    static constexpr std::size_t kSize = 32;
    using Bytes = std::array<std::uint8_t, kSize>;

    PublicKey() = default;
    explicit PublicKey(const Bytes& bytes) : bytes_(bytes) {}

    // 64 hexadecimal digits of either case.
    static Result<PublicKey, Error> parse(std::string_view hex);

    const Bytes& as_bytes() const noexcept { return bytes_; }
    // The node's overlay address in 400::/7.
    boost::asio::ip::address_v6 address() const;
    std::string to_string() const;

    friend bool operator==(const PublicKey&, const PublicKey&) = default;
    friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

  private:
    Bytes bytes_{};
};

class SharedSecret;

// An x25519 static secret. Wipes itself; never printed.
class SecretKey {
  public:
    static constexpr std::size_t kSize = 32;
    using Bytes = std::array<std::uint8_t, kSize>;

    // A fresh key from the operating system's secure random source.
    SecretKey();
    explicit SecretKey(const Bytes& bytes) : bytes_(bytes) {}
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey();

    const Bytes& as_bytes() const noexcept { return bytes_; }
    PublicKey public_key() const;
    // Fails for a low-order public key (the agreement would be all zeros).
    Result<SharedSecret, Error> shared_secret(const PublicKey& other) const;

  private:
    Bytes bytes_{};
};

// The AES-256-GCM key two nodes share. The key schedule is prepared once, here.
class SharedSecret {
  public:
    static constexpr std::size_t kSize = 32;
    using Bytes = std::array<std::uint8_t, kSize>;

    explicit SharedSecret(const Bytes& bytes);
    SharedSecret(const SharedSecret&) = default;
    SharedSecret& operator=(const SharedSecret&) = default;
    ~SharedSecret();

    const Bytes& as_bytes() const noexcept;

    // Encrypts bytes [0, size) of the buffer in place, appends tag and nonce and returns the
    // wire bytes (size + 28).
    std::vector<std::uint8_t> encrypt(PacketBuffer buffer) const;
    // Decrypts in place; fails with DecryptionError's text.
    Result<PacketBuffer, Error> decrypt(std::vector<std::uint8_t> data) const;

    friend bool operator==(const SharedSecret& a, const SharedSecret& b) noexcept;

  private:
    struct State;
    std::shared_ptr<const State> state_;
};

inline constexpr std::string_view kDecryptionError =
    "Decryption failed, invalid or insufficient encrypted content for this key";

// One packet: 4 header bytes, 1400 bytes of payload room, 28 bytes for tag and nonce.
class PacketBuffer {
  public:
    static constexpr std::size_t kHeaderSize = 4;
    static constexpr std::size_t kPayloadRoom = 1400;
    static constexpr std::size_t kTrailerSize = 28;
    static constexpr std::size_t kTotal = kHeaderSize + kPayloadRoom + kTrailerSize;

    PacketBuffer();
    // Takes over bytes that hold header + payload + trailer room; size = header + payload.
    PacketBuffer(std::vector<std::uint8_t> bytes, std::size_t size);

    // Payload room: bytes 4 up to (length - 28).
    std::span<std::uint8_t> buffer_mut() noexcept;
    std::span<const std::uint8_t> buffer() const noexcept;
    // Records that the payload holds n bytes.
    void set_size(std::size_t n) noexcept;
    std::size_t size() const noexcept { return size_; }
    std::span<std::uint8_t, 4> header_mut() noexcept;
    std::span<const std::uint8_t, 4> header() const noexcept;
    // The payload in use: bytes 4 up to the size.
    std::span<const std::uint8_t> payload() const noexcept;

    std::vector<std::uint8_t>& raw() noexcept { return data_; }
    const std::vector<std::uint8_t>& raw() const noexcept { return data_; }

  private:
    std::vector<std::uint8_t> data_;
    std::size_t size_ = 0;
};

}  // namespace ravelnet
