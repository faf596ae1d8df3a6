#pragma once
// Carries end-to-end encrypted IPv6 packets between the host (TUN) and the router, and hands
// message packets to the message stack.
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "ravelnet/channel.hpp"
#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/data/data_header.hpp"
#include "ravelnet/message/incoming_packet.hpp"
#include "ravelnet/packet/packet.hpp"
#include "ravelnet/router/router.hpp"
#include "ravelnet/tun/tun.hpp"

namespace ravelnet {

namespace detail {
struct DataPlaneState;
}

class DataPlane {
  public:
    // Spawns the inject loop (from TUN, when there is one) and the extract loop. Without TUN
    // no packet comes from the host and IPv6 packets for the host are discarded.
    static DataPlane create(Router router, std::optional<tun::TunChannels> tun,
                            Sender<IncomingMessagePacket> message_sink,
                            Receiver<DataPacket> host_packet_source);

    const Router& router() const;

    // Encrypts the packet (its data header already written) for the destination's selected
    // route and routes it. The answer, when present, is an ICMPv6 error for the host.
    boost::asio::awaitable<std::optional<PacketBuffer>> encrypt_and_route_packet(
        boost::asio::ip::address_v6 src, boost::asio::ip::address_v6 dst, std::uint8_t hop_limit,
        PacketBuffer packet) const;

    // The same for a packet that must not wait (the message stack's): sent at once when the
    // route is known, else after the lookup on its own, like a packet from the host; an ICMP
    // answer is dropped.
    void send_packet(boost::asio::ip::address_v6 src, boost::asio::ip::address_v6 dst,
                     std::uint8_t hop_limit, PacketBuffer packet) const;

  private:
    explicit DataPlane(std::shared_ptr<detail::DataPlaneState> state) : s_(std::move(state)) {}

    std::shared_ptr<detail::DataPlaneState> s_;
};

}  // namespace ravelnet
