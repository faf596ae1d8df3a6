#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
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

// Gives a place among the connections being established back when its handling ends.
struct Establishing {
    explicit Establishing(std::shared_ptr<std::atomic<std::size_t>> count)
        : count_(std::move(count)) {}
    Establishing(const Establishing&) = delete;
    Establishing& operator=(const Establishing&) = delete;
    Establishing(Establishing&& other) noexcept : count_(std::move(other.count_)) {}
    ~Establishing() {
        if (count_) {
            count_->fetch_sub(1, std::memory_order_relaxed);
        }
    }
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

asio::awaitable<void> handle_incoming(QuicSession session,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::shared_ptr<LinkHandler> on_link, Establishing place) {
    using namespace asio::experimental::awaitable_operators;
    (void)place;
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
    const auto cap = endpoint->settings().max_establishing;
    auto establishing = std::make_shared<std::atomic<std::size_t>>(0);
    std::uint64_t refused = 0;
    std::optional<std::chrono::steady_clock::time_point> last_log;
    for (;;) {
        auto session = co_await endpoint->accept();
        if (!session) {
            log::info("Shutting down closed quic listener");
            co_return;
        }
        if (establishing->load(std::memory_order_relaxed) >= cap) {
            // The session goes out of scope here, which abandons its connection. Each refusal
            // is cheap; its log line is not, so the count is logged now and then.
            ++refused;
            const auto now = std::chrono::steady_clock::now();
            if (!last_log || now - *last_log >= std::chrono::seconds(10)) {
                const std::uint64_t limit = cap;
                log::warn({{"refused", refused}, {"limit", limit}},
                          "Refusing inbound quic connections: too many are being established");
                last_log = now;
                refused = 0;
            }
            continue;
        }
        establishing->fetch_add(1, std::memory_order_relaxed);
        Establishing place(establishing);
        // Every pending handshake runs on its own, so a stalled remote holds up nobody; the
        // budget counts from the moment the connection was taken. Closing the endpoint closes
        // their connections, which ends them.
        const auto deadline = std::chrono::steady_clock::now() + budget;
        spawn_item(asio::make_strand(executor), "peer_manager.quic_inbound",
                   handle_incoming(std::move(*session), deadline, handler, std::move(place)));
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
