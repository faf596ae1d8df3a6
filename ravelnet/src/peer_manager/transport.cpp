/*
 * Opens and accepts TCP links, running TLS over them when a network is configured. Outbound,
 * dial_tcp checks the protocol against the settings and moves to a strand, where the socket is
 * opened, marked and raced against a deadline while establish connects it. Inbound,
 * bind_tcp_listener yields the acceptor that tcp_accept_loop consumes; each accepted socket passes
 * the optional UnprovenGate and goes to handle_inbound, which calls the link handler. The gate's
 * ticket travels with the connection into that handler. A failed dial gives an empty optional,
 * while a failed inbound connection is dropped without calling the handler.
 */
#include "ravelnet/peer_manager/transport.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/accept_backoff.hpp"
#include "ravelnet/connection/tcp.hpp"
#include "ravelnet/event_loops.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/task.hpp"

namespace ravelnet {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// No mark means no system call and success, whereas a mark of 0 is still set explicitly. Linux
// refuses SO_MARK to a process without the needed capability, so there a configured mark makes the
// dial or bind fail instead of going ahead unmarked.
Result<void> set_fw_mark(int native_socket, std::optional<std::uint32_t> mark) {
    if (!mark) {
        return {};
    }
    const std::uint32_t value = *mark;
    if (::setsockopt(native_socket, SOL_SOCKET, SO_MARK, &value, sizeof value) != 0) {
        return unexpected(std::error_code(errno, std::system_category()));
    }
    return {};
}

namespace {

// Connect, Nagle off, and the TLS client handshake when a context is given; null on failure.
// A null stream, not an empty optional: GCC 12 at -O2 takes the optional that Asio's `||`
// default-constructs for the losing branch for uninitialised.
asio::awaitable<LinkStream> establish(tcp::socket& socket, const tcp::endpoint& remote,
                                      std::shared_ptr<TlsContext> tls) {
    boost::system::error_code ec;
    // With redirect_error a refused or unreachable peer arrives in ec instead of as an exception,
    // which matters to the race in dial_on_strand.
    co_await socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        const auto err = ec.message();
        log::debug({{"err", err}}, "Couldn't connect");
        co_return nullptr;
    }
    // Failure here costs only latency, so the link carries on; handle_inbound drops the connection
    // in the same case.
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) {
        const auto err = ec.message();
        log::debug({{"err", err}}, "Couldn't disable Nagle's algorithm on stream");
    }
    log::debug("Opened connection");
    if (!tls) {
        // The socket belongs to dial_on_strand and is passed by reference. It is moved out only
        // once connected, here or into the TLS handshake, and the caller must not use it
        // afterwards.
        co_return std::make_unique<TcpConnection>(std::move(socket));
    }
    // Awaitables are named before they are awaited throughout: GCC 12 mishandles temporaries
    // with destructors inside a co_await expression.
    auto handshake = TlsStream::connect(std::move(socket), std::move(tls));
    auto stream = co_await std::move(handshake);
    if (!stream) {
        const auto& err = stream.error().message;
        if (stream.error().stage == TlsSetupError::Stage::create) {
            log::debug({{"err", err}},
                       "Failed to create SSL object from acceptor after connecting to remote");
        } else {
            log::debug({{"err", err}}, "Could not initiate TLS stream");
        }
        co_return nullptr;
    }
    log::debug("Completed TLS handshake");
    co_return std::move(*stream);
}

// Expects to run on a strand, because its executor also drives the timer and both branches of the
// race. The timeout covers connect and TLS handshake together: with 5 s allowed, a connect taking
// 3 s leaves 2 s for the handshake.
asio::awaitable<std::optional<LinkStream>> dial_on_strand(tcp::endpoint remote,
                                                          DialSettings settings) {
    std::shared_ptr<TlsContext> tls;
    if (settings.network != nullptr) {
        auto client = TlsContext::client(*settings.network);
        RAVELNET_EXPECT(client.has_value(), "a TLS client context can be built; qed");
        tls = std::move(*client);
    }
    const auto executor = co_await asio::this_coro::executor;
    // The link's socket, and with it the link's task, lives on an event loop of its own.
    tcp::socket socket(next_event_loop(executor));
    boost::system::error_code ec;
    // Opened by hand because set_fw_mark needs a native handle; async_connect would otherwise open
    // the socket itself, too late for the mark.
    socket.open(remote.protocol(), ec);
    if (!ec) {
        // Before the connect, so that the SYN itself carries the mark.
        auto marked = set_fw_mark(socket.native_handle(), settings.fw_mark);
        if (!marked) {
            // The value is an errno in the system category, so it keeps its meaning when rebuilt
            // as a Boost error code.
            ec =
                boost::system::error_code(marked.error().value(), boost::system::system_category());
        }
    }
    if (ec) {
        const auto err = ec.message();
        log::debug({{"err", err}}, "Couldn't connect");
        co_return std::nullopt;
    }
    asio::steady_timer deadline(executor, settings.timeout);
    auto attempt = establish(socket, remote, std::move(tls));
    auto expiry = deadline.async_wait(asio::use_awaitable);
    // The operator waits for the first branch to finish without an exception, cancels the other
    // and resumes once both are done, so the references to socket and remote stay valid. A failed
    // connect returns null and therefore wins as index 0 at once; had it thrown, the race would
    // have gone on until the timer fired.
    auto result = co_await (std::move(attempt) || std::move(expiry));
    if (result.index() == 1) {
        log::debug({{"err", "connection timed out"}}, "Couldn't connect");
        co_return std::nullopt;
    }
    auto link = std::move(std::get<0>(result));
    // Turns the null stream into an empty optional, so an optional with a value always holds a
    // usable pointer.
    if (!link) {
        co_return std::nullopt;
    }
    co_return std::move(link);
}

}  // namespace

