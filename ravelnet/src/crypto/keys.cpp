// Node key pairs, x25519 agreement and overlay addresses.
#include "ravelnet/crypto/keys.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ravelnet/crypto/blake3.hpp"
#include "ravelnet/text.hpp"

namespace ravelnet {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Pkey private_pkey(const SecretKey::Bytes& bytes) {
    // Any 32 bytes are a valid x25519 private key, so only a lack of memory fails here.
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
    RAVELNET_EXPECT(key != nullptr, "An x25519 private key can be built from any 32 bytes; qed");
    return key;
}

std::string quoted_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\'' && c != '\\') {
        return fmt::format("'{}'", c);
    }
    if (c == '\'' || c == '\\') {
        return fmt::format("'\\{}'", c);
    }
    return fmt::format("'\\x{:02x}'", u);
}

}  // namespace

// ---- SecretKey ------------------------------------------------------------------------------

SecretKey::SecretKey() {
    RAVELNET_EXPECT(RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) == 1,
                    "The operating system's random source is available; qed");
}

SecretKey::~SecretKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

PublicKey SecretKey::public_key() const {
    const Pkey key = private_pkey(bytes_);
    PublicKey::Bytes out;
    std::size_t len = out.size();
    RAVELNET_EXPECT(
        EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) == 1 && len == out.size(),
        "An x25519 key has a 32-byte public key; qed");
    return PublicKey(out);
}

Result<SharedSecret, Error> SecretKey::shared_secret(const PublicKey& other) const {
    const Pkey own = private_pkey(bytes_);
    const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, other.as_bytes().data(),
                                                other.as_bytes().size()));
    RAVELNET_EXPECT(peer != nullptr, "An x25519 public key can be built from any 32 bytes; qed");
    const PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    RAVELNET_EXPECT(ctx != nullptr, "An x25519 key agreement context can be allocated; qed");
    RAVELNET_EXPECT(EVP_PKEY_derive_init(ctx.get()) == 1 &&
                        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1,
                    "An x25519 key agreement can be set up; qed");

    SharedSecret::Bytes agreed{};
    std::size_t len = agreed.size();
    // x25519 of a low-order point is all zeros, and OpenSSL refuses to return that; the key
    // comes from a remote peer, so this is an error and not an invariant. Check the bytes too
    // rather than rely on the library alone.
    static constexpr SharedSecret::Bytes kZero{};
    const bool ok = EVP_PKEY_derive(ctx.get(), agreed.data(), &len) == 1 && len == agreed.size() &&
                    CRYPTO_memcmp(agreed.data(), kZero.data(), agreed.size()) != 0;
    if (!ok) {
        ERR_clear_error();
        OPENSSL_cleanse(agreed.data(), agreed.size());
        return fail(std::string(kLowOrderKeyError));
    }
    SharedSecret secret(agreed);
    OPENSSL_cleanse(agreed.data(), agreed.size());
    return secret;
}

// ---- PublicKey ------------------------------------------------------------------------------

PublicKey PublicKey::from(const SecretKey& secret) {
    return secret.public_key();
}

Result<PublicKey, Error> PublicKey::parse(std::string_view hex) {
    // Longer text is refused rather than cut to its first 64 digits: trailing garbage in a
    // key is a mistake the user should see.
    if (hex.size() != 2 * kSize) {
        return fail(std::string(kHexLengthError));
    }
    Bytes bytes;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (hex_digit_value(hex[i]) < 0) {
            return fail(fmt::format("Invalid character {} at position {}", quoted_char(hex[i]), i));
        }
    }
    for (std::size_t i = 0; i < kSize; ++i) {
        bytes[i] = static_cast<std::uint8_t>(hex_digit_value(hex[2 * i]) << 4 |
                                             hex_digit_value(hex[2 * i + 1]));
    }
    return PublicKey(bytes);
}

std::string PublicKey::to_string() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * kSize, '0');
    for (std::size_t i = 0; i < kSize; ++i) {
        out[2 * i] = kDigits[bytes_[i] >> 4];
        out[2 * i + 1] = kDigits[bytes_[i] & 0xF];
    }
    return out;
}

bool PublicKey::is_low_order() const noexcept {
    // The u-coordinates of the points of order 1, 2, 4 and 8 on Curve25519 (0, 1, -1 and the
    // two of order 8), and p and p + 1, the other encodings below 2^255 of 0 and 1. The top bit
    // is not part of the coordinate: x25519 ignores it.
    static constexpr std::array<std::array<std::uint8_t, 32>, 7> kLowOrder = {{
        {},
        {0x01},
        {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
         0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
         0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
        {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1,
         0x55, 0x9c, 0x83, 0xef, 0x5b, 0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c,
         0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
        {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
        {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
        {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    }};
    auto u = bytes_;
    u[31] &= 0x7f;
    return std::find(kLowOrder.begin(), kLowOrder.end(), u) != kLowOrder.end();
}

boost::asio::ip::address_v6 PublicKey::address() const {
    boost::asio::ip::address_v6::bytes_type out;
    blake3_xof(bytes_, std::span(out.data(), out.size()));
    // 0x04 or 0x05 by the parity of the hashed first byte, so the address lies in 400::/7.
    out[0] = static_cast<std::uint8_t>(0x04 | (std::popcount(out[0]) & 1));
    return boost::asio::ip::address_v6(out);
}

}  // namespace ravelnet
