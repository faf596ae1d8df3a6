#pragma once
// The TUN interface of a node: the device, its address, and one I/O task that moves packets
// between the device and two channels.
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ravelnet/channel.hpp"
#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/result.hpp"
#include "ravelnet/subnet.hpp"

namespace ravelnet::tun {

struct TunConfig {
    std::string name;
    // The node address with prefix 64.
    Subnet node_subnet;
    // 400::/7: the address is added with this prefix length, so the kernel routes the whole
    // overlay to the device.
    Subnet route_subnet;
};

// A packet read from the device, or the read error.
using TunRead = Result<PacketBuffer, std::error_code>;

struct TunChannels {
    // From the device (unbounded).
    Receiver<TunRead> stream;
    // Towards the device (bounded, 1000).
    Sender<PacketBuffer> sink;
};

// Creates the device, adds the address and starts the I/O task.
Result<TunChannels, Error> start_tun(boost::asio::any_io_executor executor,
                                     const TunConfig& config);

}  // namespace ravelnet::tun
