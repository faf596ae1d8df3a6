#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../support/hex_bytes.hpp"

#include "ravelnet/babel/control_codec.hpp"
#include "ravelnet/babel/tlv.hpp"

namespace ravelnet {
namespace {

using Bytes = std::vector<std::uint8_t>;
using boost::asio::ip::make_address;

Bytes hex(std::string_view text) {
    return testing::hex_bytes(text);
}

// Router id bytes 01 02 .. 28, spelled out so that the tables below stay readable.
constexpr std::string_view kRid =
    "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e "
    "1f 20 21 22 23 24 25 26 27 28";

RouterId rid() {
    RouterId::Bytes b;
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(i + 1);
    }
    return RouterId(b);
}

Subnet net(std::string_view text) {
    return Subnet::parse(text).value();
}

std::string str(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    return std::string(a) + " " + std::string(b) + " " + std::string(c);
}

// Decodes from a buffer that holds exactly the given bytes, so AddressSanitizer reports any
// read past them.
ControlCodec::Outcome decode_exact(const Bytes& bytes, std::size_t* left = nullptr) {
    ByteBuffer in;
    in.append(bytes);
    ControlCodec codec;
    auto out = codec.decode(in);
    if (left) {
        *left = in.size();
    }
    return out;
}

struct Golden {
    const char* name;
    Tlv tlv;
    std::string wire;
};

std::vector<Golden> golden_table() {
    Update v6;
    v6.subnet = net("400:a:b:c::/64");
    v6.interval = 30000;
    v6.seqno = SeqNo(7);
    v6.metric = Metric(100);
    v6.router_id = rid();
    v6.flags = 0x80;

    Update retraction = v6;
    retraction.subnet = net("::/0");
    retraction.metric = Metric::infinite();
    retraction.flags = 0;

    Update v4 = v6;
    v4.subnet = net("10.20.30.0/24");
    v4.flags = 0x40;

    Update odd = v6;
    odd.subnet = net("400::/7");
    odd.flags = 0xc0;

    SeqNoRequest snr{net("400:a:b:c::/64"), SeqNo(9), 64, rid()};
    SeqNoRequest snr_all{net("::/0"), SeqNo(9), 64, rid()};

    return {
        {"hello", Hello{0x8000, SeqNo(5), 2000}, "2a 03 00 08 04 06 80 00 00 05 07 d0"},
        {"hello plain", Hello{0, SeqNo(0xffff), 0}, "2a 03 00 08 04 06 00 00 ff ff 00 00"},
        {"ihu without address", Ihu{96, 6000, std::nullopt}, "2a 03 00 08 05 06 00 00 00 60 17 70"},
        {"ihu ipv4", Ihu{96, 6000, make_address("10.1.2.3")},
         "2a 03 00 0c 05 0a 01 00 00 60 17 70 0a 01 02 03"},
        {"ihu ipv6", Ihu{0xfffe, 1, make_address("fe80::1")},
         "2a 03 00 18 05 16 02 00 ff fe 00 01 fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
        {"update ipv6 /64", v6,
         str("2a 03 00 3c 08 3a 02 80 40 00 75 30 00 07 00 64 04 00 00 0a 00 0b 00 0c", kRid)},
        {"update ::/0 retraction", retraction,
         str("2a 03 00 34 08 32 02 00 00 00 75 30 00 07 ff ff", kRid)},
        {"update ipv4 /24", v4,
         str("2a 03 00 37 08 35 01 40 18 00 75 30 00 07 00 64 0a 14 1e", kRid)},
        {"update /7", odd, str("2a 03 00 35 08 33 02 c0 07 00 75 30 00 07 00 64 04", kRid)},
        {"route request wildcard", RouteRequest{std::nullopt, 0}, "2a 03 00 05 09 03 00 00 00"},
        {"route request /64", RouteRequest{net("5ab:1234::/64"), 3},
         "2a 03 00 0d 09 0b 03 02 40 05 ab 12 34 00 00 00 00"},
        {"route request /128", RouteRequest{net("5ab::1/128"), 15},
         "2a 03 00 15 09 13 0f 02 80 05 ab 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
        {"route request ipv4 /32", RouteRequest{net("10.0.0.1/32"), 1},
         "2a 03 00 09 09 07 01 01 20 0a 00 00 01"},
        {"seqno request /64", snr,
         str("2a 03 00 38 0a 36 02 40 00 09 40 00", kRid, "04 00 00 0a 00 0b 00 0c")},
        {"seqno request ::/0", snr_all, str("2a 03 00 30 0a 2e 02 00 00 09 40 00", kRid)},
    };
}

TEST(ControlCodec, GoldenTablesEncodeAndDecode) {
    for (const auto& g : golden_table()) {
        SCOPED_TRACE(g.name);
        Bytes wire = hex(g.wire);

        Bytes encoded;
        ControlCodec::encode(g.tlv, encoded);
        EXPECT_EQ(encoded, wire);
        EXPECT_EQ(ControlCodec::encoded_size(g.tlv), wire.size());
        // The header's body length is the TLV length plus its type and length bytes.
        EXPECT_EQ(wire[3], tlv_length(g.tlv) + 2);
        EXPECT_EQ(wire[5], tlv_length(g.tlv));

        std::size_t left = 99;
        auto decoded = decode_exact(wire, &left);
        ASSERT_TRUE(std::holds_alternative<Tlv>(decoded));
        EXPECT_EQ(std::get<Tlv>(decoded), g.tlv);
        EXPECT_EQ(left, 0u);
    }
}

TEST(ControlCodec, FromBytesReadsOnlyTheTlvBody) {
    // Each structure's own decoder over an exact-size heap copy of its body.
    for (const auto& g : golden_table()) {
        SCOPED_TRACE(g.name);
        Bytes wire = hex(g.wire);
        std::size_t n = wire.size() - 6;
        auto heap = std::make_unique<std::uint8_t[]>(n);
        std::copy(wire.begin() + 6, wire.end(), heap.get());
        std::span<const std::uint8_t> body(heap.get(), n);
        std::visit(
            [&](const auto& expected) {
                using T = std::decay_t<decltype(expected)>;
                auto got = T::from_bytes(body);
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(*got, expected);
                // One byte short of the body is always a truncation.
                EXPECT_EQ(T::from_bytes(body.first(n - 1)).error(), DropReason::kTruncated);
            },
            g.tlv);
    }
}

// Lenient decoding: fields kept by mask, reserved bytes and the TLV length byte ignored,
// link-local encodings expanded.
TEST(ControlCodec, DecodesWhatTheEncoderNeverWrites) {
    Update ll_update;
    ll_update.subnet = net("fe80::1122:3344:5566:7788/64");
    ll_update.interval = 30000;
    ll_update.seqno = SeqNo(7);
    ll_update.metric = Metric(100);
    ll_update.router_id = rid();
    ll_update.flags = 0xc0;

    struct Case {
        const char* name;
        std::string wire;
        Tlv expected;
        std::string reencoded;  // empty: same as wire
    } cases[] = {
        {"hello keeps only the unicast flag", "2a 03 00 08 04 06 ff ff 00 05 07 d0",
         Hello{0x8000, SeqNo(5), 2000}, "2a 03 00 08 04 06 80 00 00 05 07 d0"},
        {"tlv length byte is not checked", "2a 03 00 08 04 ff 80 00 00 05 07 d0",
         Hello{0x8000, SeqNo(5), 2000}, "2a 03 00 08 04 06 80 00 00 05 07 d0"},
        {"ihu reserved byte ignored", "2a 03 00 08 05 06 00 77 00 60 17 70",
         Ihu{96, 6000, std::nullopt}, "2a 03 00 08 05 06 00 00 00 60 17 70"},
        {"ihu link-local", "2a 03 00 10 05 0e 03 00 00 60 17 70 00 00 00 00 00 00 00 01",
         Ihu{96, 6000, make_address("fe80::1")},
         "2a 03 00 18 05 16 02 00 00 60 17 70 fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
        {"update link-local, flags masked, omitted ignored",
         str("2a 03 00 3c 08 3a 03 ff 40 09 75 30 00 07 00 64 11 22 33 44 55 66 77 88", kRid),
         ll_update,
         str("2a 03 00 3c 08 3a 02 c0 40 00 75 30 00 07 00 64 fe 80 00 00 00 00 00 00", kRid)},
        {"update ae 0 is ::/0", str("2a 03 00 34 08 32 00 00 00 00 75 30 00 07 ff ff", kRid),
         [] {
             Update u;
             u.interval = 30000;
             u.seqno = SeqNo(7);
             u.metric = Metric::infinite();
             u.router_id = rid();
             return u;
         }(),
         str("2a 03 00 34 08 32 02 00 00 00 75 30 00 07 ff ff", kRid)},
        {"route request link-local", "2a 03 00 0d 09 0b 02 03 40 00 00 00 00 00 00 00 09",
         RouteRequest{net("fe80::9/64"), 2}, "2a 03 00 0d 09 0b 02 02 40 fe 80 00 00 00 00 00 00"},
        {"route request wildcard prefix length unchecked", "2a 03 00 05 09 03 04 00 c8",
         RouteRequest{std::nullopt, 4}, "2a 03 00 05 09 03 04 00 00"},
        {"seqno request link-local, reserved ignored",
         str("2a 03 00 38 0a 36 03 40 00 09 02 ee", kRid, "00 00 00 00 00 00 00 05"),
         SeqNoRequest{net("fe80::5/64"), SeqNo(9), 2, rid()},
         str("2a 03 00 38 0a 36 02 40 00 09 02 00", kRid, "fe 80 00 00 00 00 00 00")},
        {"partial prefix byte is kept as sent", "2a 03 00 06 09 04 00 02 07 05",
         RouteRequest{net("500::/7"), 0}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_exact(hex(c.wire));
        ASSERT_TRUE(std::holds_alternative<Tlv>(decoded));
        const auto& tlv = std::get<Tlv>(decoded);
        EXPECT_EQ(tlv, c.expected);
        Bytes again;
        ControlCodec::encode(tlv, again);
        EXPECT_EQ(again, hex(c.reencoded.empty() ? c.wire : c.reencoded));
    }
    // The link-local update keeps its host bytes as the last 8 bytes of the address.
    auto decoded = std::get<Tlv>(decode_exact(hex(cases[4].wire)));
    EXPECT_EQ(std::get<Update>(decoded).subnet.address(),
              make_address("fe80::1122:3344:5566:7788"));
}

TEST(ControlCodec, BodyLongerThanTheTlvIsConsumedWhole) {
    Bytes wire = hex("2a 03 00 0c 04 06 80 00 00 05 07 d0 de ad be ef");
    Bytes next = hex("2a 03 00 05 09 03 00 00 00");
    wire.insert(wire.end(), next.begin(), next.end());
    ByteBuffer in;
    in.append(wire);
    ControlCodec codec;
    EXPECT_EQ(std::get<Tlv>(codec.decode(in)), Tlv(Hello{0x8000, SeqNo(5), 2000}));
    EXPECT_EQ(std::get<Tlv>(codec.decode(in)), Tlv(RouteRequest{std::nullopt, 0}));
    EXPECT_TRUE(in.empty());
}

TEST(ControlCodec, EveryDropReasonConsumesThePacketAndTheNextOneDecodes) {
    struct Case {
        const char* name;
        std::string wire;
        DropReason reason;
    } cases[] = {
        {"bad magic", "2b 03 00 08 04 06 80 00 00 05 07 d0", DropReason::kBadMagic},
        {"version 2", "2a 02 00 08 04 06 80 00 00 05 07 d0", DropReason::kBadVersion},
        {"empty body", "2a 03 00 00", DropReason::kShortBody},
        {"body of one byte", "2a 03 00 01 04", DropReason::kShortBody},
        {"unknown type", "2a 03 00 08 06 06 80 00 00 05 07 d0", DropReason::kUnknownType},
        {"type 0 without body", "2a 03 00 02 00 00", DropReason::kUnknownType},
        {"ihu unknown ae", "2a 03 00 0c 05 0a 04 00 00 60 17 70 0a 01 02 03",
         DropReason::kUnknownAddressEncoding},
        {"update unknown ae", str("2a 03 00 34 08 32 04 00 00 00 75 30 00 07 00 64", kRid),
         DropReason::kUnknownAddressEncoding},
        {"route request ae 255", "2a 03 00 05 09 03 00 ff 00", DropReason::kUnknownAddressEncoding},
        {"seqno request unknown ae", str("2a 03 00 30 0a 2e 09 00 00 09 40 00", kRid),
         DropReason::kUnknownAddressEncoding},
        {"update ae 1 /33",
         str("2a 03 00 39 08 37 01 00 21 00 75 30 00 07 00 64 0a 14 1e 00 00", kRid),
         DropReason::kBadPrefixLength},
        {"update ae 2 /129",
         str("2a 03 00 45 08 43 02 00 81 00 75 30 00 07 00 64",
             "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", kRid),
         DropReason::kBadPrefixLength},
        {"update ae 3 /63",
         str("2a 03 00 3c 08 3a 03 00 3f 00 75 30 00 07 00 64 00 00 00 00 00 00 00 01", kRid),
         DropReason::kBadPrefixLength},
        {"update ae 0 /1", str("2a 03 00 34 08 32 00 00 01 00 75 30 00 07 00 64", kRid),
         DropReason::kBadPrefixLength},
        {"route request ae 1 /33", "2a 03 00 0a 09 08 00 01 21 0a 00 00 01 00",
         DropReason::kBadPrefixLength},
        {"route request ae 3 /128", "2a 03 00 0d 09 0b 00 03 80 00 00 00 00 00 00 00 01",
         DropReason::kBadPrefixLength},
        {"seqno request ae 2 /129", str("2a 03 00 30 0a 2e 02 81 00 09 40 00", kRid),
         DropReason::kBadPrefixLength},
        {"seqno request ae 0 /8", str("2a 03 00 30 0a 2e 00 08 00 09 40 00", kRid),
         DropReason::kBadPrefixLength},
        {"seqno request hop count 0",
         str("2a 03 00 38 0a 36 02 40 00 09 00 00", kRid, "04 00 00 0a 00 0b 00 0c"),
         DropReason::kZeroHopCount},
        {"hello short", "2a 03 00 07 04 06 80 00 00 05 07", DropReason::kTruncated},
        {"ihu ipv6 address cut", "2a 03 00 0c 05 16 02 00 00 60 17 70 fe 80 00 00",
         DropReason::kTruncated},
        {"ihu link-local cut", "2a 03 00 0c 05 0e 03 00 00 60 17 70 00 00 00 01",
         DropReason::kTruncated},
        {"update prefix cut", "2a 03 00 10 08 3a 02 80 40 00 75 30 00 07 00 64 04 00 00 0a",
         DropReason::kTruncated},
        {"update router id cut",
         "2a 03 00 16 08 3a 02 80 40 00 75 30 00 07 00 64 04 00 00 0a 00 0b 00 0c 01 02",
         DropReason::kTruncated},
        {"update fixed fields cut", "2a 03 00 06 08 32 02 00 40 00", DropReason::kTruncated},
        {"route request prefix cut", "2a 03 00 07 09 0b 03 02 40 05 ab", DropReason::kTruncated},
        {"route request header cut", "2a 03 00 04 09 03 00 02", DropReason::kTruncated},
        {"seqno request router id cut", "2a 03 00 0a 0a 36 02 40 00 09 40 00 01 02",
         DropReason::kTruncated},
        {"seqno request prefix cut", str("2a 03 00 32 0a 36 02 40 00 09 40 00", kRid, "04 00"),
         DropReason::kTruncated},
    };
    const Bytes valid = hex("2a 03 00 08 04 06 80 00 00 05 07 d0");
    const Tlv valid_tlv = Hello{0x8000, SeqNo(5), 2000};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = hex(c.wire);
        ASSERT_EQ(bad.size(), 4u + (bad[2] << 8 | bad[3])) << "case has a wrong body length";

        // Alone in an exact-size buffer, so that an over-read is caught.
        std::size_t left = 99;
        EXPECT_EQ(decode_exact(bad, &left), ControlCodec::Outcome(ControlCodec::Dropped{c.reason}));
        EXPECT_EQ(left, 0u);

        // Followed by a valid packet on the same codec.
        Bytes both = bad;
        both.insert(both.end(), valid.begin(), valid.end());
        ByteBuffer in;
        in.append(both);
        ControlCodec codec;
        EXPECT_EQ(codec.decode(in), ControlCodec::Outcome(ControlCodec::Dropped{c.reason}));
        EXPECT_EQ(in.size(), valid.size());
        EXPECT_FALSE(codec.has_pending_header());
        EXPECT_EQ(codec.decode(in), ControlCodec::Outcome(valid_tlv));
        EXPECT_TRUE(in.empty());
    }
}

TEST(ControlCodec, HeaderIsReadOnceWhenTheBodyArrivesLater) {
    Bytes wire;
    Update u;
    u.subnet = net("400:a:b:c::/64");
    u.router_id = rid();
    ControlCodec::encode(u, wire);

    ByteBuffer in;
    ControlCodec codec;
    in.append(std::span(wire).first(3));
    EXPECT_EQ(codec.decode(in), ControlCodec::Outcome(ControlCodec::Incomplete{}));
    EXPECT_EQ(in.size(), 3u) << "a partial header is not consumed";
    EXPECT_FALSE(codec.has_pending_header());

    in.append(std::span(wire).subspan(3, 7));
    EXPECT_EQ(codec.decode(in), ControlCodec::Outcome(ControlCodec::Incomplete{}));
    EXPECT_TRUE(codec.has_pending_header());
    EXPECT_EQ(in.size(), 6u) << "the header is consumed, the partial body is kept";

    in.append(std::span(wire).subspan(10));
    EXPECT_EQ(codec.decode(in), ControlCodec::Outcome(Tlv(u)));
    EXPECT_FALSE(codec.has_pending_header());
    EXPECT_TRUE(in.empty());
}

TEST(ControlCodec, OneByteAtATimeMatchesWhole) {
    Bytes stream;
    std::vector<ControlCodec::Outcome> expected;
    for (const auto& g : golden_table()) {
        ControlCodec::encode(g.tlv, stream);
        expected.emplace_back(g.tlv);
    }
    Bytes bad = hex("2a 02 00 03 04 06 80");
    stream.insert(stream.end(), bad.begin(), bad.end());
    expected.emplace_back(ControlCodec::Dropped{DropReason::kBadVersion});
    ControlCodec::encode(Hello{0, SeqNo(1), 2}, stream);
    expected.emplace_back(Tlv(Hello{0, SeqNo(1), 2}));

    std::vector<ControlCodec::Outcome> got;
    ByteBuffer in;
    ControlCodec codec;
    for (std::uint8_t byte : stream) {
        in.append(std::span(&byte, 1));
        while (true) {
            auto out = codec.decode(in);
            if (std::holds_alternative<ControlCodec::Incomplete>(out)) {
                break;
            }
            got.push_back(std::move(out));
        }
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(in.empty());
}

TEST(SeqNoRequest, DecrementHopCount) {
    SeqNoRequest r{net("400::/64"), SeqNo(1), 2, rid()};
    r.decrement_hop_count();
    EXPECT_EQ(r.hop_count, 1);
    EXPECT_DEATH(r.decrement_hop_count(), "Decrementing a hop count of 1 is not allowed");
    r.hop_count = 0;
    EXPECT_DEATH(r.decrement_hop_count(), "Decrementing a hop count of 0 is not allowed");
}

TEST(Tlv, WireLengths) {
    struct Case {
        const char* name;
        Tlv tlv;
        std::size_t length;
    } cases[] = {
        {"ihu none", Ihu{}, 6},
        {"ihu v4", Ihu{1, 1, make_address("1.2.3.4")}, 10},
        {"ihu v6", Ihu{1, 1, make_address("::1")}, 22},
        {"update /64", Update{net("400::/64"), 0, {}, {}, {}, 0}, 58},
        {"update /0", Update{}, 50},
        {"update v4 /24", Update{net("10.0.0.0/24"), 0, {}, {}, {}, 0}, 53},
        {"update /65", Update{net("400::/65"), 0, {}, {}, {}, 0}, 59},
        {"route request wildcard", RouteRequest{}, 3},
        {"route request /64", RouteRequest{net("400::/64"), 0}, 11},
        {"seqno request /128", SeqNoRequest{net("400::1/128"), {}, 1, {}}, 62},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tlv_length(c.tlv), c.length);
        Bytes body;
        write_bytes(c.tlv, body);
        EXPECT_EQ(body.size(), c.length);
    }
}

}  // namespace
}  // namespace ravelnet
