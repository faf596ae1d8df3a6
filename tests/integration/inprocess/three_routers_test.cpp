// A - B - C over loopback TCP, with timings scaled down twenty times.
//
//   A ---tcp--- B ---tcp--- C
//
#include <gtest/gtest.h>

#include "mesh.hpp"
#include "ravelnet/data/ipv6.hpp"

namespace ravelnet::testing {
namespace {

std::optional<DataPacket> wait_local(MeshNode& n, std::chrono::milliseconds limit) {
    std::optional<DataPacket> got;
    eventually(
        [&] {
            if (auto p = n.local.try_receive()) {
                got = std::move(*p);
                return true;
            }
            return false;
        },
        limit);
    return got;
}

TEST(ThreeRouters, RouteRequestSelectionDeliveryAndUnreachableAfterCut) {
    Mesh mesh(default_timings().scaled(1, 20));
    auto& a = mesh.add_node();
    auto& b = mesh.add_node();
    auto& c = mesh.add_node();
    mesh.link_tcp(a, b);
    auto bc = mesh.link_tcp(b, c);

    // A packet from A to C, encrypted end to end for C.
    auto ac = *a.secret.shared_secret(c.public_key);
    std::vector<std::uint8_t> original(100);
    for (std::size_t i = 0; i < original.size(); ++i) {
        original[i] = static_cast<std::uint8_t>(i);
    }
    PacketBuffer buffer;
    std::copy(original.begin(), original.end(), buffer.buffer_mut().begin());
    buffer.set_size(original.size());
    buffer.header_mut()[0] = 1;
    a.router->route_packet(DataPacket{ac.encrypt(std::move(buffer)), a.address, c.address, 64});

    // The unknown destination triggers a route request; A ends up routing via B.
    ASSERT_TRUE(eventually(
        [&] { return a.router->routing_table().selected_route(c.address).has_value(); }, 10s));
    auto route = a.router->routing_table().selected_route(c.address);
    EXPECT_EQ(route->neighbour.identifier().substr(0, 4), "TCP ");
    auto arrived = wait_local(c, 10s);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->src_ip, a.address);
    auto opened = c.secret.shared_secret(a.public_key)->decrypt(arrived->raw_data);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), opened->payload().begin()));
    EXPECT_EQ(opened->payload().size(), original.size());

    // Cut B - C: A loses its selected route.
    bc.a.died();
    ASSERT_TRUE(eventually(
        [&] { return !a.router->routing_table().selected_route(c.address).has_value(); }, 10s));

    // A later packet comes back to A as destination unreachable, sealed for A.
    PacketBuffer again;
    again.set_size(20);
    a.router->route_packet(DataPacket{ac.encrypt(std::move(again)), a.address, c.address, 64});
    auto answer = wait_local(a, 10s);
    ASSERT_TRUE(answer);
    auto secret = answer->src_ip == a.address ? a.secret.shared_secret(a.public_key)
                                              : a.secret.shared_secret(b.public_key);
    ASSERT_TRUE(secret);
    auto icmp = secret->decrypt(answer->raw_data);
    ASSERT_TRUE(icmp);
    EXPECT_EQ(icmp->header()[1], 2);
    auto header = ipv6::parse_icmp_header(icmp->payload().subspan(16 + 40));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, 1);
    EXPECT_EQ(header->code, 0);
}

}  // namespace
}  // namespace ravelnet::testing
