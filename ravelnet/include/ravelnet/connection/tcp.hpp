#pragma once
// A peer link over a plain TCP connection.
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "ravelnet/connection/connection.hpp"

namespace ravelnet {

// Static link cost of a TCP (or TLS over TCP) link: 15 towards IPv4 or IPv4-mapped remotes,
// else 10.
std::uint16_t tcp_static_link_cost(const boost::asio::ip::address& remote) noexcept;

class TcpConnection final : public Connection {
  public:
    explicit TcpConnection(boost::asio::ip::tcp::socket socket);

    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

    boost::asio::any_io_executor get_executor() override;
    boost::asio::awaitable<IoResult<std::size_t>> async_read_some(
        boost::asio::mutable_buffer buffer) override;
    boost::asio::awaitable<IoResult<void>> async_wait_readable() override;
    boost::asio::awaitable<IoResult<void>> async_write(boost::asio::const_buffer buffer) override;
    IoResult<void> close() override;
    // "TCP " local address " <-> " remote address.
    IoResult<std::string> identifier() const override;
    IoResult<std::uint16_t> static_link_cost() const override;
    // A non-blocking send() on the socket.
    std::optional<std::size_t> try_write_now(std::span<const std::uint8_t> bytes) override;

  private:
    boost::asio::ip::tcp::socket socket_;
};

}  // namespace ravelnet
