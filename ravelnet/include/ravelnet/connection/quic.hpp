#pragma once
// QUIC links. One UDP socket per node serves the listener and every outbound dial; each peer
// link is exactly one bidirectional stream of one QUIC connection. The TLS inside QUIC
// authenticates nobody: the server shows a throw-away self-signed certificate and the client
// accepts any certificate (the handshake signature is still verified).
//
//   auto ep = QuicEndpoint::create(executor, {udp::v6(), port}, router_id, fw_mark);
//
//   // inbound: see quic_listener below, or by hand
//   auto session = co_await (*ep)->accept();           // a new incoming connection
//   co_await session->handshake();                     // TLS done
//   auto link = co_await session->accept_bi();         // the remote's first stream
//
//   // outbound
//   auto session = (*ep)->connect(remote);             // sends the first flight
//   co_await session->handshake();
//   auto link = session->open_bi();
//
// A link (Quic) is a Connection: the remote closing the connection, or finishing its half of
// the stream, reads as boost::asio::error::eof; a dead path as QuicErrc::timed_out.
// All objects may be used from any thread. Destroy them before their io_context.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "ravelnet/connection/connection.hpp"
#include "ravelnet/endpoint.hpp"
#include "ravelnet/result.hpp"
#include "ravelnet/router_id.hpp"

namespace ravelnet {

enum class QuicErrc {
    endpoint_closed = 1,  // the endpoint was closed (no more incoming connections)
    connection_closed,    // the remote closed the connection (reads see eof instead)
    locally_closed,       // this side closed the connection
    timed_out,            // idle or handshake time-out
    handshake_failed,     // TLS refused the handshake
    stream_reset,         // the remote reset the link's stream
    stream_limit,         // the remote allows no further stream
    transport_error,      // a protocol violation or internal QUIC error
};

const boost::system::error_category& quic_category() noexcept;
boost::system::error_code make_error_code(QuicErrc e) noexcept;

}  // namespace ravelnet

template <>
struct boost::system::is_error_code_enum<ravelnet::QuicErrc> : std::true_type {};

