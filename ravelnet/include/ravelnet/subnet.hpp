#pragma once
// An IP network: the address exactly as given (host bits kept) and a prefix length.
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

    const Address& address() const noexcept { return address_; }
    std::uint8_t prefix_len() const noexcept { return prefix_len_; }
    bool is_v6() const noexcept { return address_.is_v6(); }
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
    Subnet(const Address& address, std::uint8_t prefix_len)
        : address_(address), prefix_len_(prefix_len) {}

    Address address_;
    std::uint8_t prefix_len_ = 0;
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
