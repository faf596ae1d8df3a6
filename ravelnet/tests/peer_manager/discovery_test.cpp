/*
 * Covers the discovery beacon in both directions: make_beacon builds the 50 bytes, and
 * endpoint_from_beacon turns a received datagram into an endpoint to dial or drops it. The
 * rejected datagrams each differ from one accepted case in a single respect, so a failure points
 * to a single rule. The last two tests ask the running system instead, for its IPv6 interfaces and
 * for a socket's firewall mark.
 */
#include "ravelnet/peer_manager/discovery.hpp"

#include <sys/socket.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>

#include "ravelnet/log.hpp"
#include "ravelnet/peer_manager/transport.hpp"

namespace ravelnet {
namespace {

namespace asio = boost::asio;

// Consecutive byte values from the seed, wrapping past 255: id_of(1) is 1, 2, ... 40. Different
// seeds therefore differ in every byte, and a shifted or shortened copy fails a comparison.
RouterId id_of(std::uint8_t seed) {
    RouterId::Bytes b{};
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i);
    }
    return RouterId(b);
}

SocketAddr v6(const char* ip, std::uint16_t port, std::uint32_t flowinfo = 0) {
    return SocketAddr(asio::ip::make_address(ip), port, flowinfo);
}

TEST(DiscoveryBeacon, Layout) {
    const auto id = id_of(7);
    const auto b = make_beacon(0x25B3, id);
    // 8 marker bytes, 2 port bytes and 40 router id bytes.
    ASSERT_EQ(b.size(), 50u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 8), "ravelnet");
    // The port is sent high byte first. 0x25B3 (9651) has two different bytes, so a swapped order
    // would fail here.
    EXPECT_EQ(b[8], 0x25);
    EXPECT_EQ(b[9], 0xB3);
    EXPECT_EQ(std::memcmp(b.data() + 10, id.as_bytes().data(), 40), 0);
    EXPECT_EQ(discovery_group().to_string(), "ff02::cafe");
}

// All of the first 64 bits must match, not just the fe80::/10 prefix: fe80:0:0:1::1 fails on its
// fourth group alone, and febf::1 is inside the /10 but outside the /64. A zone such as %3 plays
// no part, and IPv4 link-local addresses do not count, even when mapped into IPv6.
TEST(DiscoveryBeacon, LinkLocalMeansFe80Slash64) {
    struct Case {
        const char* ip;
        bool link_local;
    } cases[] = {
        {"fe80::1", true},      {"fe80::1%3", true},           {"fe80::ffff:ffff:ffff:ffff", true},
        {"fe80:1::1", false},   {"fe80:0:0:1::1", false},      {"febf::1", false},
        {"2001:db8::1", false}, {"::ffff:169.254.1.1", false}, {"169.254.1.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(is_link_local_64(asio::ip::make_address(c.ip)), c.link_local);
    }
}

TEST(DiscoveryBeacon, OtherNodesBeaconBecomesEndpoint) {
    const auto own = id_of(1);
    const auto beacon = make_beacon(9651, id_of(2));
    // The scope is the receiving interface, the port the beacon's (not the UDP source port),
    // the flow information as received.
    const auto sender = v6("fe80::aa%4", 9650, 0x12345);
    auto ep = endpoint_from_beacon(beacon, sender, own, false);
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->proto(), Protocol::Tcp);
    EXPECT_EQ(ep->address().to_string(), "[fe80::aa%4]:9651");
    EXPECT_EQ(ep->address().scope_id(), 4u);
    EXPECT_EQ(ep->address().flowinfo(), 0x12345u);

    // The beacon carries no protocol, so the receiver's last argument decides: the same bytes gave
    // Tcp with false and give Tls with true.
    auto tls = endpoint_from_beacon(beacon, sender, own, true);
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->proto(), Protocol::Tls);
}

TEST(DiscoveryBeacon, ForeignDatagramsAreDroppedSilently) {
    const auto own = id_of(1);
    const auto good = make_beacon(9651, id_of(2));
    const auto from = v6("fe80::aa%4", 9650);
    // Works on a copy, so every case starts from the intact beacon and changes one byte.
    auto with = [&](std::size_t at, std::uint8_t value) {
        auto b = good;
        b[at] = value;
        return std::vector<std::uint8_t>(b.begin(), b.end());
    };
    const std::vector<std::uint8_t> whole(good.begin(), good.end());
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
        SocketAddr sender;
    } cases[] = {
        {"49 bytes", std::vector<std::uint8_t>(good.begin(), good.end() - 1), from},
        {"empty", {}, from},
        {"marker in other case", with(0, 'R'), from},
        {"last marker byte", with(7, 'T'), from},
        {"sender in fe80::/10 but not fe80::/64", whole, v6("fe80:1::1%4", 9650)},
        {"global sender", whole, v6("2001:db8::1", 9650)},
        {"IPv4 sender", whole, v6("192.0.2.1", 9650)},
    };
    log::Capture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(endpoint_from_beacon(c.data, c.sender, own, false));
    }
    // Must run before the own-beacon check below, which writes a line into this same capture.
    EXPECT_TRUE(capture.events().empty());

    // The node's own beacon is dropped with a debug line; a router id differing in its last
    // (random) byte is another node.
    EXPECT_FALSE(endpoint_from_beacon(make_beacon(9651, own), from, own, false));
    EXPECT_TRUE(capture.contains("Ignore discovery beacon we sent earlier"));
    auto other = own.as_bytes();
    // Flips the lowest bit of the last byte, 40 to 41 for id_of(1), so a comparison that stopped
    // short of all 40 bytes would take this node for ourselves.
    other[39] ^= 1;
    EXPECT_TRUE(endpoint_from_beacon(make_beacon(9651, RouterId(other)), from, own, false));
}

TEST(DiscoveryBeacon, EligibleInterfacesExcludeLoopback) {
    auto ids = list_ipv6_interface_ids();
    ASSERT_TRUE(ids) << ids.error().message;
    // An empty list passes as well, so the test does not depend on the machine having another IPv6
    // interface.
    EXPECT_FALSE(ids->contains(1u)) << "lo is index 1";
}

TEST(FirewallMark, IsSetOnTheSocket) {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::v6());
    // No mark requested counts as success and needs no privilege, so this runs before the skip.
    EXPECT_TRUE(set_fw_mark(socket.native_handle(), std::nullopt));
    auto marked = set_fw_mark(socket.native_handle(), 42);
    if (!marked) {
        GTEST_SKIP() << "setting a mark needs CAP_NET_ADMIN: " << marked.error().message();
    }
    std::uint32_t mark = 0;
    socklen_t len = sizeof mark;
    ASSERT_EQ(::getsockopt(socket.native_handle(), SOL_SOCKET, SO_MARK, &mark, &len), 0);
    EXPECT_EQ(mark, 42u);
    // -1 is never an open descriptor, so the call must report failure even where setting marks is
    // permitted, as it was just above.
    EXPECT_FALSE(set_fw_mark(-1, 42));
}

}  // namespace
}  // namespace ravelnet