namespace ravelnet {

namespace detail {
class QuicCore;
class QuicConn;
}  // namespace detail

// Periods and limits of the QUIC transport; the defaults are the node's, tests scale them.
struct QuicSettings {
    std::chrono::milliseconds max_idle_timeout{60'000};
    std::chrono::milliseconds keep_alive_interval{20'000};
    // Outbound: how long connect() may take before handshake() fails with timed_out.
    std::chrono::milliseconds connect_timeout{60'000};
    // Inbound: the listener's budget from taking a connection to its first stream.
    std::chrono::milliseconds accept_timeout{10'000};
    // Inbound: connections the listener establishes at once (handshake and first stream); past
    // it a new one is closed at once, so a flood of real handshakes holds a bounded amount.
    std::size_t max_establishing = 256;
    // Bytes a link may have written but not yet acknowledged before a write waits.
    std::size_t send_buffer_limit = 1 << 20;
    // Sends each round of equal datagrams as one segmented send (UDP GSO) and takes coalesced
    // bursts in one read (UDP GRO) where the kernel offers it; off, or where it does not,
    // every datagram is its own send and its own read.
    bool segmentation_offload = true;
};

// "QUIC -> " and the remote socket address.
std::string quic_identifier(const boost::asio::ip::udp::endpoint& remote);
// 12 for IPv4 and IPv4-mapped remotes, else 7.
std::uint16_t quic_static_link_cost(const boost::asio::ip::udp::endpoint& remote);

// One peer link: the bidirectional stream of a QUIC connection with the remote address.
// Destroying it (or close()) closes the whole connection.
class Quic final : public Connection {
  public:
    explicit Quic(std::shared_ptr<detail::QuicConn> conn);
    Quic(const Quic&) = delete;
    Quic& operator=(const Quic&) = delete;
    ~Quic() override;

    // The executor the endpoint was made with.
    boost::asio::any_io_executor get_executor() override;
    // At least one byte, or an error: eof once the remote finished or closed and everything
    // before was read; timed_out, stream_reset, locally_closed, ... otherwise. Reading returns
    // flow-control credit to the remote.
    boost::asio::awaitable<IoResult<std::size_t>> async_read_some(
        boost::asio::mutable_buffer buffer) override;
    // Queues all of `buffer` on the stream; waits while the unacknowledged bytes exceed the
    // send buffer limit. Data is kept until the remote acknowledges it.
    boost::asio::awaitable<IoResult<void>> async_write(boost::asio::const_buffer buffer) override;
    // Closes the connection (application error 0); the remote reads eof. Further reads and
    // writes fail with locally_closed.
    IoResult<void> close() override;
    // "QUIC -> " remote address.
    IoResult<std::string> identifier() const override;
    // 12 towards IPv4 and IPv4-mapped remotes, else 7.
    IoResult<std::uint16_t> static_link_cost() const override;

    const boost::asio::ip::udp::endpoint& remote_endpoint() const noexcept;

  private:
    std::shared_ptr<detail::QuicConn> conn_;
};

// A QUIC connection before its link stream is chosen. Destroying it before a stream was
// taken closes the connection.
class QuicSession {
  public:
    explicit QuicSession(std::shared_ptr<detail::QuicConn> conn);
    QuicSession(QuicSession&&) noexcept;
    QuicSession& operator=(QuicSession&&) noexcept;
    ~QuicSession();

    // Completes when the handshake is done, or fails with its error.
    boost::asio::awaitable<IoResult<void>> handshake();
    // Server side: waits for the remote's first bidirectional stream. Only that stream is
    // used; further streams are never read.
    boost::asio::awaitable<IoResult<std::unique_ptr<Quic>>> accept_bi();
    // Client side, after the handshake: opens the link stream.
    IoResult<std::unique_ptr<Quic>> open_bi();

    const boost::asio::ip::udp::endpoint& remote_endpoint() const noexcept;

    // The connection itself (tests use it to look at the handshake).
    const std::shared_ptr<detail::QuicConn>& connection() const noexcept { return conn_; }

  private:
    void abandon();
    std::shared_ptr<detail::QuicConn> conn_;
};

// The node's QUIC endpoint: one UDP socket, the server credentials and every connection on it.
class QuicEndpoint {
  public:
    // Binds `bind` (dual-stack when it is an IPv6 address), sets SO_MARK when a mark is given,
    // and makes a fresh ECDSA P-256 certificate whose only subject alternative name is the
    // text of `router_id`. Errors: the socket's I/O error text, or the failure of key,
    // certificate or TLS configuration building.
    static Result<std::shared_ptr<QuicEndpoint>, Error> create(
        boost::asio::any_io_executor executor, const boost::asio::ip::udp::endpoint& bind,
        const RouterId& router_id, std::optional<std::uint32_t> fw_mark,
        QuicSettings settings = {});

    explicit QuicEndpoint(std::shared_ptr<detail::QuicCore> core);
    QuicEndpoint(const QuicEndpoint&) = delete;
    QuicEndpoint& operator=(const QuicEndpoint&) = delete;
    // Closes the endpoint.
    ~QuicEndpoint();

    // The next incoming connection (its handshake may still be running), or
    // QuicErrc::endpoint_closed.
    boost::asio::awaitable<IoResult<QuicSession>> accept();
    // Starts an outbound connection from this endpoint's socket; the server name sent is a
    // fixed placeholder, and any server certificate is accepted.
    IoResult<QuicSession> connect(const boost::asio::ip::udp::endpoint& remote);

    // Closes every connection and the socket; pending accepts fail with endpoint_closed.
    void close();

    boost::asio::ip::udp::endpoint local_endpoint() const;
    const QuicSettings& settings() const noexcept;
    // Connections currently known to the endpoint (handshaking, waiting or linked).
    std::size_t connection_count() const;

  private:
    std::shared_ptr<detail::QuicCore> core_;
};

// The node's endpoint: bound to "::" and `port`, with the firewall mark when given.
Result<std::shared_ptr<QuicEndpoint>, Error> make_quic_endpoint(
    boost::asio::any_io_executor executor, const RouterId& router_id, std::uint16_t port,
    std::optional<std::uint32_t> fw_mark, QuicSettings settings = {});

// The listener task: accepts incoming connections and runs each one's handshake and stream
// acceptance concurrently, each bounded by settings().accept_timeout counted from the moment
// the connection was taken. Every established link is handed to `on_link` with the remote's
// socket address (which builds the Peer and registers it). Failures are logged at debug level
// ("Failed to accept quic connection", "Failed to accept bidirectional quic stream",
// "Dropping connection to peer who's handshake timed out"). At most
// settings().max_establishing connections are established at once; one more is closed at once
// (logged at warn at most once per 10 s, with the count refused since). Ends, with "Shutting down
// closed quic listener", when the endpoint is closed.
boost::asio::awaitable<void> quic_listener(
    std::shared_ptr<QuicEndpoint> endpoint,
    std::function<void(std::unique_ptr<Quic>, SocketAddr)> on_link);

// One outbound link from the node's endpoint: connect, handshake (bounded by
// settings().connect_timeout), open the stream. Every failure is logged at debug level and
// gives none; without an endpoint (QUIC off, or a private network) it refuses at once.
boost::asio::awaitable<std::optional<std::unique_ptr<Quic>>> dial_quic(
    std::shared_ptr<QuicEndpoint> endpoint, SocketAddr remote);

}  // namespace ravelnet
