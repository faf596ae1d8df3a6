/*
 * Checks how a subnet is built from an address and prefix length or from text, and what is then
 * derived from it: network, broadcast, containment, equality, hash and order. Most tests walk a
 * table of literal cases, with IPv4 and IPv6 side by side because the two families must not mix.
 * One test instead compares containment with a simple model over generated addresses.
 */
#include "ravelnet/subnet.hpp"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

namespace ravelnet {
namespace {

// For text that must parse: the expectation only records a failure and does not return, and the
// result is dereferenced right after it.
Subnet sn(const char* text) {
    auto s = Subnet::parse(text);
    EXPECT_TRUE(s.has_value()) << text;
    return *s;
}

// Throws on malformed text, which ends the test that called it.
Subnet::Address ip(const char* text) {
    return boost::asio::ip::make_address(text);
}

TEST(Subnet, PrefixLengthLimitsPerFamily) {
    struct Case {
        const char* addr;
        int len;
        bool ok;
    } cases[] = {{"400::", 128, true},
                 {"400::", 129, false},
                 {"10.0.0.1", 32, true},
                 {"10.0.0.1", 33, false},
                 {"::", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.addr) + "/" + std::to_string(c.len));
        // Lengths in the table must stay below 256, or the cast would wrap them into a different
        // case.
        auto s = Subnet::create(ip(c.addr), static_cast<std::uint8_t>(c.len));
        EXPECT_EQ(s.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(s.error().message, "Invalid prefix length for this address");
        }
    }
}

TEST(Subnet, ParsesNetworksAndBareAddresses) {
    struct Case {
        const char* text;
        const char* shown;  // nullptr: must fail
    } cases[] = {
        {"400::/7", "400::/7"},
        {"400::1", "400::1/128"},
        {"10.0.0.1", "10.0.0.1/32"},
        {"400:a:b:c::1/64", "400:a:b:c::/64"},  // the network
        {"4ab:1234::1/64", "4ab:1234::/64"},
        {"10.1.2.3/24", "10.1.2.0/24"},
        {"400::ffff/127", "400::fffe/127"},
        {"5ff::1/0", "::/0"},
        {"not an address", nullptr},
        {"400::/129", nullptr},
        {"400::/", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = Subnet::parse(c.text);
        // Has to be an ASSERT: the branches below read either the value or the error, and each
        // exists only when the outcome matches the table.
        ASSERT_EQ(s.has_value(), c.shown != nullptr);
        if (c.shown) {
            EXPECT_EQ(s->to_string(), c.shown);
        } else {
            // A bad address, a missing length and a length over the limit all give this one
            // message when parsing, whereas create reports 129 as an invalid prefix length.
            EXPECT_EQ(s.error().message, "invalid IP address syntax");
        }
    }
}

TEST(Subnet, Containment) {
    // A /7 fixes the top seven bits of the first byte. 0x04 and 0x05 share them, so 400:: and
    // 5ff::1 are inside, while 0x06 in 600:: differs in the seventh bit.
    auto global = sn("400::/7");
    EXPECT_TRUE(global.contains_ip(ip("5ff::1")));
    EXPECT_TRUE(global.contains_ip(ip("400::")));
    EXPECT_FALSE(global.contains_ip(ip("600::")));
    // A zero-length prefix matches every address of its own family, but none of the other.
    EXPECT_FALSE(sn("0.0.0.0/0").contains_ip(ip("::1")));
    EXPECT_FALSE(sn("::/0").contains_ip(ip("10.0.0.1")));
    EXPECT_TRUE(sn("::/0").contains_ip(ip("ffff::1")));

    EXPECT_TRUE(global.contains_subnet(sn("400:1::/64")));
    EXPECT_TRUE(global.contains_subnet(global));
    // Containment needs the outer prefix to be no longer than the inner one. Both networks here
    // start at 400::, yet the /63 also spans 400:0:0:1::/64, which the /64 lacks.
    EXPECT_FALSE(sn("400::/64").contains_subnet(sn("400::/63")));
    EXPECT_TRUE(sn("400::/63").contains_subnet(sn("400:0:0:1::/64")));
    EXPECT_FALSE(sn("10.0.0.0/8").contains_subnet(sn("400::/64")));
}

// Containment agrees with its definition (the address's network at the subnet's prefix length
// is the subnet's network) for every prefix length, with addresses that differ from the
// subnet's in one bit on either side of the prefix boundary, and with host bits set in the
// subnet's own address.
TEST(Subnet, ContainmentMatchesNetworkAtEveryPrefixLength) {
    // The fixed seed makes each run use the same addresses, so a failure can be repeated.
    std::mt19937 rng(7);
    auto random_bytes = [&rng](auto& bytes) {
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(rng());
        }
    };
    // Bit 0 is the highest bit of the first byte: bit 9 gives byte 1 and mask 0x40. The bytes are
    // taken by value, so the caller's base stays unchanged.
    auto flip = [](auto bytes, unsigned bit) {
        bytes[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8));
        return bytes;
    };
    auto check = [](const Subnet& s, const Subnet::Address& a) {
        // Rebuilds the subnet around the address and compares networks. The dereference holds
        // because callers pass an address of the subnet's own family, for which its prefix length
        // is valid.
        const bool model = Subnet::create(a, s.prefix_len())->network() == s.network();
        EXPECT_EQ(s.contains_ip(a), model) << s.to_string() << " " << a.to_string();
    };
    for (unsigned len = 0; len <= 128; ++len) {
        SCOPED_TRACE(len);
        boost::asio::ip::address_v6::bytes_type base;
        random_bytes(base);
        const auto s = *Subnet::create(boost::asio::ip::address_v6(base), len);
        check(s, boost::asio::ip::address_v6(base));
        // For len 64, flipping bit 63 leaves the subnet, while flipping 64 or 65 changes only host
        // bits. At len 0 the unsigned len - 1 wraps to a huge value, which the range check below
        // skips, as it does bits 128 and 129 at the top end.
        for (unsigned bit : {len - 1, len, len + 1}) {
            if (bit < 128) {
                check(s, boost::asio::ip::address_v6(flip(base, bit)));
            }
        }
        // An unrelated address covers differences spread over many bits, not just next to the
        // boundary.
        boost::asio::ip::address_v6::bytes_type other;
        random_bytes(other);
        check(s, boost::asio::ip::address_v6(other));
    }
    for (unsigned len = 0; len <= 32; ++len) {
        SCOPED_TRACE(len);
        boost::asio::ip::address_v4::bytes_type base;
        random_bytes(base);
        const auto s = *Subnet::create(boost::asio::ip::address_v4(base), len);
        check(s, boost::asio::ip::address_v4(base));
        for (unsigned bit : {len - 1, len, len + 1}) {
            // Same guard as for IPv6, with 32 bits: it drops the wrapped len - 1 and the bits past
            // the end.
            if (bit < 32) {
                check(s, boost::asio::ip::address_v4(flip(base, bit)));
            }
        }
    }
}

