// Keys, x25519 agreement and overlay addresses, checked against RFC 7748 section 6.1.
#include <bit>
#include <new>
#include <ostream>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ravelnet/crypto/blake3.hpp"
#include "ravelnet/crypto/keys.hpp"

namespace ravelnet {
namespace {

// Checks key agreement against published vectors and fresh random keys, then settles which public
// keys are refused, how an address follows from the BLAKE3 hash of a key, which text parses as a
// key, and that secrets cannot be printed and are wiped on destruction. Known secret keys go from
// hex through unhex into SecretKey, while known public keys mostly go through PublicKey::parse, so
// the parser is exercised well beyond its own tests. The tests share nothing but constants and can
// run in any order.
template <std::size_t N>
std::array<std::uint8_t, N> unhex(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    // A wrong length is recorded but does not stop the function: ASSERT_EQ returns without a
    // value, so gtest allows it only in functions returning void.
    EXPECT_EQ(text.size(), 2 * N);
    for (std::size_t i = 0; i < N; ++i) {
        out[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(2 * i, 2)), nullptr, 16));
    }
    return out;
}

// The hex is in byte order, first byte first, and in lower case, because to_string() is compared
// with the two public keys below as text.
constexpr std::string_view kAliceSecret =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kAlicePublic =
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobSecret =
    "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPublic =
    "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kShared =
    "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(Keys, PublicKeysAndAgreementMatchRfc7748) {
    const SecretKey alice(unhex<32>(kAliceSecret));
    const SecretKey bob(unhex<32>(kBobSecret));
    // The public key can be derived in two ways, public_key() and PublicKey::from; each is held to
    // one of the vectors.
    EXPECT_EQ(alice.public_key().to_string(), kAlicePublic);
    EXPECT_EQ(PublicKey::from(bob).to_string(), kBobPublic);

    const auto ab = alice.shared_secret(bob.public_key());
    const auto ba = bob.shared_secret(alice.public_key());
    ASSERT_TRUE(ab.has_value()) << ab.error().message;
    ASSERT_TRUE(ba.has_value()) << ba.error().message;
    // The secret is the bare x25519 output. Hashing it or running a key derivation inside
    // shared_secret would break this comparison, and peers that still use the bare value.
    EXPECT_EQ(ab->as_bytes(), (unhex<32>(kShared)));
    EXPECT_EQ(ba->as_bytes(), (unhex<32>(kShared)));
    EXPECT_TRUE(*ab == *ba);
}

TEST(Keys, FreshSecretKeysAgree) {
    const SecretKey a;
    const SecretKey b;
    EXPECT_NE(a.as_bytes(), b.as_bytes());
    // Two keys can differ while one of them is all zero, so this separately catches a key that was
    // never filled.
    EXPECT_NE(a.as_bytes(), SecretKey::Bytes{});
    const auto ab = a.shared_secret(b.public_key());
    const auto ba = b.shared_secret(a.public_key());
    ASSERT_TRUE(ab && ba);
    EXPECT_TRUE(*ab == *ba);
    // A third party gets another secret.
    const SecretKey c;
    const auto ac = a.shared_secret(c.public_key());
    ASSERT_TRUE(ac);
    EXPECT_FALSE(*ab == *ac);
}

// Every point of small order, in canonical and non-canonical encodings, gives the all-zero
// agreement; a peer could send any of them, so they are refused rather than asserted on.
TEST(Keys, LowOrderPublicKeysAreRefused) {
    // The encodings are little-endian: p is 2^255 - 19, so its lowest byte comes first as 256 - 19
    // = 0xed, and p - 1 starts with 0xec.
    const std::string_view keys[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",  // 0
        "0100000000000000000000000000000000000000000000000000000000000000",  // 1
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p (= 0)
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1 (= 1)
        "0000000000000000000000000000000000000000000000000000000000000080",  // 0, top bit set
    };
    const SecretKey secret(unhex<32>(kAliceSecret));
    for (std::string_view hex : keys) {
        SCOPED_TRACE(hex);
        const auto key = PublicKey::parse(hex);
        ASSERT_TRUE(key);
        const auto shared = secret.shared_secret(*key);
        ASSERT_FALSE(shared);
        EXPECT_EQ(shared.error().message, kLowOrderKeyError);
        // Known as such without an agreement, with or without the top bit x25519 ignores.
        EXPECT_TRUE(key->is_low_order());
        auto flipped = key->as_bytes();
        // Byte 31 holds bits 248 to 255, so 0x80 is bit 255. For the last key in the list the flip
        // clears that bit and gives plain 0.
        flipped[31] ^= 0x80;
        EXPECT_TRUE(PublicKey(flipped).is_low_order());
        EXPECT_FALSE(secret.shared_secret(PublicKey(flipped)));
    }
    // A refusal leaves nothing behind: the next agreement works.
    EXPECT_TRUE(secret.shared_secret(PublicKey::parse(kBobPublic).value()));
}

