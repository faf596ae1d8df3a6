#pragma once
// The Linux TUN device of a node and the rtnetlink calls that configure it.
#include <cstdint>
#include <string>
#include <system_error>

#include <boost/asio/ip/address_v6.hpp>

#include "ravelnet/result.hpp"

namespace ravelnet::tun {

inline constexpr int kMtu = 1400;

// An open TUN device (layer 3, no packet-information prefix, one queue), closed on destruction.
// Each packet read or written starts with an OffloadHeader (offload.hpp).
class TunDevice {
  public:
    TunDevice() = default;
    TunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    TunDevice(TunDevice&& other) noexcept;
    TunDevice& operator=(TunDevice&& other) noexcept;
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;
    ~TunDevice();

    int fd() const noexcept { return fd_; }
    const std::string& name() const noexcept { return name_; }
    // Hands the descriptor over to the caller.
    int release() noexcept;

  private:
    int fd_ = -1;
    std::string name_;
};

// Creates the device with MTU 1400 and brings it up.
Result<TunDevice, std::error_code> create_tun_interface(const std::string& name);

// rtnetlink: the index of the link with this name ("link not found" when there is none).
Result<int, Error> link_index(const std::string& name);
// rtnetlink: adds address/prefix_len to the link, with request, acknowledge, create and
// exclusive flags (an address that exists already is an error, not replaced).
Result<void, Error> add_address(int link_index, const boost::asio::ip::address_v6& address,
                                std::uint8_t prefix_len);

}  // namespace ravelnet::tun
