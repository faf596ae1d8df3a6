#include "ravelnet/data/data_header.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace ravelnet {
namespace {

using Header = std::array<std::uint8_t, 4>;

// The bytes each type puts on the wire, over a header room that held something else.
TEST(DataHeader, WritesVersionTypeAndTwoZeroBytes) {
    struct Case {
        DataType type;
        Header bytes;
    };
    const Case cases[] = {
        {DataType::Ipv6, {1, 0, 0, 0}},
        {DataType::Message, {1, 1, 0, 0}},
        {DataType::OobIcmp, {1, 2, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        PacketBuffer packet;
        for (auto& b : packet.header_mut()) {
            b = 0xEE;
        }
        write_data_header(packet, c.type);
        const auto h = packet.header();
        EXPECT_EQ((Header{h[0], h[1], h[2], h[3]}), c.bytes);
        EXPECT_EQ(read_data_header(packet.header()), c.type);
    }
}

// Another version or an unknown type reads as nothing; the reserved bytes do not matter.
TEST(DataHeader, ReadsOnlyVersionOneWithAKnownType) {
    struct Case {
        Header bytes;
        std::optional<DataType> type;
    };
    const Case cases[] = {
        {{1, 0, 0, 0}, DataType::Ipv6},    {{1, 1, 0, 0}, DataType::Message},
        {{1, 2, 0, 0}, DataType::OobIcmp}, {{1, 0, 0xAB, 0xCD}, DataType::Ipv6},
        {{1, 3, 0, 0}, std::nullopt},      {{1, 0xFF, 0, 0}, std::nullopt},
        {{0, 0, 0, 0}, std::nullopt},      {{2, 1, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(read_data_header(std::span<const std::uint8_t, 4>(c.bytes)), c.type);
    }
}

}  // namespace
}  // namespace ravelnet
