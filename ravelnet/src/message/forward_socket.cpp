// Hands a received message to a local Unix socket and reads the answer.
#include <array>
#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ravelnet/log.hpp"
#include "ravelnet/message/message_stack.hpp"

namespace ravelnet {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

unexpected<SocketError> io_error(const std::string& what, bool delivered = false) {
    return unexpected<SocketError>(SocketError{"I/O Error " + what, delivered});
}

}  // namespace

// Every wait races the one deadline timer; the caller runs this on a strand, so the loser of
// each race is cancelled cleanly.
asio::awaitable<Result<std::vector<std::uint8_t>, SocketError>> forward_to_socket(
    std::vector<std::uint8_t> payload, std::filesystem::path path, MessageClock::duration timeout,
    std::uint64_t max_reply) {
    auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket socket(executor);
    asio::steady_timer timer(executor);
    boost::system::error_code ec;
    boost::system::error_code timer_ec;
    const auto timer_wait = [&] {
        return timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
    };

    asio::local::stream_protocol::endpoint endpoint;
    try {
        endpoint = asio::local::stream_protocol::endpoint(path.string());
    } catch (const std::exception& e) {
        log::error("Failed to connect to socket {}: {}", path.string(), e.what());
        co_return io_error(e.what());
    }

    timer.expires_after(timeout);
    auto connect = socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    auto connected = co_await (std::move(connect) || timer_wait());
    if (connected.index() == 1) {
        ec = asio::error::timed_out;
    }
    if (ec) {
        log::error("Failed to connect to socket {}: {}", path.string(), ec.message());
        co_return io_error(ec.message());
    }

    // The answer is waited for at most `timeout` from the connection.
    timer.expires_after(timeout);
    auto write = asio::async_write(socket, asio::buffer(payload),
                                   asio::redirect_error(asio::use_awaitable, ec));
    auto written = co_await (std::move(write) || timer_wait());
    if (written.index() == 1) {
        ec = asio::error::timed_out;
    }
    if (ec) {
        log::error("Failed to write to socket: {}", ec.message());
        co_return io_error(ec.message());
    }
    // The end of the payload: a peer that reads until the end of the stream can answer.
    // From here on the application has the message, whether it answers or not.
    socket.shutdown(asio::socket_base::shutdown_send, ec);
    constexpr bool kDelivered = true;

    std::vector<std::uint8_t> reply;
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        auto read = socket.async_read_some(asio::buffer(buffer),
                                           asio::redirect_error(asio::use_awaitable, ec));
        auto got = co_await (std::move(read) || timer_wait());
        if (got.index() == 1) {
            log::debug("Timeout waiting for socket reply");
            co_return unexpected<SocketError>(SocketError{"timeout waiting for reply", kDelivered});
        }
        const std::size_t n = std::get<0>(got);
        if (reply.size() + n > max_reply) {
            log::error("Error reading from socket");
            co_return unexpected<SocketError>(SocketError{
                fmt::format("socket reply larger than {} bytes", max_reply), kDelivered});
        }
        reply.insert(reply.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec == asio::error::eof) {
            break;
        }
        if (ec) {
            log::error("Error reading from socket");
            co_return io_error(ec.message(), kDelivered);
        }
    }
    if (reply.empty()) {
        log::debug("Socket connection closed without sending a reply");
        co_return unexpected<SocketError>(
            SocketError{"socket closed before we read a reply", kDelivered});
    }
    log::debug("Received reply from socket");
    co_return reply;
}

}  // namespace ravelnet
