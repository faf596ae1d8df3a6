// Packet buffers and AES-256-GCM in place: layout, round trips and tampering.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/hex_bytes.hpp"

#include "ravelnet/crypto/keys.hpp"

namespace ravelnet {
namespace {

// Sends packets through encrypt and decrypt and checks where each byte ends up, that the work
// stays in one allocation, and that altered input is refused with an error. A buffer holds a
// 4-byte header, room for 1400 payload bytes and the trailer; on the wire, header and payload
// become ciphertext, followed by a 16-byte tag and a 12-byte nonce. The fixture derives the same
// secret from both ends of a fresh key pair, so what one side seals the other opens. Encrypting
// consumes the packet, so tests save what they want to compare first.
constexpr std::size_t kTrailer = PacketBuffer::kTrailerSize;

// gtest builds a new fixture for each test, so the keys differ from test to test and nothing
// carries over.
class PacketCrypto : public ::testing::Test {
  protected:
    SecretKey alice_;
    SecretKey bob_;
    // Members are initialised in declaration order, so both secret keys must stay above the two
    // agreements that read them.
    SharedSecret alice_to_bob_ = alice_.shared_secret(bob_.public_key()).value();
    SharedSecret bob_to_alice_ = bob_.shared_secret(alice_.public_key()).value();

    // A buffer with a recognisable header and payload of n bytes.
    static PacketBuffer packet(std::size_t n) {
        // n must not exceed 1400, the payload room; the fill loop does not check it.
        PacketBuffer b;
        auto h = b.header_mut();
        h[0] = 0x10;
        h[1] = 0x01;
        h[2] = 0;
        h[3] = 0;
        auto room = b.buffer_mut();
        for (std::size_t i = 0; i < n; ++i) {
            // Gives 3, 10, 17 and so on, modulo 256. As 7 is odd, the pattern repeats only after
            // 256 bytes, so payload shifted by fewer bytes shows up as a mismatch.
            room[i] = static_cast<std::uint8_t>(i * 7 + 3);
        }
        b.set_size(n);
        return b;
    }
};

TEST_F(PacketCrypto, FreshBufferLayout) {
    PacketBuffer b;
    // 1432 is 4 header bytes, 1400 of payload room and 28 for the trailer.
    EXPECT_EQ(b.raw().size(), 1432u);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.buffer().size(), 1400u);
    EXPECT_EQ(b.buffer_mut().data(), b.raw().data() + 4);
    EXPECT_TRUE(b.payload().empty());
    EXPECT_TRUE(std::all_of(b.raw().begin(), b.raw().end(), [](std::uint8_t x) { return x == 0; }));

    b.buffer_mut()[0] = 0xAB;
    b.header_mut()[3] = 0xCD;
    b.set_size(1);
    // set_size counts payload only, while size() includes the header: 1 becomes 5. buffer() is the
    // whole room, payload() just the part in use.
    EXPECT_EQ(b.size(), 5u);
    ASSERT_EQ(b.payload().size(), 1u);
    EXPECT_EQ(b.payload()[0], 0xAB);
    EXPECT_EQ(b.raw()[3], 0xCD);
    EXPECT_EQ(b.raw()[4], 0xAB);
    b.set_size(1400);
    EXPECT_EQ(b.size(), 1404u);
}

TEST_F(PacketCrypto, RoundTripInPlace) {
    // The ends of the range matter most: 0 leaves only the header to encrypt, and 1400 fills the
    // buffer to its last byte, 1400 + 4 + 28 = 1432.
    for (std::size_t n : {0, 1, 15, 16, 17, 100, 1280, 1400}) {
        SCOPED_TRACE(n);
        PacketBuffer plain = packet(n);
        const std::vector<std::uint8_t> header(plain.header().begin(), plain.header().end());
        const std::vector<std::uint8_t> payload(plain.payload().begin(), plain.payload().end());
        // Kept as an address to compare with later; the vector itself is moved along, which keeps
        // its allocation.
        const std::uint8_t* allocation = plain.raw().data();

        std::vector<std::uint8_t> wire = alice_to_bob_.encrypt(std::move(plain));
        ASSERT_EQ(wire.size(), n + 4 + kTrailer);
        EXPECT_EQ(wire.data(), allocation) << "encryption must stay in the packet's buffer";
        // Ciphertext could match the header by chance, about once in 2^32 packets.
        EXPECT_NE(std::vector<std::uint8_t>(wire.begin(), wire.begin() + 4), header)
            << "the header is encrypted with the payload";

        auto opened = bob_to_alice_.decrypt(std::move(wire));
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(opened->raw().data(), allocation) << "decryption must stay in the same buffer";
        EXPECT_EQ(opened->size(), n + 4);
        // The trailer's room stays in the raw storage after decryption, though size() no longer
        // counts it.
        EXPECT_EQ(opened->raw().size(), n + 4 + kTrailer);
        EXPECT_EQ(std::vector<std::uint8_t>(opened->header().begin(), opened->header().end()),
                  header);
        EXPECT_EQ(std::vector<std::uint8_t>(opened->payload().begin(), opened->payload().end()),
                  payload);
        // After decryption the payload room is exactly the payload.
        EXPECT_EQ(opened->buffer().size(), n);
    }
}

TEST_F(PacketCrypto, HeaderOnlyPacketIs32BytesAndDecryptsToEmptyPayload) {
    std::vector<std::uint8_t> wire = alice_to_bob_.encrypt(packet(0));
    ASSERT_EQ(wire.size(), 32u);
    auto opened = bob_to_alice_.decrypt(std::move(wire));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), 4u);
    EXPECT_TRUE(opened->payload().empty());
    EXPECT_TRUE(opened->buffer().empty());
    EXPECT_EQ(opened->header()[0], 0x10);
    EXPECT_EQ(opened->header()[1], 0x01);
}

