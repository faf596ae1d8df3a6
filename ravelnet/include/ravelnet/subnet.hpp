#pragma once
// An IP network: the address as given (host bits kept) and a prefix length. Stored as raw
// bytes, 18 in all: every route, timer and source key holds one. An IPv6 zone is not kept, as
// no comparison, hash or text form of a subnet uses it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "ravelnet/result.hpp"

namespace ravelnet {

inline constexpr std::string_view kPrefixLenError = "Invalid prefix length for this address";

class Subnet {
  public:
    using Address = boost::asio::ip::address;

    // Fails with kPrefixLenError when the length exceeds 128 (IPv6) or 32 (IPv4).
    static Result<Subnet, Error> create(const Address& address, std::uint8_t prefix_len);
    // "addr/len", or a bare address as /128 or /32.
    static Result<Subnet, Error> parse(std::string_view text);

    Address address() const;
    std::uint8_t prefix_len() const noexcept { return prefix_len_; }
    bool is_v6() const noexcept { return v6_; }
    // The address with every bit past the prefix cleared.
    Address network() const;
    // The last address of the range (every host bit set).
    Address broadcast() const;
    bool contains_ip(const Address& ip) const;
    bool contains_subnet(const Subnet& other) const;

    // Address as stored, then "/len".
    std::string to_string() const;

    // Same family, same prefix length, same network.
    friend bool operator==(const Subnet& a, const Subnet& b) noexcept;
    std::size_t hash() const noexcept;

  private:
    using Bytes = std::array<std::uint8_t, 16>;  // an IPv4 address uses the first four

    Subnet(const Address& address, std::uint8_t prefix_len);
    // The stored bytes with every host bit cleared.
    Bytes network_bytes() const noexcept;

    Bytes bytes_{};
    std::uint8_t prefix_len_ = 0;
    bool v6_ = false;
};

// Ordering by (family, network, prefix length), for sorted output.
bool operator<(const Subnet& a, const Subnet& b) noexcept;

}  // namespace ravelnet

template <>
struct std::hash<ravelnet::Subnet> {
    std::size_t operator()(const ravelnet::Subnet& s) const noexcept { return s.hash(); }
};

template <>
struct fmt::formatter<ravelnet::Subnet> : fmt::formatter<std::string> {
    auto format(const ravelnet::Subnet& s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(s.to_string(), ctx);
    }
};
