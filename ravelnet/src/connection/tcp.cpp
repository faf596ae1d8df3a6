/*
 * Implements the connection over a TCP socket that it takes over by move. Reads and full writes
 * suspend the calling coroutine, while try_write_now() goes straight to the native socket and
 * returns at once. Socket errors from the awaited calls, close() and the endpoint queries come
 * back as IoResult values.
 */
#include "ravelnet/connection/tcp.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ravelnet {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Makes an awaited operation return its error code in a tuple instead of throwing it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return socket_address_to_string(endpoint.address(), endpoint.port());
}
}  // namespace

std::uint16_t tcp_static_link_cost(const asio::ip::address& remote) noexcept {
    return is_ipv4_or_mapped(remote) ? 15 : 10;
}

TcpConnection::TcpConnection(tcp::socket socket) : socket_(std::move(socket)) {}

asio::any_io_executor TcpConnection::get_executor() {
    return socket_.get_executor();
}

asio::awaitable<IoResult<std::size_t>> TcpConnection::async_read_some(asio::mutable_buffer buffer) {
    auto [ec, n] = co_await socket_.async_read_some(buffer, kNoThrow);
    if (ec) {
        co_return unexpected(ec);
    }
    co_return n;
}

asio::awaitable<IoResult<void>> TcpConnection::async_wait_readable() {
    // Waits for readiness only; the data stays in the socket for a later read.
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kNoThrow);
    if (ec) {
        co_return unexpected(ec);
    }
    co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> TcpConnection::async_write(asio::const_buffer buffer) {
    // The free function repeats partial sends until the whole buffer is written or an error
    // occurs, so success needs no byte count.
    auto [ec, n] = co_await asio::async_write(socket_, buffer, kNoThrow);
    (void)n;
    if (ec) {
        co_return unexpected(ec);
    }
    co_return IoResult<void>{};
}

std::optional<std::size_t> TcpConnection::try_write_now(std::span<const std::uint8_t> bytes) {
    ssize_t n;
    do {
        // MSG_DONTWAIT makes just this call non-blocking, and MSG_NOSIGNAL turns a broken
        // connection into an error instead of a SIGPIPE. A send interrupted by a signal is
        // retried.
        n = ::send(socket_.native_handle(), bytes.data(), bytes.size(),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A full send buffer and a failed socket both give 0, not nullopt; a short count means the
    // caller still holds the rest.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

IoResult<void> TcpConnection::close() {
    boost::system::error_code ignored;
    // Not connected any more is not a failure of closing.
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    boost::system::error_code ec;
    socket_.close(ec);
    if (ec) {
        return unexpected(ec);
    }
    return {};
}

IoResult<std::string> TcpConnection::identifier() const {
    boost::system::error_code ec;
    const auto local = socket_.local_endpoint(ec);
    if (ec) {
        return unexpected(ec);
    }
    const auto remote = socket_.remote_endpoint(ec);
    if (ec) {
        return unexpected(ec);
    }
    return "TCP " + endpoint_text(local) + " <-> " + endpoint_text(remote);
}

IoResult<std::uint16_t> TcpConnection::static_link_cost() const {
    boost::system::error_code ec;
    // The peer address is looked up on each call, so this fails once the socket is no longer
    // connected.
    const auto remote = socket_.remote_endpoint(ec);
    if (ec) {
        return unexpected(ec);
    }
    return tcp_static_link_cost(remote.address());
}

}  // namespace ravelnet