TEST_F(PacketCrypto, ShortInputFails) {
    // These all lie below the 32-byte minimum. 28 is a tag and nonce with no ciphertext, and 31 is
    // one byte short of a full header. The error is the same as for a failed tag, so a caller
    // cannot tell the two apart.
    for (std::size_t n : {0, 1, 16, 28, 31}) {
        SCOPED_TRACE(n);
        auto r = alice_to_bob_.decrypt(std::vector<std::uint8_t>(n, 0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kDecryptionError);
    }
    // A real 32-byte packet cut by one byte fails too.
    std::vector<std::uint8_t> wire = alice_to_bob_.encrypt(packet(0));
    // Removing the first byte leaves tag and nonce whole at the end, so it is the ciphertext that
    // is short.
    wire.erase(wire.begin());
    EXPECT_FALSE(bob_to_alice_.decrypt(std::move(wire)));
}

TEST_F(PacketCrypto, NoncesAreFreshPerPacket) {
    const auto a = alice_to_bob_.encrypt(packet(64));
    const auto b = alice_to_bob_.encrypt(packet(64));
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(std::vector<std::uint8_t>(a.end() - 12, a.end()),
              std::vector<std::uint8_t>(b.end() - 12, b.end()));
    // Both packets carry the same 68 bytes of header and payload under the same key, so only the
    // nonce can make the ciphertexts differ.
    EXPECT_NE(std::vector<std::uint8_t>(a.begin(), a.begin() + 68),
              std::vector<std::uint8_t>(b.begin(), b.begin() + 68));
}

// A forked child must not hand out the nonces its parent is about to use under the same key.
TEST_F(PacketCrypto, ForkedChildDrawsOtherNonces) {
    auto nonce_of = [](const std::vector<std::uint8_t>& wire) {
        return std::vector<std::uint8_t>(wire.end() - 12, wire.end());
    };
    // Start a batch of nonces in this thread before forking.
    (void)alice_to_bob_.encrypt(packet(1));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips exit handlers and stream flushing; returning
    // from the test body would carry on the remaining tests in a second process.
    if (child == 0) {
        ::close(fds[0]);
        const auto nonce = nonce_of(alice_to_bob_.encrypt(packet(1)));
        // Twelve bytes are far below the pipe's atomic write limit, so they arrive in one piece.
        // The exit status carries the outcome, since a gtest failure in the child would not reach
        // the parent.
        const bool written = ::write(fds[1], nonce.data(), nonce.size()) == 12;
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::vector<std::uint8_t> child_nonce(12);
    // The parent has closed its own write end, so if the child dies without writing, this returns
    // 0 instead of blocking.
    const ssize_t got = ::read(fds[0], child_nonce.data(), child_nonce.size());
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 12);
    // Drawn after the fork, from the state the child also inherited. Taking it before would
    // compare with a nonce the child never stood to repeat.
    const auto parent_nonce = nonce_of(alice_to_bob_.encrypt(packet(1)));
    EXPECT_NE(child_nonce, parent_nonce);
}

// Flipping any single bit of ciphertext, tag or nonce makes decryption fail.
TEST_F(PacketCrypto, EveryBitFlipIsDetected) {
    constexpr std::size_t kPayload = 20;
    const std::vector<std::uint8_t> wire = alice_to_bob_.encrypt(packet(kPayload));
    const std::size_t ct = kPayload + 4;
    struct Region {
        const char* name;
        std::size_t from;
        std::size_t to;
    };
    // Half-open ranges: with 24 bytes of ciphertext, the tag is bytes 24 to 39 and the nonce 40 to
    // 51, giving 52 * 8 = 416 flips.
    const Region regions[] = {
        {"ciphertext", 0, ct},
        {"tag", ct, ct + 16},
        {"nonce", ct + 16, ct + 28},
    };
    ASSERT_EQ(wire.size(), ct + 28);
    // The untouched packet must open, or the failures below would prove nothing about the flips.
    ASSERT_TRUE(bob_to_alice_.decrypt(wire));
    for (const Region& r : regions) {
        for (std::size_t byte = r.from; byte < r.to; ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                SCOPED_TRACE(fmt::format("{} byte {} bit {}", r.name, byte - r.from, bit));
                std::vector<std::uint8_t> forged = wire;
                forged[byte] ^= static_cast<std::uint8_t>(1u << bit);
                auto out = bob_to_alice_.decrypt(std::move(forged));
                ASSERT_FALSE(out);
                EXPECT_EQ(out.error().message, kDecryptionError);
            }
        }
    }
}

