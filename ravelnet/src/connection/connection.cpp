/*
 * Gives Connection's own readiness wait, which completes at once, and its immediate write, which
 * takes nothing, plus helpers that classify and print IP addresses.
 */
#include "ravelnet/connection/connection.hpp"

#include <fmt/format.h>

namespace ravelnet {

boost::asio::awaitable<IoResult<void>> Connection::async_wait_readable() {
    co_return IoResult<void>{};
}

std::optional<std::size_t> Connection::try_write_now(std::span<const std::uint8_t> /*bytes*/) {
    return std::nullopt;
}

bool is_ipv4_or_mapped(const boost::asio::ip::address& address) noexcept {
    // The is_v4() test must come first, because to_v6() throws on an IPv4 address and this
    // function is noexcept.
    return address.is_v4() || address.to_v6().is_v4_mapped();
}

std::string socket_address_to_string(const boost::asio::ip::address& address, std::uint16_t port) {
    if (address.is_v4()) {
        return fmt::format("{}:{}", address.to_v4().to_string(), port);
    }
    auto v6 = address.to_v6();
    const auto scope = v6.scope_id();
    // The zone is printed as its number (Asio would print an interface name).
    v6.scope_id(0);
    // For example, fe80::1 with scope 3 and port 80 prints as [fe80::1%3]:80.
    if (scope != 0) {
        return fmt::format("[{}%{}]:{}", v6.to_string(), scope, port);
    }
    return fmt::format("[{}]:{}", v6.to_string(), port);
}

}  // namespace ravelnet