TEST(Subnet, EqualityAndHashIgnoreHostBits) {
    EXPECT_EQ(sn("400::5/64"), sn("400::/64"));
    EXPECT_NE(sn("400::/64"), sn("400::/63"));
    EXPECT_NE(sn("0.0.0.0/0"), sn("::/0"));
    std::unordered_set<Subnet> set{sn("400::5/64")};
    // The lookup uses another spelling than the stored one, so it succeeds only if both hash and
    // equality ignore host bits.
    EXPECT_EQ(set.count(sn("400::/64")), 1u);
    EXPECT_EQ(sn("400::5/64").network(), ip("400::"));
    // Host bits are all set: the first byte keeps its top seven bits and turns from 0x04 into
    // 0x05, and the rest become 0xff.
    EXPECT_EQ(sn("400::/7").broadcast(), ip("5ff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
    EXPECT_EQ(sn("10.1.2.3/0").network(), ip("0.0.0.0"));
}

// Both families keep the address as given, host bits included, and derive the edges of the
// range from it; host bits never split a subnet in two.
TEST(Subnet, KeepsTheAddressAndDerivesItsRange) {
    struct Case {
        const char* text;
        const char* address;
        const char* network;
        const char* broadcast;
        const char* same;  // another spelling of the subnet
    } cases[] = {
        {"4ab:1234::1/64", "4ab:1234::1", "4ab:1234::", "4ab:1234::ffff:ffff:ffff:ffff",
         "4ab:1234::ff00:0:0:7/64"},
        {"400::ffff/127", "400::ffff", "400::fffe", "400::ffff", "400::fffe/127"},
        {"5ff::1/0", "5ff::1", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::/0"},
        {"10.1.2.3/24", "10.1.2.3", "10.1.2.0", "10.1.2.255", "10.1.2.200/24"},
        {"10.1.2.3/32", "10.1.2.3", "10.1.2.3", "10.1.2.3", "10.1.2.3"},
        {"192.168.7.9/0", "192.168.7.9", "0.0.0.0", "255.255.255.255", "0.0.0.0/0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Subnet s = sn(c.text);
        EXPECT_EQ(s.address(), ip(c.address));
        EXPECT_EQ(s.is_v6(), ip(c.address).is_v6());
        EXPECT_EQ(s.network(), ip(c.network));
        EXPECT_EQ(s.broadcast(), ip(c.broadcast));
        const Subnet same = sn(c.same);
        EXPECT_EQ(s, same);
        EXPECT_EQ(s.hash(), same.hash());
        // Neither may sort before the other, or an ordered container would hold one subnet twice
        // although == calls them equal.
        EXPECT_FALSE(s < same || same < s);
        // Address and prefix length together are enough to rebuild the subnet.
        EXPECT_EQ(Subnet::create(s.address(), s.prefix_len())->to_string(), s.to_string());
    }
    // An IPv4 subnet and the IPv6 one with the same leading bytes differ.
    EXPECT_NE(sn("10.0.0.0/8"), sn("a00::/8"));
    // 10 is 0x0a, the first byte of a00::1 too, so comparing eight leading bits without the family
    // would wrongly match.
    EXPECT_FALSE(sn("10.0.0.0/8").contains_ip(ip("a00::1")));
}

}  // namespace
}  // namespace ravelnet
