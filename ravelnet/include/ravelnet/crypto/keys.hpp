#pragma once
// Node keys, overlay addresses and end-to-end packet encryption.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/address_v6.hpp>

#include "ravelnet/result.hpp"

namespace ravelnet {

class PacketBuffer;
class SecretKey;

// Errors of PublicKey::parse.
inline constexpr std::string_view kHexLengthError = "Invalid string length";
// What a structured-document reader expects where a public key belongs.
inline constexpr std::string_view kPublicKeyExpecting = "A hex encoded public key (64 characters)";

// An x25519 public key (u-coordinate). Equality and the overlay address both use the 32 bytes
// as given, so two encodings of one curve point are two keys with two addresses.
class PublicKey {
  public:
    static constexpr std::size_t kSize = 32;
    using Bytes = std::array<std::uint8_t, kSize>;

    PublicKey() = default;
    explicit PublicKey(const Bytes& bytes) : bytes_(bytes) {}

    // The public key of a secret key (same as secret.public_key()).
    static PublicKey from(const SecretKey& secret);

    // Exactly 64 hexadecimal digits of either case. Fails with kHexLengthError for any other
    // length (longer text is refused, not cut) and with "Invalid character 'c' at position i"
    // for a non-hexadecimal character.
    static Result<PublicKey, Error> parse(std::string_view hex);

    const Bytes& as_bytes() const noexcept { return bytes_; }
    // Whether the key is a point of small order (or an encoding of one): x25519 with it gives
    // the all-zero secret whatever the own key, so no real node has it.
    bool is_low_order() const noexcept;
    // The node's overlay address in 400::/7.
    boost::asio::ip::address_v6 address() const;
    std::string to_string() const;

    friend bool operator==(const PublicKey&, const PublicKey&) = default;
    friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

    // The key bytes are uniformly distributed, so any eight of them make a good hash.
    std::size_t hash() const noexcept {
        std::size_t h;
        std::memcpy(&h, bytes_.data(), sizeof h);
        return h;
    }

  private:
    Bytes bytes_{};
};

class SharedSecret;

// The error of SecretKey::shared_secret for a public key of low order.
inline constexpr std::string_view kLowOrderKeyError =
    "Public key of low order, no shared secret with it";

// An x25519 static secret: the raw random bytes (x25519 clamps them when the key is used).
// Wipes itself; has no text form and is never printed.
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
    // Fails with kLowOrderKeyError for a low-order public key (the agreement would be all
    // zeros): the key comes from a remote peer.
    Result<SharedSecret, Error> shared_secret(const PublicKey& other) const;

  private:
    Bytes bytes_{};
};

// The AES-256-GCM key two nodes share. Copies share one prepared key schedule; encrypt and
// decrypt may be called from many threads at once. Wipes itself; never printed.
class SharedSecret {
  public:
    static constexpr std::size_t kSize = 32;
    using Bytes = std::array<std::uint8_t, kSize>;

    explicit SharedSecret(const Bytes& bytes);
    SharedSecret(const SharedSecret&) = default;
    SharedSecret& operator=(const SharedSecret&) = default;
    ~SharedSecret();

    const Bytes& as_bytes() const noexcept;

    // Encrypts bytes [0, size) of the buffer in place under a fresh random nonce, writes the
    // tag and the nonce behind them and returns the wire bytes: ciphertext (size), tag (16),
    // nonce (12).
    std::vector<std::uint8_t> encrypt(PacketBuffer buffer) const;
    // Decrypts in place; fails with kDecryptionError when the data is shorter than 32 bytes or
    // the tag does not match.
    Result<PacketBuffer, Error> decrypt(std::vector<std::uint8_t> data) const;
    // Decrypts the start of a packet that was cut to fit an ICMP quote: the first bytes of its
    // ciphertext followed by its tag and nonce (at least 32 bytes in all). The tag covers the
    // whole packet, so nothing is authenticated: the caller must check what it gets. Gives the
    // plaintext of the bytes kept, header included.
    Result<std::vector<std::uint8_t>, Error> decrypt_cut(std::span<const std::uint8_t> data) const;

    // Constant time.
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

    // 1432 zero bytes, size 0.
    PacketBuffer();
    // Takes over bytes that hold header + payload + trailer room; size = header + payload.
    // Needs at least 32 bytes and size <= bytes.size() - 28.
    PacketBuffer(std::vector<std::uint8_t> bytes, std::size_t size);

    // Payload room: bytes 4 up to (length - 28).
    std::span<std::uint8_t> buffer_mut() noexcept;
    std::span<const std::uint8_t> buffer() const noexcept;
    // Records that the payload holds n bytes (n must fit the payload room); size = n + 4.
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

template <>
struct std::hash<ravelnet::PublicKey> {
    std::size_t operator()(const ravelnet::PublicKey& k) const noexcept { return k.hash(); }
};

template <>
struct fmt::formatter<ravelnet::PublicKey> : fmt::formatter<std::string> {
    auto format(const ravelnet::PublicKey& k, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(k.to_string(), ctx);
    }
};
