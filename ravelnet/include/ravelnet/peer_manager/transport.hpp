#pragma once
// The TCP side of the peer manager: firewall marks, the outbound dial (plain TCP, or TLS with
// the network's pre-shared key) and the TCP listener. Both hand over a finished byte stream;
// turning it into a Peer is the peer manager's business.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// Counts the inbound connections that have not proved themselves yet: from the accept until
// their first valid frame, or their end. Past the cap a new connection is refused at once; the
// refusals are logged once per interval.
class UnprovenGate : public std::enable_shared_from_this<UnprovenGate> {
  public:
    // A place among the unproven connections, given back on release() or destruction.
    class Ticket {
      public:
        explicit Ticket(std::shared_ptr<UnprovenGate> gate) : gate_(std::move(gate)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { release(); }
        void release() noexcept;

      private:
        std::shared_ptr<UnprovenGate> gate_;
        std::atomic<bool> held_{true};
    };

    static constexpr std::chrono::steady_clock::duration kLogInterval = std::chrono::seconds(10);

    static std::shared_ptr<UnprovenGate> create(
        std::size_t cap, std::chrono::steady_clock::duration log_interval = kLogInterval);

    // A ticket, or null (logged at most once per interval) when the cap is reached.
    std::shared_ptr<Ticket> try_enter();
    // Connections holding a ticket now.
    std::size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
    // Tickets given back since the last call.
    std::uint64_t take_released() noexcept { return released_.exchange(0); }

    UnprovenGate(std::size_t cap, std::chrono::steady_clock::duration log_interval)
        : cap_(cap), log_interval_(log_interval) {}

  private:
    const std::size_t cap_;
    const std::chrono::steady_clock::duration log_interval_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::uint64_t> released_{0};
    std::mutex log_mutex_;
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_log_{};
    std::uint64_t refused_ = 0;
};

struct ListenerSettings {
    // With a private network every connection must finish a TLS handshake first.
    std::optional<PrivateNetworkConfig> network;
    // Each inbound handshake is bounded by this, counted from the accept.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    // Caps the connections not yet proved (none: no cap).
    std::shared_ptr<UnprovenGate> gate;
};

// An accepted link with its place among the unproven connections (null without a gate); the
// place is held until the link proves itself or ends.
using InboundHandler =
    std::function<void(LinkStream, SocketAddr, std::shared_ptr<UnprovenGate::Ticket>)>;

// Accepts for ever. Each accepted connection is handled concurrently with the others (so one
// silent client cannot hold up the next): Nagle off, the TLS handshake in a private network,
// then `on_link` with the stream and the remote's socket address. Per-connection failures
// drop only that connection.
// Past the gate's cap a connection is closed as soon as it is accepted. After an accept error
// about resources the loop pauses briefly, and it logs accept errors once per interval.
boost::asio::awaitable<void> tcp_accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                             ListenerSettings settings, InboundHandler on_link);
boost::asio::awaitable<void> tcp_accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                             ListenerSettings settings,
                                             std::function<void(LinkStream, SocketAddr)> on_link);

}  // namespace ravelnet