// is_low_order names exactly the keys that give no agreement: none of the keys one bit away
// from a low-order one, nor fresh ones, is taken for one.
TEST(Keys, LowOrderCheckMatchesTheAgreement) {
    const SecretKey secret(unhex<32>(kAliceSecret));
    // Ends up with 4 * 255 one-bit neighbours and 64 fresh keys, 1084 in all.
    std::vector<PublicKey> keys;
    for (std::string_view hex : {
             "0000000000000000000000000000000000000000000000000000000000000000",
             "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
             "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
             "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         }) {
        const auto low = PublicKey::parse(hex).value();
        // Stops before bit 255, which x25519 ignores: flipping it would give the same point again,
        // not a neighbour.
        for (std::size_t bit = 0; bit < 255; ++bit) {
            auto bytes = low.as_bytes();
            // Bit 10, for example, is mask 0x04 in byte 1.
            bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            keys.emplace_back(bytes);
        }
    }
    for (int i = 0; i < 64; ++i) {
        keys.push_back(SecretKey().public_key());
    }
    for (const auto& key : keys) {
        SCOPED_TRACE(key.to_string());
        // Compares the two answers instead of expecting false, since a neighbour can itself be of
        // low order: key 0 with bit 0 flipped is 1, and p with bit 0 flipped is p - 1. Both sides
        // are true there.
        EXPECT_EQ(key.is_low_order(), !secret.shared_secret(key).has_value());
    }
}

TEST(Keys, AddressOfRfcAliceKey) {
    const auto key = PublicKey::parse(kAlicePublic);
    ASSERT_TRUE(key);
    // Address text drops leading zeros in each group: 520 stands for the bytes 05 20, and ab8 for
    // 0a b8.
    EXPECT_EQ(key->address().to_string(), "520:c662:fd00:9e92:5d99:34ed:ab8:82ab");
}

// The first address byte is 0x04 for a hash byte with an even number of one bits and 0x05 for
// an odd number; the other 15 bytes are the hash's.
TEST(Keys, AddressFirstByteFollowsParity) {
    // These have 0, 1, 2, 1, 8 and 7 one bits, so the expected first bytes alternate between 0x04
    // and 0x05.
    const std::uint8_t wanted[] = {0x00, 0x01, 0x03, 0x80, 0xff, 0x7f};
    for (std::uint8_t want : wanted) {
        SCOPED_TRACE(fmt::format("hash byte 0 = {:#04x}", want));
        // Find a key whose hash starts with the wanted byte (about 256 tries).
        PublicKey::Bytes bytes{};
        std::array<std::uint8_t, 16> hash{};
        // The counter fills the first four key bytes and the other 28 stay zero, so each try
        // hashes a different key.
        for (std::uint32_t i = 0;; ++i) {
            std::memcpy(bytes.data(), &i, sizeof i);
            blake3_xof(bytes, hash);
            if (hash[0] == want) {
                break;
            }
            // Bounds the search, so a hash that never yields the wanted byte fails the test
            // instead of hanging it.
            ASSERT_LT(i, 100000u);
        }
        const auto addr = PublicKey(bytes).address().to_bytes();
        EXPECT_EQ(addr[0], std::popcount(want) % 2 == 0 ? 0x04 : 0x05);
        // Hash byte 0 is not shifted along: it survives only as its parity, and hash byte 1 is
        // address byte 1.
        EXPECT_TRUE(std::equal(addr.begin() + 1, addr.end(), hash.begin() + 1));
    }
}

TEST(Keys, TextFormRoundTrips) {
    for (int i = 0; i < 8; ++i) {
        const PublicKey key = SecretKey().public_key();
        const std::string text = key.to_string();
        SCOPED_TRACE(text);
        ASSERT_EQ(text.size(), 64u);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
        // Comparing the result with a plain key also fails when parse returned an error, so no
        // separate check is needed.
        EXPECT_EQ(PublicKey::parse(text), key);
        EXPECT_EQ(fmt::format("{}", key), text);
    }
    std::string upper(kAlicePublic);
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(PublicKey::parse(upper), PublicKey::parse(kAlicePublic));
    // Either case is accepted, but output is lower case, so upper-case text does not come back as
    // it was typed.
    EXPECT_EQ(PublicKey::parse(upper)->to_string(), kAlicePublic);
}

TEST(Keys, ParseRefusesWhatIsNotAKey) {
    const std::string alice(kAlicePublic);
    struct Bad {
        std::string text;
        std::string error;
    };
    // Each entry has a single defect, so the expected message is unambiguous. Positions count
    // characters from 0, not bytes: the z at 63 is the second digit of the last byte. The 62-digit
    // entry shows that whole bytes are not enough, and the newline that unprintable characters are
    // reported escaped.
    const Bad cases[] = {
        {"", "Invalid string length"},
        {alice.substr(0, 63), "Invalid string length"},
        {alice.substr(0, 62), "Invalid string length"},
        {alice + "0", "Invalid string length"},
        // Longer text of even length is refused too, not cut to its first 64 digits.
        {alice + "00", "Invalid string length"},
        {alice + alice, "Invalid string length"},
        {fmt::format("g{}", alice.substr(1)), "Invalid character 'g' at position 0"},
        {alice.substr(0, 63) + "z", "Invalid character 'z' at position 63"},
        {alice.substr(0, 10) + " " + alice.substr(11), "Invalid character ' ' at position 10"},
        {alice.substr(0, 5) + "\n" + alice.substr(6), "Invalid character '\\x0a' at position 5"},
        {fmt::format("0x{}", alice.substr(2)), "Invalid character 'x' at position 1"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = PublicKey::parse(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
}

TEST(Keys, EqualityAndHashUseTheBytesAsGiven) {
    // 0 and p encode the same field element but are different keys with different addresses.
    const auto zero = PublicKey::parse(std::string(64, '0')).value();
    const auto p =
        PublicKey::parse("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")
            .value();
    EXPECT_NE(zero, p);
    EXPECT_NE(zero.address(), p.address());
    // Ordering must agree with equality: the repeated zero collapses while p stays, leaving two.
    std::set<PublicKey> keys{zero, p, zero};
    EXPECT_EQ(keys.size(), 2u);
    // Equal keys must hash alike however they were made, here parsed from text and derived from
    // the secret, or lookups in unordered containers would miss.
    EXPECT_EQ(std::hash<PublicKey>{}(PublicKey::parse(kBobPublic).value()),
              std::hash<PublicKey>{}(SecretKey(unhex<32>(kBobSecret)).public_key()));
}

// Satisfied when the stream expression compiles for a const T, so the assertions below stop the
// build as soon as someone adds a matching operator.
template <class T>
concept Streamable = requires(std::ostream& os, const T& t) {
    os << t;
};

static_assert(!Streamable<SecretKey>, "a secret key must not be printable");
static_assert(!Streamable<SharedSecret>, "a shared secret must not be printable");
static_assert(!fmt::is_formattable<SecretKey>::value, "a secret key must not be printable");
static_assert(!fmt::is_formattable<SharedSecret>::value, "a shared secret must not be printable");

TEST(Keys, SecretKeyWipesItsBytes) {
    // The object lives in storage the test owns, so its bytes can still be read after the
    // destructor has run.
    alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
    auto* key = new (storage) SecretKey(unhex<32>(kAliceSecret));
    // Proves the key was really there beforehand; otherwise zeros afterwards would say nothing
    // about wiping.
    ASSERT_EQ(std::memcmp(key->as_bytes().data(), unhex<32>(kAliceSecret).data(), 32), 0);
    key->~SecretKey();
    // Covers the full size of the object, not just the 32 key bytes, so a new member that stays
    // non-zero after destruction fails here.
    for (unsigned char b : storage) {
        EXPECT_EQ(b, 0);
    }
}

}  // namespace
}  // namespace ravelnet
