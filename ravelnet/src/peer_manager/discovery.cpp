/*
 * Finds peers on the local link by UDP multicast over IPv6. local_discovery opens one socket and
 * runs two loops on a shared strand: one joins the multicast group on eligible interfaces and
 * sends a beacon there at a fixed interval, the other turns received beacons into endpoints and
 * hands them to a callback. A beacon carries a marker, a TCP port and a router id; the address to
 * dial is taken from the packet's sender instead. Failing to set up the socket turns discovery off
 * with a log line and leaves the caller running.
 */
#include "ravelnet/peer_manager/discovery.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/clock_timer.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/peer_manager/transport.hpp"
#include "ravelnet/task.hpp"

namespace ravelnet {

namespace asio = boost::asio;
using asio::ip::udp;

// Builds ff02::cafe. The ff02 prefix gives the group link-local scope, so routers do not forward
// the beacons, and a sender has to name the interface through the scope id.
asio::ip::address_v6 discovery_group() noexcept {
    asio::ip::address_v6::bytes_type bytes{};
    bytes[0] = 0xff;
    bytes[1] = 0x02;
    bytes[14] = 0xca;
    bytes[15] = 0xfe;
    return asio::ip::address_v6(bytes);
}

// Accepts fe80::/64, which is narrower than the fe80::/10 reserved for link-local use: bytes 2 to
// 7 must be zero as well. So fe80::1 passes and fe80:0:0:1::1 does not. The scope id plays no
// part.
bool is_link_local_64(const asio::ip::address& address) noexcept {
    if (!address.is_v6()) {
        return false;
    }
    const auto bytes = address.to_v6().to_bytes();
    return bytes[0] == 0xfe && bytes[1] == 0x80 &&
           std::all_of(bytes.begin() + 2, bytes.begin() + 8, [](auto b) { return b == 0; });
}

// The port goes into bytes 8 and 9, high byte first, and the router id starts at byte 10. Port
// 8080 (0x1F90) becomes 0x1F, 0x90. endpoint_from_beacon reads the same offsets, so the two must
// change together.
Beacon make_beacon(std::uint16_t tcp_port, const RouterId& router_id) noexcept {
    Beacon b{};
    std::memcpy(b.data(), kBeaconMarker.data(), kBeaconMarker.size());
    b[8] = static_cast<std::uint8_t>(tcp_port >> 8);
    b[9] = static_cast<std::uint8_t>(tcp_port);
    std::memcpy(b.data() + 10, router_id.as_bytes().data(), RouterId::kSize);
    return b;
}

std::optional<Endpoint> endpoint_from_beacon(std::span<const std::uint8_t> data,
                                             const SocketAddr& sender, const RouterId& own,
                                             bool private_network) {
    // The size is compared before the marker and the fixed offsets are read, so a short datagram
    // is refused without reading past its end.
    if (!is_link_local_64(sender.ip()) || data.size() != kBeaconSize ||
        std::memcmp(data.data(), kBeaconMarker.data(), kBeaconMarker.size()) != 0) {
        return std::nullopt;
    }
    // Undoes the split in make_beacon: 0x1F and 0x90 give 7936 + 144 = 8080.
    const auto port = static_cast<std::uint16_t>(data[8] << 8 | data[9]);
    RouterId::Bytes id{};
    std::memcpy(id.data(), data.data() + 10, id.size());
    // Our own beacon can come back even with multicast loopback off, for instance through a second
    // interface on the same link. Without this test the node would add itself as a peer.
    if (RouterId(id) == own) {
        log::debug("Ignore discovery beacon we sent earlier");
        return std::nullopt;
    }
    // The beacon's source port is dropped in favour of the advertised one. sender.ip() keeps its
    // scope id, which a dial to a link-local address needs in order to pick the interface.
    return Endpoint(private_network ? Protocol::Tls : Protocol::Tcp,
                    SocketAddr(sender.ip(), port, sender.flowinfo()));
}

Result<std::set<std::uint32_t>, Error> list_ipv6_interface_ids() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return fail(std::error_code(errno, std::system_category()).message());
    }
    std::set<std::uint32_t> ids;
    constexpr unsigned required = IFF_UP | IFF_MULTICAST;
    constexpr unsigned refused = IFF_LOOPBACK | IFF_POINTOPOINT;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // Both required flags must be set and neither refused one, so loopback and point-to-point
        // links are left out even when they are up.
        if ((ifa->ifa_flags & required) != required || (ifa->ifa_flags & refused) != 0) {
            continue;
        }
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) {
            continue;
        }
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
        if (!is_link_local_64(asio::ip::address_v6(bytes))) {
            continue;
        }
        // getifaddrs gives one item per address, so an interface may turn up several times; the
        // set keeps its index once. Index 0 means the name no longer resolves, as when the
        // interface has just gone.
        const unsigned index = ::if_nametoindex(ifa->ifa_name);
        if (index != 0) {
            ids.insert(index);
        }
    }
    ::freeifaddrs(list);
    return ids;
}

