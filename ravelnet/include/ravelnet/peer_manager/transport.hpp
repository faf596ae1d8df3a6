#pragma once
// The TCP side of the peer manager: firewall marks, the outbound dial (plain TCP, or TLS with
// the network's pre-shared key) and the TCP listener. Both hand over a finished byte stream;
// turning it into a Peer is the peer manager's business.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ravelnet/connection/tls.hpp"
#include "ravelnet/endpoint.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet {

// Sets SO_MARK on the socket when a mark is given; without one, does nothing.
Result<void> set_fw_mark(int native_socket, std::optional<std::uint32_t> mark);

// A link's byte stream as a dial or the listener produces it: a TcpConnection, or a TlsStream
// in a private network.
using LinkStream = std::unique_ptr<Connection>;

struct DialSettings {
    std::optional<std::uint32_t> fw_mark;
    // With a private network every link is TLS with its pre-shared key.
    const PrivateNetworkConfig* network = nullptr;
    // Bounds the TCP connect and the TLS handshake together.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
};

// Opens a TCP stream to the endpoint (the firewall mark is on the socket before the SYN
// leaves), switches off Nagle's algorithm and, in a private network, runs the TLS client
// handshake. A Tls endpoint without a private network is refused; a Tcp endpoint in one is
// dialled over TLS. Every failure is logged and gives none.
boost::asio::awaitable<std::optional<LinkStream>> dial_tcp(Endpoint endpoint,
                                                           DialSettings settings);

// The listening socket on "::" and `port` with the firewall mark; both address families are
// accepted on it.
Result<boost::asio::ip::tcp::acceptor> bind_tcp_listener(boost::asio::any_io_executor executor,
                                                         std::uint16_t port,
                                                         std::optional<std::uint32_t> fw_mark);

struct ListenerSettings {
    // With a private network every connection must finish a TLS handshake first.
    std::optional<PrivateNetworkConfig> network;
    // Each inbound handshake is bounded by this, counted from the accept.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
};

// Accepts for ever. Each accepted connection is handled concurrently with the others (so one
// silent client cannot hold up the next): Nagle off, the TLS handshake in a private network,
// then `on_link` with the stream and the remote's socket address. Per-connection failures
// drop only that connection.
boost::asio::awaitable<void> tcp_accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                             ListenerSettings settings,
                                             std::function<void(LinkStream, SocketAddr)> on_link);

}  // namespace ravelnet
