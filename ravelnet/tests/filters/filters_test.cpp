#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ravelnet/filters.hpp"

namespace ravelnet {
namespace {

Subnet net(std::string_view text) {
    return Subnet::parse(text).value();
}

Update update_for(const Subnet& subnet, Metric metric = Metric(10), RouterId id = {}) {
    Update u;
    u.subnet = subnet;
    u.metric = metric;
    u.router_id = id;
    return u;
}

PublicKey key(std::uint8_t fill) {
    PublicKey::Bytes b;
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(fill + i * 3);
    }
    return PublicKey(b);
}

RouterId router_id(const PublicKey& k, std::uint8_t tail_fill) {
    RouterId::Bytes b{};
    std::copy(k.as_bytes().begin(), k.as_bytes().end(), b.begin());
    for (std::size_t i = 32; i < b.size(); ++i) {
        b[i] = tail_fill;
    }
    return RouterId(b);
}

// The /N around an address, with host bits kept as the node would announce it.
Subnet around(const boost::asio::ip::address_v6& a, std::uint8_t len) {
    return Subnet::create(a, len).value();
}

TEST(AllowedSubnet, OnlySubnetsInsideTheOverlay) {
    AllowedSubnet filter(net("400::/7"));
    struct Case {
        const char* subnet;
        bool allowed;
    } cases[] = {
        {"5ab:1234::/64", true}, {"400::/7", true},        {"5ff:ffff::1/128", true},
        {"600::/64", false},     {"2001:db8::/64", false}, {"400::/6", false},
        {"::/0", false},         {"10.0.0.0/8", false},    {"4.0.0.0/7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subnet);
        EXPECT_EQ(filter.allow(update_for(net(c.subnet))), c.allowed);
    }
}

TEST(MaxSubnetSize, PrefixOfAtLeastSixtyFour) {
    MaxSubnetSize<64> filter;
    struct Case {
        const char* subnet;
        bool allowed;
    } cases[] = {
        {"400::/64", true}, {"400::1/128", true},   {"400::/65", true},   {"400::/63", false},
        {"::/0", false},    {"10.0.0.1/32", false}, {"0.0.0.0/0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subnet);
        EXPECT_EQ(filter.allow(update_for(net(c.subnet))), c.allowed);
    }
    // The size belongs to the type.
    EXPECT_TRUE(MaxSubnetSize<32>().allow(update_for(net("10.0.0.1/32"))));
}

TEST(RouterIdOwnsSubnet, SubnetMustHoldTheKeysAddress) {
    RouterIdOwnsSubnet filter;
    const PublicKey mine = key(1);
    const PublicKey other = key(2);
    ASSERT_NE(mine.address(), other.address());
    const auto addr = mine.address();
    auto next_bytes = addr.to_bytes();
    next_bytes[15] ^= 1;
    const boost::asio::ip::address_v6 next(next_bytes);

    struct Case {
        const char* name;
        Update update;
        bool allowed;
    } cases[] = {
        {"own /64", update_for(around(addr, 64), Metric(10), router_id(mine, 0)), true},
        {"own /64, other zone and random bytes",
         update_for(around(addr, 64), Metric(10), router_id(mine, 0xff)), true},
        {"own /128", update_for(around(addr, 128), Metric(10), router_id(mine, 7)), true},
        {"own /64 under another key", update_for(around(addr, 64), Metric(10), router_id(other, 0)),
         false},
        {"other key, any tail", update_for(around(addr, 64), Metric(10), router_id(other, 0xab)),
         false},
        {"/128 of the next address", update_for(around(next, 128), Metric(10), router_id(mine, 0)),
         false},
        {"ipv4 subnet", update_for(net("0.0.0.0/0"), Metric(10), router_id(mine, 0)), false},
        {"retraction of a foreign subnet",
         update_for(net("2001:db8::/64"), Metric::infinite(), router_id(other, 0)), true},
        {"retraction with an empty router id", update_for(net("10.0.0.0/8"), Metric::infinite()),
         true},
        {"metric just below infinity is no retraction",
         update_for(net("2001:db8::/64"), Metric(0xFFFE), router_id(mine, 0)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filter.allow(c.update), c.allowed);
    }
}

TEST(RouteUpdateFilters, AnUpdatePassesOnlyWhenAllAllowIt) {
    RouteUpdateFilters filters;
    filters.push_back(std::make_unique<AllowedSubnet>(net("400::/7")));
    filters.push_back(std::make_unique<MaxSubnetSize<64>>());
    filters.push_back(std::make_unique<RouterIdOwnsSubnet>());
    auto first_refusal = [&](const Update& u) -> int {
        for (std::size_t i = 0; i < filters.size(); ++i) {
            if (!filters[i]->allow(u)) {
                return static_cast<int>(i + 1);
            }
        }
        return 0;
    };
    const PublicKey k = key(9);
    const RouterId id = router_id(k, 3);
    EXPECT_EQ(first_refusal(update_for(around(k.address(), 64), Metric(1), id)), 0);
    EXPECT_EQ(first_refusal(update_for(net("2001:db8::/64"), Metric(1), id)), 1);
    EXPECT_EQ(first_refusal(update_for(around(k.address(), 48), Metric(1), id)), 2);
    EXPECT_EQ(first_refusal(update_for(net("400::/64"), Metric(1), router_id(key(10), 0))), 3);
    EXPECT_EQ(first_refusal(update_for(net("400::/64"), Metric::infinite(), id)), 0);
}

}  // namespace
}  // namespace ravelnet
