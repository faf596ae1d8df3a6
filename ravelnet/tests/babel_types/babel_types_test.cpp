#include <gtest/gtest.h>

#include "ravelnet/metric.hpp"
#include "ravelnet/router_id.hpp"
#include "ravelnet/sequence_number.hpp"
#include "ravelnet/source_key.hpp"

namespace ravelnet {
namespace {

TEST(Metric, SubtractionSaturatesAndKeepsInfinity) {
    EXPECT_EQ(Metric(10) - Metric(20), Metric(0));
    EXPECT_EQ(Metric(30) - Metric(20), Metric(10));
    EXPECT_EQ(Metric::infinite() - Metric(5), Metric::infinite());
    EXPECT_DEATH((void)(Metric(5) - Metric::infinite()), "Can't subtract an infinite metric");
}

TEST(Metric, CostAdditionClampsBelowInfinity) {
    EXPECT_EQ(Metric(100) + Metric(10), Metric(110));
    EXPECT_EQ(Metric(0xFFF0) + Metric(0x20), Metric(0xFFFE));
    EXPECT_EQ(Metric(1) + Metric::infinite(), Metric::infinite());
}

TEST(Metric, TextFormAndPadding) {
    EXPECT_EQ(fmt::format("{}", Metric(42)), "42");
    EXPECT_EQ(fmt::format("{}", Metric::infinite()), "Infinite");
    EXPECT_EQ(fmt::format("{:>10}", Metric::infinite()), "  Infinite");
    EXPECT_EQ(fmt::format("{:<4}|", Metric(7)), "7   |");
}

TEST(SeqNo, CircularOrder) {
    struct Case {
        std::uint16_t a, b;
        bool newer;
    } cases[] = {{1, 65535, true}, {65535, 1, false}, {0, 32768, false}, {32768, 0, false},
                 {5, 5, false},    {32767, 0, true},  {10, 9, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
        EXPECT_EQ(SeqNo(c.a).is_newer_than(SeqNo(c.b)), c.newer);
    }
    EXPECT_EQ(SeqNo(65535) + 1, SeqNo(0));
}

TEST(RouterId, TextAndBytes) {
    PublicKey::Bytes key{};
    key[0] = 0xAB;
    key[31] = 0x01;
    RouterId id(PublicKey{key});
    auto text = id.to_string();
    EXPECT_EQ(text.size(), 82u);
    EXPECT_EQ(text.substr(0, 2), "ab");
    EXPECT_EQ(text.substr(64, 6), "-0000-");
    EXPECT_EQ(id.zone(), 0);
    EXPECT_EQ(id.public_key(), PublicKey{key});
    EXPECT_EQ(RouterId(id.as_bytes()), id);
    // A new start draws new random bytes.
    RouterId again(PublicKey{key});
    EXPECT_NE(again.as_bytes(), id.as_bytes());

    RouterId::Bytes raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(RouterId(raw).to_string(),
              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f-2021-"
              "222324252627");
}

TEST(SourceKey, Text) {
    RouterId::Bytes raw{};
    SourceKey k{*Subnet::parse("400::/64"), RouterId(raw)};
    EXPECT_EQ(k.to_string(), "400::/64 advertised by " + RouterId(raw).to_string());
}

}  // namespace
}  // namespace ravelnet
