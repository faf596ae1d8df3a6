// Runs in a private network namespace of its own (needs root; skipped otherwise).
#include "ravelnet/tun/device.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "private_netns.hpp"

namespace ravelnet::tun {
namespace {

class TunDeviceTest : public PrivateNetnsTest {
  protected:
    static std::string run(const std::string& cmd) {
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        std::array<char, 256> buf;
        while (p && std::fgets(buf.data(), buf.size(), p)) {
            out += buf.data();
        }
        if (p) {
            ::pclose(p);
        }
        return out;
    }
};

TEST_F(TunDeviceTest, CreatesDeviceWithMtuAndOverlayRoute) {
    auto dev = create_tun_interface("rvtest0");
    ASSERT_TRUE(dev) << dev.error().message();

    int ctl = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "rvtest0", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(ctl, SIOCGIFMTU, &ifr), 0);
    EXPECT_EQ(ifr.ifr_mtu, 1400);
    ::close(ctl);

    auto index = link_index("rvtest0");
    ASSERT_TRUE(index) << index.error().message;
    auto node = boost::asio::ip::make_address_v6("400:1:2:3::1");
    auto added = add_address(*index, node, 7);
    ASSERT_TRUE(added) << added.error().message;
    // Exclusive: the same address again is refused, not replaced.
    EXPECT_FALSE(add_address(*index, node, 7));

    auto routes = run("ip -6 route show dev rvtest0");
    EXPECT_NE(routes.find("400::/7"), std::string::npos) << routes;
    auto addrs = run("ip -6 addr show dev rvtest0");
    EXPECT_NE(addrs.find("400:1:2:3::1/7"), std::string::npos) << addrs;
}

TEST_F(TunDeviceTest, NameInUseOrUnknownFails) {
    auto first = create_tun_interface("rvtest1");
    ASSERT_TRUE(first);
    EXPECT_FALSE(create_tun_interface("rvtest1"));
    EXPECT_FALSE(create_tun_interface(std::string(IFNAMSIZ, 'x')));
    auto missing = link_index("rvnothere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "link not found");
}

}  // namespace
}  // namespace ravelnet::tun
