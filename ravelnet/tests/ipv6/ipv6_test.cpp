#include "ravelnet/data/ipv6.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace ravelnet::ipv6 {
namespace {

Address addr(const char* text) {
    return boost::asio::ip::make_address_v6(text);
}

// The one's-complement sum of a message that carries its own checksum is zero.
bool checksum_verifies(const std::vector<std::uint8_t>& packet) {
    auto h = parse_header(packet);
    std::span<const std::uint8_t> icmp(packet.data() + kHeaderSize, packet.size() - kHeaderSize);
    std::uint16_t inverse = icmp_checksum(h->source, h->destination, icmp);
    return inverse == 0;
}

TEST(Icmpv6, BuildsAndParsesBack) {
    for (std::size_t body_len : {0u, 1u, 7u, 64u, 1232u}) {
        SCOPED_TRACE(body_len);
        std::vector<std::uint8_t> body(body_len);
        for (std::size_t i = 0; i < body_len; ++i) {
            body[i] = static_cast<std::uint8_t>(i * 7 + 3);
        }
        auto packet = build_icmp_packet(addr("400::1"), addr("4ff::2"), 64, kHopLimitExceeded, body,
                                        {1, 2, 3, 4});
        ASSERT_TRUE(packet);
        ASSERT_EQ(packet->size(), 48 + body_len);
        // Exact-size heap copy, so an over-read shows.
        auto copy = std::make_unique<std::uint8_t[]>(packet->size());
        std::copy(packet->begin(), packet->end(), copy.get());
        std::span<const std::uint8_t> view(copy.get(), packet->size());
        auto h = parse_header(view);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->payload_length, 8 + body_len);
        EXPECT_EQ(h->next_header, 58);
        EXPECT_EQ(h->hop_limit, 64);
        EXPECT_EQ(h->source, addr("400::1"));
        EXPECT_EQ(h->destination, addr("4ff::2"));
        auto icmp = parse_icmp_header(view.subspan(kHeaderSize));
        ASSERT_TRUE(icmp);
        EXPECT_EQ(icmp->type, 3);
        EXPECT_EQ(icmp->code, 0);
        EXPECT_EQ(icmp->rest, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
        EXPECT_TRUE(std::equal(body.begin(), body.end(), view.begin() + 48));
        EXPECT_TRUE(checksum_verifies(*packet));
    }
}

TEST(Icmpv6, KnownChecksum) {
    // Echo request ::1 -> ::1, id 0x1234, seq 1, no data: computed by hand from the
    // pseudo-header sum (0x0001 + 0x0001 + 0x0008 + 0x003a) and the message (0x8000 +
    // 0x1234 + 0x0001).
    auto packet = build_icmp_packet(addr("::1"), addr("::1"), 64, {128, 0}, {}, {0x12, 0x34, 0, 1});
    ASSERT_TRUE(packet);
    std::uint16_t sum = static_cast<std::uint16_t>((*packet)[42] << 8 | (*packet)[43]);
    EXPECT_EQ(sum, static_cast<std::uint16_t>(
                       ~(0x0001 + 0x0001 + 0x0008 + 0x003a + 0x8000 + 0x1234 + 0x0001)));
}

// The word-at-a-time sum against the textbook one, over lengths and start offsets that cover
// every tail size and unaligned reads, with bytes that make the carries run over.
TEST(Checksum, OnesComplementSumMatchesPlainSum) {
    std::vector<std::uint8_t> bytes(200);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0xFF : i * 37 + 11);
    }
    auto plain = [](std::span<const std::uint8_t> b, std::uint64_t acc) {
        for (std::size_t i = 0; i < b.size(); i += 2) {
            acc += static_cast<std::uint64_t>(b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0));
        }
        while (acc >> 16) {
            acc = (acc & 0xFFFF) + (acc >> 16);
        }
        return static_cast<std::uint16_t>(acc);
    };
    for (std::size_t start : {0u, 1u, 3u}) {
        for (std::size_t len = 0; len <= 67; ++len) {
            SCOPED_TRACE(testing::Message() << "start " << start << " length " << len);
            auto span = std::span<const std::uint8_t>(bytes).subspan(start, len);
            EXPECT_EQ(ones_complement_sum(span), plain(span, 0));
            EXPECT_EQ(ones_complement_sum(span, 0xFFFF1234), plain(span, 0xFFFF1234));
        }
    }
    // All ones stays all ones (negative zero), as the folding must keep it.
    std::vector<std::uint8_t> ones(64, 0xFF);
    EXPECT_EQ(ones_complement_sum(ones), 0xFFFF);
}

TEST(Icmpv6, RejectsShortAndForeignHeaders) {
    std::vector<std::uint8_t> short_packet(39, 0x60);
    EXPECT_FALSE(parse_header(short_packet));
    std::vector<std::uint8_t> v4(40, 0);
    v4[0] = 0x45;
    EXPECT_FALSE(parse_header(v4));
    std::vector<std::uint8_t> seven(7, 0);
    EXPECT_FALSE(parse_icmp_header(seven));
    std::vector<std::uint8_t> out(47);
    EXPECT_FALSE(write_icmp_packet(out, addr("::1"), addr("::1"), 1, kNoRoute, {}, {}));
}

}  // namespace
}  // namespace ravelnet::ipv6
