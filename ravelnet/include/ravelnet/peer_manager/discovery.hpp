#pragma once
// Local link discovery: a 50-byte beacon to ff02::cafe on every eligible interface, and the
// beacons of other nodes turned into peer endpoints.
//
// Beacon (big-endian):  "ravelnet" (8) | TCP listen port (2) | router id (40)
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "ravelnet/clock.hpp"
#include "ravelnet/endpoint.hpp"
#include "ravelnet/result.hpp"
#include "ravelnet/router_id.hpp"
#include "ravelnet/timings.hpp"

namespace ravelnet {

inline constexpr std::string_view kBeaconMarker = "ravelnet";
inline constexpr std::size_t kBeaconSize = 50;
using Beacon = std::array<std::uint8_t, kBeaconSize>;

// ff02::cafe
boost::asio::ip::address_v6 discovery_group() noexcept;

// An address whose first 64 bits are fe80:0:0:0 (fe80::/64 exactly, not all of fe80::/10).
bool is_link_local_64(const boost::asio::ip::address& address) noexcept;

Beacon make_beacon(std::uint16_t tcp_port, const RouterId& router_id) noexcept;

// The peer a received datagram announces, or none. `data` is what the socket delivered (at
// most kBeaconSize bytes; a longer datagram arrives cut to its first 50). Dropped silently:
// a sender outside fe80::/64, any length but 50, a wrong marker. The node's own beacon
// (`own` equal in all 40 bytes) is dropped with a debug line. The endpoint is the sender's
// address with its scope and flow information, the beacon's port, and Tls in a private
// network, else Tcp.
std::optional<Endpoint> endpoint_from_beacon(std::span<const std::uint8_t> data,
                                             const SocketAddr& sender, const RouterId& own,
                                             bool private_network);

// Indices of the interfaces that are up, multicast, neither loopback nor point-to-point
// (which keeps TUN devices out), and have an address in fe80::/64.
Result<std::set<std::uint32_t>, Error> list_ipv6_interface_ids();

struct DiscoverySettings {
    std::uint16_t discovery_port = 9650;
    // The node's TCP listen port, announced in the beacon.
    std::uint16_t tcp_port = 9651;
    RouterId router_id;
    std::optional<std::uint32_t> fw_mark;
    bool private_network = false;
    Duration beacon_interval = default_timings().discovery_beacon_interval;
    // The clock of the beacon ticks.
    TimeSource clock;
};

// The discovery task: binds "::" on the discovery port (with the firewall mark), then sends a
// beacon on every joined interface at every tick (the first at once) and hands every other
// node's beacon to `on_peer`. Runs for ever; ends early (after two log lines) only when the
// socket cannot be bound.
boost::asio::awaitable<void> local_discovery(DiscoverySettings settings,
                                             std::function<void(Endpoint)> on_peer);

}  // namespace ravelnet