// The network setting, not the endpoint's protocol, decides whether TLS is used. Tls without a
// network is refused, and Tcp with a network is dialled as TLS after a warning.
asio::awaitable<std::optional<LinkStream>> dial_tcp(Endpoint endpoint, DialSettings settings) {
    if (endpoint.proto() == Protocol::Tls && settings.network == nullptr) {
        log::warn(
            "Attempting to connect over Tls while a private network is not enabled, refusing to "
            "connect. Use \"Tcp\" instead");
        co_return std::nullopt;
    }
    if (endpoint.proto() == Protocol::Tcp && settings.network != nullptr) {
        log::warn(
            "Attempting to connect over Tcp while a private network is configured, connection "
            "will be upgraded to Tls");
    }
    // The race between the attempt and its deadline runs on a strand of its own.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto dial = dial_on_strand(endpoint.address().to<tcp::endpoint>(), settings);
    // Suspends the caller until the dial has finished on the strand, then resumes it on its own
    // executor.
    auto on_strand = asio::co_spawn(strand, std::move(dial), asio::use_awaitable);
    co_return co_await std::move(on_strand);
}

// Each step runs only if the one before succeeded, so the first error is the one returned. The
// v6_only option is left alone, so whether IPv4 peers are accepted on this IPv6 wildcard address
// follows the system default.
Result<tcp::acceptor> bind_tcp_listener(asio::any_io_executor executor, std::uint16_t port,
                                        std::optional<std::uint32_t> fw_mark) {
    tcp::acceptor acceptor(executor);
    const tcp::endpoint local(asio::ip::address_v6::any(), port);
    boost::system::error_code ec;
    acceptor.open(local.protocol(), ec);
    if (!ec) {
        // Has to precede bind to have effect; on Linux it lets a restarted node take the port
        // while old connections linger in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(local, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return unexpected(std::error_code(ec));
    }
    if (auto marked = set_fw_mark(acceptor.native_handle(), fw_mark); !marked) {
        // The acceptor is already listening at this point; returning destroys it, which closes the
        // port again.
        return unexpected(marked.error());
    }
    return acceptor;
}

// The gate must be owned by a shared_ptr, because try_enter calls shared_from_this to give each
// ticket a reference to it.
std::shared_ptr<UnprovenGate> UnprovenGate::create(
    std::size_t cap, std::chrono::steady_clock::duration log_interval) {
    return std::make_shared<UnprovenGate>(cap, log_interval);
}

void UnprovenGate::Ticket::release() noexcept {
    // The exchange makes release idempotent, even across threads: the first call finds true and
    // returns the slot, later ones find false and do nothing, so count_ is not lowered twice for
    // one ticket.
    if (held_.exchange(false)) {
        gate_->count_.fetch_sub(1, std::memory_order_relaxed);
        gate_->released_.fetch_add(1, std::memory_order_relaxed);
    }
}

// Admission takes no lock; only refusals reach the mutex. With a cap of 2 and one slot taken, two
// racing callers both read 1: one swaps in 2 and gets a ticket, the other's swap fails, reloads n
// as 2 and is refused.
std::shared_ptr<UnprovenGate::Ticket> UnprovenGate::try_enter() {
    auto n = count_.load(std::memory_order_relaxed);
    while (n < cap_) {
        if (count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
            return std::make_shared<Ticket>(shared_from_this());
        }
    }
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(log_mutex_);
    ++refused_;
    // The first refusal is logged at once, later ones are counted until the interval has passed.
    // With a 10 s interval and refusals at 0, 3, 7 and 12 s, the log shows 1 at 0 s and 3 at 12 s.
    if (!logged_ || now - last_log_ >= log_interval_) {
        const std::uint64_t refused = refused_;
        const std::uint64_t limit = cap_;
        log::warn({{"refused", refused}, {"limit", limit}},
                  "Refusing inbound connections: too many have not sent a frame yet");
        logged_ = true;
        last_log_ = now;
        refused_ = 0;
    }
    return nullptr;
}