namespace {

using Clock = std::chrono::steady_clock;

// One tick: refresh the joined set, then send the beacon on every joined interface.
asio::awaitable<void> discovery_tick(udp::socket& socket, std::set<std::uint32_t>& joined,
                                     const Beacon& beacon, std::uint16_t port) {
    // When the listing fails, the set from earlier ticks is kept and the beacons below still go
    // out on it.
    auto eligible = list_ipv6_interface_ids();
    if (!eligible) {
        log::error({{"err", eligible.error().message}},
                   "Issue while joining new IPv6 multicast interfaces");
    } else {
        // An interface that is no longer eligible is dropped here without leaving the group on the
        // socket. If it comes back, the join is tried again and may report that the membership
        // still exists, which the address_in_use case below accepts.
        std::erase_if(joined, [&](std::uint32_t id) { return !eligible->contains(id); });
        for (const std::uint32_t id : *eligible) {
            if (joined.contains(id)) {
                continue;
            }
            boost::system::error_code ec;
            socket.set_option(asio::ip::multicast::join_group(discovery_group(), id), ec);
            if (!ec) {
                log::debug({{"interface", id}}, "Joined multicast group on interface");
                joined.insert(id);
            } else if (ec == asio::error::address_in_use) {
                log::debug({{"interface", id}},
                           "Multicast group on interface already in use, consider it to be "
                           "joined");
                joined.insert(id);
            } else {
                // The id stays out of the set, so the next tick tries this interface again.
                const auto err = ec.message();
                log::warn({{"interface", id}, {"err", err}},
                          "Failed to join multicast group on interface");
            }
        }
        if (joined.empty()) {
            log::warn(
                "Link local peer discovery enabled but discovery group is not joined on any "
                "interface");
        }
    }
    for (const std::uint32_t id : joined) {
        auto group = discovery_group();
        // The group address is the same on every link; the scope id is what selects the interface
        // this copy leaves by.
        group.scope_id(id);
        const udp::endpoint destination(group, port);
        const auto dst = SocketAddr::from(destination);
        log::debug({{"dst", dst}, {"interface", id}}, "Sending multicast discovery beacon");
        boost::system::error_code ec;
        co_await socket.async_send_to(asio::buffer(beacon), destination,
                                      asio::redirect_error(asio::use_awaitable, ec));
        // A failed send is logged and the loop goes on, so one bad interface does not silence the
        // others.
        if (ec) {
            const auto err = ec.message();
            log::error({{"interface", id}, {"err", err}},
                       "Could not send multicast discovery beacon on interface");
        }
    }
}

asio::awaitable<void> beacon_loop(udp::socket& socket, Beacon beacon, std::uint16_t port,
                                  Clock::duration interval, TimeSource clock) {
    std::set<std::uint32_t> joined;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Starting the grid at the current time sends the first beacon at once instead of one interval
    // later.
    auto next = clock.now();
    for (;;) {
        co_await sleep_until(timer, clock, next);
        auto tick = discovery_tick(socket, joined, beacon, port);
        co_await std::move(tick);
        // Ticks missed while busy are skipped; the grid stays.
        next += interval;
        const auto now = clock.now();
        // With a 60 s interval and a tick due at 0 that ends at 130 s, next goes from 60 to 120 to
        // 180, so the missed beacons are not sent in a burst. The interval must be positive for
        // this loop to end.
        while (next <= now) {
            next += interval;
        }
    }
}

// Holds references to the socket, the settings and the callback, which live in the coroutine frame
// of local_discovery; that frame waits for this loop and so outlives it.
asio::awaitable<void> receive_loop(udp::socket& socket, const DiscoverySettings& settings,
                                   const std::function<void(Endpoint)>& on_peer) {
    Beacon buffer{};
    for (;;) {
        udp::endpoint sender;
        boost::system::error_code ec;
        const std::size_t n = co_await socket.async_receive_from(
            asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Cancellation or closing the socket ends the loop. Other receive errors are logged
            // and the next datagram is awaited.
            if (ec == asio::error::operation_aborted) {
                co_return;
            }
            const auto err = ec.message();
            log::warn({{"err", err}}, "Failed to receive multicast message");
            continue;
        }
        std::uint32_t flowinfo = 0;
        if (sender.protocol() == udp::v6()) {
            // The Asio endpoint has no accessor for the flow information, so it is read from the
            // raw address, where it is in network byte order.
            flowinfo = ntohl(reinterpret_cast<const sockaddr_in6*>(sender.data())->sin6_flowinfo);
        }
        const SocketAddr from(sender.address(), sender.port(), flowinfo);
        handle_item("peer_manager.discovery", [&] {
            auto endpoint = endpoint_from_beacon(std::span(buffer.data(), n), from,
                                                 settings.router_id, settings.private_network);
            if (endpoint) {
                on_peer(*endpoint);
            }
        });
    }
}

}  // namespace