TEST_F(PacketCrypto, OtherTampersFail) {
    const std::vector<std::uint8_t> wire = alice_to_bob_.encrypt(packet(50));
    struct Tamper {
        const char* name;
        std::vector<std::uint8_t> data;
    };
    std::vector<Tamper> cases;
    // Tag and nonce are located from the end, so losing or gaining a last byte shifts both;
    // dropping the first byte leaves them in place and changes the ciphertext.
    cases.push_back({"truncated", {wire.begin(), wire.end() - 1}});
    cases.push_back({"extended", wire});
    cases.back().data.push_back(0);
    cases.push_back({"prefix dropped", {wire.begin() + 1, wire.end()}});
    auto zero_tag = wire;
    // From 28 to 12 bytes before the end is exactly the tag; the nonce stays valid.
    std::fill(zero_tag.end() - 28, zero_tag.end() - 12, 0);
    cases.push_back({"zero tag", zero_tag});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(bob_to_alice_.decrypt(std::move(c.data)));
    }
    // Another key cannot open it.
    const SecretKey eve;
    const SharedSecret eve_secret = eve.shared_secret(alice_.public_key()).value();
    EXPECT_FALSE(eve_secret.decrypt(wire));
    // A failed attempt does not disturb the next one on the same secret.
    EXPECT_TRUE(bob_to_alice_.decrypt(wire));
}

// The wire form is plain AES-256-GCM: ciphertext, tag, nonce. Checked with test case 15 of the
// GCM paper (McGrew and Viega), a 64-byte message without associated data.
TEST(PacketCryptoVector, DecryptsGcmTestCase15) {
    const auto key =
        testing::hex_bytes("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    SharedSecret::Bytes bytes;
    // Copies as many bytes as the hex gives, so it must be 64 digits to fill the key without
    // overrunning it.
    std::copy(key.begin(), key.end(), bytes.begin());
    const SharedSecret secret(bytes);
    std::vector<std::uint8_t> wire = testing::hex_bytes(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
        "56828838c5f61e6393ba7a0abcc9f662898015ad");
    const auto tag = testing::hex_bytes("b094dac5d93471bdec1a502270e3cc6c");
    const auto nonce = testing::hex_bytes("cafebabefacedbaddecaf888");
    // The order is fixed by the wire form: tag first, nonce last.
    wire.insert(wire.end(), tag.begin(), tag.end());
    wire.insert(wire.end(), nonce.begin(), nonce.end());
    const auto plain = testing::hex_bytes(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
        "49a6b525b16aedf5aa0de657ba637b391aafd255");

    // encrypt picks its own nonce, so a published vector can be checked only in this direction.
    auto opened = secret.decrypt(std::move(wire));
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->size(), plain.size());
    // The packet has no separate header in the vector: the first 4 of the 64 plaintext bytes land
    // there and the other 60 become payload.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 4, opened->header().begin()));
    EXPECT_TRUE(std::equal(plain.begin() + 4, plain.end(), opened->payload().begin()));
}

TEST_F(PacketCrypto, CopiesShareTheKey) {
    const SharedSecret copy = alice_to_bob_;
    EXPECT_TRUE(copy == alice_to_bob_);
    EXPECT_EQ(copy.as_bytes(), alice_to_bob_.as_bytes());
    // The packet was sealed by the other side: one key serves both directions, so a copy can open
    // as well as seal.
    auto opened = copy.decrypt(bob_to_alice_.encrypt(packet(10)));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->payload().size(), 10u);
}

}  // namespace
}  // namespace ravelnet