namespace {

asio::awaitable<void> handle_inbound(tcp::socket socket, std::shared_ptr<TlsContext> tls,
                                     std::chrono::steady_clock::duration handshake_timeout,
                                     std::shared_ptr<UnprovenGate::Ticket> ticket,
                                     InboundHandler on_link) {
    boost::system::error_code ec;
    const auto remote_endpoint = socket.remote_endpoint(ec);
    if (ec) {
        // Gone before we looked at it.
        co_return;
    }
    const auto remote = SocketAddr::from(remote_endpoint);
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) {
        const auto err = ec.message();
        log::error({{"err", err}}, "Couldn't disable Nagle's algorithm on stream");
        co_return;
    }
    // A plain link is handed over straight after accept, so handshake_timeout has no part in this
    // path.
    if (!tls) {
        on_link(std::make_unique<TcpConnection>(std::move(socket)), remote, std::move(ticket));
        co_return;
    }
    // The ticket stays in this coroutine during the handshake, so the deadline also bounds how
    // long a silent peer can hold it here.
    asio::steady_timer deadline(co_await asio::this_coro::executor, handshake_timeout);
    auto handshake = TlsStream::accept(std::move(socket), std::move(tls));
    auto expiry = deadline.async_wait(asio::use_awaitable);
    // As in the dial, a failed handshake is a returned value and ends the race as index 0; index 1
    // means the timer won and the handshake was cancelled.
    auto result = co_await (std::move(handshake) || std::move(expiry));
    if (result.index() == 1) {
        log::debug({{"remote", remote}, {"err", "handshake timed out"}},
                   "Could not accept TLS stream");
        co_return;
    }
    auto& stream = std::get<0>(result);
    if (!stream) {
        const auto& err = stream.error().message;
        if (stream.error().stage == TlsSetupError::Stage::create) {
            log::error({{"remote", remote}, {"err", err}},
                       "Failed to create SSL object from acceptor after remote connected");
        } else {
            log::debug({{"remote", remote}, {"err", err}}, "Could not accept TLS stream");
        }
        co_return;
    }
    log::debug({{"remote", remote}}, "Accepted TLS handshake");
    on_link(std::move(*stream), remote, std::move(ticket));
}

}  // namespace

asio::awaitable<void> tcp_accept_loop(tcp::acceptor acceptor, ListenerSettings settings,
                                      std::function<void(LinkStream, SocketAddr)> on_link) {
    // Adapts a handler that has no use for tickets; its reference to the ticket goes when the call
    // returns. The InboundHandler type also selects the other overload below, where passing
    // on_link directly would call this one again.
    InboundHandler handler = [on_link = std::move(on_link)](LinkStream stream, SocketAddr remote,
                                                            std::shared_ptr<UnprovenGate::Ticket>) {
        on_link(std::move(stream), remote);
    };
    auto loop = tcp_accept_loop(std::move(acceptor), std::move(settings), std::move(handler));
    co_await std::move(loop);
}

asio::awaitable<void> tcp_accept_loop(tcp::acceptor acceptor, ListenerSettings settings,
                                      InboundHandler on_link) {
    std::shared_ptr<TlsContext> tls;
    if (settings.network) {
        // Built once and shared by the handshakes of all connections this loop accepts.
        tls = TlsContext::server(*settings.network);
    }
    const auto executor = co_await asio::this_coro::executor;
    AcceptBackoff backoff;
    for (;;) {
        // The new socket is bound to an event loop picked for it, while its setup coroutine runs
        // on a strand over the loop's own executor.
        auto [ec, socket] = co_await acceptor.async_accept(next_event_loop(executor),
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Cancelling or closing the acceptor is the way to stop the loop; other accept errors
            // are retried.
            if (ec == asio::error::operation_aborted) {
                co_return;
            }
            auto step = backoff.on_error(ec, std::chrono::steady_clock::now());
            if (step.log) {
                const auto err = ec.message();
                log::error({{"err", err}, {"suppressed", step.suppressed}},
                           "Error accepting connection");
            }
            // An error such as running out of file descriptors leaves the connection queued, so an
            // immediate retry could fail again and spin.
            if (step.pause > std::chrono::steady_clock::duration::zero()) {
                asio::steady_timer pause(executor, step.pause);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            continue;
        }
        std::shared_ptr<UnprovenGate::Ticket> ticket;
        // The gate is tried before a coroutine is spawned or TLS begins, so a refused peer costs
        // little more than the accept. Without a gate the ticket stays null and is passed on like
        // that.
        if (settings.gate) {
            ticket = settings.gate->try_enter();
            if (!ticket) {
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
        }
        // Each connection on a strand of its own, so a slow handshake holds up nobody else.
        spawn_item(asio::make_strand(executor), "peer_manager.inbound",
                   handle_inbound(std::move(socket), tls, settings.handshake_timeout,
                                  std::move(ticket), on_link));
    }
}

}  // namespace ravelnet