asio::awaitable<void> local_discovery(DiscoverySettings settings,
                                      std::function<void(Endpoint)> on_peer) {
    using namespace asio::experimental::awaitable_operators;
    // One strand for the socket: the beacon sender and the receiver share it.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    udp::socket socket(strand);
    boost::system::error_code ec;
    socket.open(udp::v6(), ec);
    // Each step runs only if the one before succeeded, and the first error ends up in ec for the
    // shared check below. A refused firewall mark closes the socket, so it is not used unmarked.
    if (!ec) {
        socket.bind(udp::endpoint(asio::ip::address_v6::any(), settings.discovery_port), ec);
    }
    if (!ec) {
        auto marked = set_fw_mark(socket.native_handle(), settings.fw_mark);
        if (!marked) {
            ec =
                boost::system::error_code(marked.error().value(), boost::system::system_category());
            socket.close();
        }
    }
    if (ec) {
        const auto err = ec.message();
        log::error({{"err", err}}, "Failed to bind multicast discovery socket");
        log::warn("Link local peer discovery disabled");
        co_return;
    }
    const auto local = SocketAddr::from(socket.local_endpoint());
    log::info({{"address", local}}, "Bound multicast discovery interface");
    socket.set_option(asio::ip::multicast::enable_loopback(false), ec);
    // Not fatal: a looped-back beacon carries our own router id, and endpoint_from_beacon drops
    // it.
    if (ec) {
        log::warn("Could not disable multicast loop: {}", ec.message());
    }
    const Beacon beacon = make_beacon(settings.tcp_port, settings.router_id);
    auto beacons = beacon_loop(socket, beacon, settings.discovery_port, settings.beacon_interval,
                               settings.clock);
    auto receiver = receive_loop(socket, settings, on_peer);
    // The && form waits for both loops. The beacon loop has no normal end, so this runs until it
    // is cancelled or a loop throws.
    auto both = std::move(beacons) && std::move(receiver);
    auto on_strand = asio::co_spawn(strand, std::move(both), asio::use_awaitable);
    co_await std::move(on_strand);
}

}  // namespace ravelnet
