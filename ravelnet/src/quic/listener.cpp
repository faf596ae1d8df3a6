#include <chrono>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/connection/quic.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/task.hpp"

namespace ravelnet {

namespace asio = boost::asio;

namespace {

using LinkHandler = std::function<void(std::unique_ptr<Quic>, SocketAddr)>;

// Handshake and first stream of one incoming connection. Returns the link, or nothing after
// logging why not.
asio::awaitable<std::unique_ptr<Quic>> establish(QuicSession& session) {
    if (auto done = co_await session.handshake(); !done) {
        const auto err = done.error().message();
        log::debug({{"err", err}}, "Failed to accept quic connection");
        co_return nullptr;
    }
    auto link = co_await session.accept_bi();
    if (!link) {
        const auto err = link.error().message();
        log::debug({{"err", err}}, "Failed to accept bidirectional quic stream");
        co_return nullptr;
    }
    co_return std::move(*link);
}

asio::awaitable<void> handle_incoming(QuicSession session,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::shared_ptr<LinkHandler> on_link) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    auto result = co_await (establish(session) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) {
        // The session goes out of scope here, which abandons its connection.
        log::debug("Dropping connection to peer who's handshake timed out");
        co_return;
    }
    if (auto link = std::move(std::get<0>(result))) {
        const auto remote = SocketAddr::from(link->remote_endpoint());
        (*on_link)(std::move(link), remote);
    }
}

}  // namespace

asio::awaitable<void> quic_listener(
    std::shared_ptr<QuicEndpoint> endpoint,
    std::function<void(std::unique_ptr<Quic>, SocketAddr)> on_link) {
    auto handler = std::make_shared<LinkHandler>(std::move(on_link));
    const auto executor = co_await asio::this_coro::executor;
    const auto budget = endpoint->settings().accept_timeout;
    for (;;) {
        auto session = co_await endpoint->accept();
        if (!session) {
            log::info("Shutting down closed quic listener");
            co_return;
        }
        // Every pending handshake runs on its own, so a stalled remote holds up nobody; the
        // budget counts from the moment the connection was taken. Closing the endpoint closes
        // their connections, which ends them.
        const auto deadline = std::chrono::steady_clock::now() + budget;
        spawn_item(asio::make_strand(executor), "peer_manager.quic_inbound",
                   handle_incoming(std::move(*session), deadline, handler));
    }
}

asio::awaitable<std::optional<std::unique_ptr<Quic>>> dial_quic(
    std::shared_ptr<QuicEndpoint> endpoint, SocketAddr remote) {
    if (!endpoint) {
        log::debug("Attempting to connect to quic peer while quic is disabled");
        co_return std::nullopt;
    }
    auto session = endpoint->connect(remote.to<asio::ip::udp::endpoint>());
    if (!session) {
        const auto err = session.error().message();
        log::debug({{"err", err}}, "Couldn't initiate connection");
        co_return std::nullopt;
    }
    if (auto done = co_await session->handshake(); !done) {
        const auto err = done.error().message();
        log::debug({{"err", err}}, "Couldn't complete quic connection");
        co_return std::nullopt;
    }
    auto link = session->open_bi();
    if (!link) {
        const auto err = link.error().message();
        log::debug({{"err", err}}, "Couldn't open bidirectional quic stream");
        co_return std::nullopt;
    }
    co_return std::move(*link);
}

}  // namespace ravelnet
