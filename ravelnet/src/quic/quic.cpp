/*
 * Puts a coroutine interface over a QUIC core shared by an endpoint, its sessions and their links.
 * The endpoint yields sessions through accept() or connect(); a session completes its handshake
 * and then turns a bidirectional stream into a Quic link, and with that the duty to close the
 * connection passes from session to link. Operations that may have to wait share one pattern: take
 * the core's guard, try once, release the guard, suspend in the core's wait() for one kind of
 * event, then try again. A wake-up therefore proves nothing by itself, since the next try decides.
 * Expected failures travel as result values carrying a QuicErrc or another error code.
 */
#include "ravelnet/connection/quic.hpp"

#include "quic/engine.hpp"

namespace ravelnet {

namespace {

class QuicCategory final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "quic"; }
    std::string message(int value) const override {
        switch (static_cast<QuicErrc>(value)) {
            case QuicErrc::endpoint_closed:
                return "endpoint closed";
            case QuicErrc::connection_closed:
                return "connection closed by the remote";
            case QuicErrc::locally_closed:
                return "connection closed locally";
            case QuicErrc::timed_out:
                return "timed out";
            case QuicErrc::handshake_failed:
                return "handshake failed";
            case QuicErrc::stream_reset:
                return "stream reset by the remote";
            case QuicErrc::stream_limit:
                return "the remote allows no further stream";
            case QuicErrc::transport_error:
                return "QUIC transport error";
        }
        // An error_code can carry any integer, so a value that matches no enumerator ends up here.
        return "unknown QUIC error";
    }
};

}  // namespace

const boost::system::error_category& quic_category() noexcept {
    // Error codes compare their categories by identity, so one shared object has to serve every
    // code made here.
    static const QuicCategory category;
    return category;
}

boost::system::error_code make_error_code(QuicErrc e) noexcept {
    return {static_cast<int>(e), quic_category()};
}

std::string quic_identifier(const boost::asio::ip::udp::endpoint& remote) {
    return "QUIC -> " + socket_address_to_string(remote.address(), remote.port());
}

std::uint16_t quic_static_link_cost(const boost::asio::ip::udp::endpoint& remote) {
    // A mapped address is an IPv4 peer seen through an IPv6 socket, so it costs 12 like plain
    // IPv4; a native IPv6 peer costs 7.
    return is_ipv4_or_mapped(remote.address()) ? 12 : 7;
}

// ---- Quic ----

Quic::Quic(std::shared_ptr<detail::QuicConn> conn) : conn_(std::move(conn)) {}

// Dropping a link closes its connection. The session no longer does so once it has handed the link
// out.
Quic::~Quic() {
    (void)close();
}

boost::asio::any_io_executor Quic::get_executor() {
    return conn_->core().executor();
}

namespace {

// Nothing means there is no outcome yet and the caller has to wait; a value or an error is final
// for this read.
std::optional<IoResult<std::size_t>> try_read(detail::QuicConn& conn, std::span<std::uint8_t> out) {
    detail::QuicGuard guard(conn.core());
    return conn.try_read(out);
}

// How much of `data` was queued, or the error; 0 means the send buffer is full.
IoResult<std::size_t> try_write(detail::QuicConn& conn, std::span<const std::uint8_t> data) {
    detail::QuicGuard guard(conn.core());
    auto n = conn.buffer_write(data);
    // Queued bytes are sent under the same guard. With nothing queued there is nothing new to
    // send, and the 0 tells the caller to wait.
    if (n && *n > 0) {
        conn.send_packets();
    }
    return n;
}

}  // namespace

boost::asio::awaitable<IoResult<std::size_t>> Quic::async_read_some(
    boost::asio::mutable_buffer buffer) {
    // Only a view of the caller's memory, which must stay valid until the read completes, across
    // every suspension.
    const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(buffer.data()), buffer.size());
    for (;;) {
        if (auto r = try_read(*conn_, out)) {
            co_return std::move(*r);
        }
        co_await conn_->core().wait(conn_, detail::QuicWait::read);
    }
}

// Success means that all bytes were queued, not that the remote received them. An error does not
// tell how many were queued before it. The guard is released between chunks, so two writes running
// at once on one link can interleave.
boost::asio::awaitable<IoResult<void>> Quic::async_write(boost::asio::const_buffer buffer) {
    std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buffer.data()),
                                       buffer.size());
    while (!data.empty()) {
        auto n = try_write(*conn_, data);
        if (!n) {
            co_return unexpected(n.error());
        }
        // With 5000 bytes and room for 3000, the first round leaves 2000 and waits; if the next
        // round queues those, the loop ends without another wait. An empty buffer succeeds without
        // touching the connection.
        data = data.subspan(*n);
        if (!data.empty()) {
            co_await conn_->core().wait(conn_, detail::QuicWait::write);
        }
    }
    co_return IoResult<void>{};
}

IoResult<void> Quic::close() {
    detail::QuicGuard guard(conn_->core());
    conn_->close_locally();
    return {};
}

const boost::asio::ip::udp::endpoint& Quic::remote_endpoint() const noexcept {
    return conn_->remote();
}

IoResult<std::string> Quic::identifier() const {
    return quic_identifier(conn_->remote());
}

IoResult<std::uint16_t> Quic::static_link_cost() const {
    return quic_static_link_cost(conn_->remote());
}

// ---- QuicSession ----

QuicSession::QuicSession(std::shared_ptr<detail::QuicConn> conn) : conn_(std::move(conn)) {}

// Leaves the other session with a null connection, so its destructor closes nothing and takes no
// guard.
QuicSession::QuicSession(QuicSession&& other) noexcept : conn_(std::move(other.conn_)) {}

QuicSession& QuicSession::operator=(QuicSession&& other) noexcept {
    // Without this check, a self-move would close and drop the session's own connection.
    if (this != &other) {
        abandon();
        conn_ = std::move(other.conn_);
    }
    return *this;
}

QuicSession::~QuicSession() {
    abandon();
}

// Closes the connection only while no link has taken it over. This is how a handshake cut short by
// the listener's deadline ends its connection. Calling it again does nothing, because the pointer
// is null by then.
void QuicSession::abandon() {
    if (conn_) {
        detail::QuicGuard guard(conn_->core());
        if (!conn_->linked) {
            conn_->close_locally();
        }
    }
    // The guard's block has ended by now, so a last reference is not released while the lock is
    // held.
    conn_.reset();
}

// The coroutines below keep their lock sections in plain functions: no guard or result lives
// in a coroutine frame across a suspension.

namespace {

std::optional<IoResult<void>> try_handshake(detail::QuicConn& conn) {
    detail::QuicGuard guard(conn.core());
    if (!conn.ready(detail::QuicWait::handshake)) {
        return std::nullopt;
    }
    return conn.handshake_result();
}

std::optional<IoResult<std::unique_ptr<Quic>>> try_accept_bi(
    const std::shared_ptr<detail::QuicConn>& conn) {
    detail::QuicGuard guard(conn->core());
    if (!conn->ready(detail::QuicWait::stream)) {
        return std::nullopt;
    }
    // A failure here leaves `linked` unset, so the session still closes the connection when it
    // goes.
    if (auto taken = conn->take_stream(); !taken) {
        return IoResult<std::unique_ptr<Quic>>(unexpected(taken.error()));
    }
    conn->linked = true;
    // Data that arrived before the stream was taken is already buffered; send the
    // acknowledgements and credit it earned.
    conn->send_packets();
    return IoResult<std::unique_ptr<Quic>>(std::make_unique<Quic>(conn));
}

std::optional<IoResult<QuicSession>> try_accept(detail::QuicCore& core) {
    detail::QuicGuard guard(core);
    auto incoming = core.take_incoming();
    if (!incoming) {
        return IoResult<QuicSession>(unexpected(incoming.error()));
    }
    // Three outcomes: an error ends accept(), a null pointer means no connection is waiting yet,
    // and anything else is a new connection.
    if (!*incoming) {
        return std::nullopt;
    }
    // The temporary session dies while the guard is held, but its connection has been moved out by
    // then, so its destructor does not lock again.
    return IoResult<QuicSession>(QuicSession(std::move(*incoming)));
}

}  // namespace

boost::asio::awaitable<IoResult<void>> QuicSession::handshake() {
    for (;;) {
        if (auto done = try_handshake(*conn_)) {
            co_return std::move(*done);
        }
        co_await conn_->core().wait(conn_, detail::QuicWait::handshake);
    }
}

boost::asio::awaitable<IoResult<std::unique_ptr<Quic>>> QuicSession::accept_bi() {
    for (;;) {
        if (auto link = try_accept_bi(conn_)) {
            co_return std::move(*link);
        }
        co_await conn_->core().wait(conn_, detail::QuicWait::stream);
    }
}

// Does not wait, unlike accept_bi(): if no stream can be opened now, the error comes back at once
// and the session remains responsible for the connection.
IoResult<std::unique_ptr<Quic>> QuicSession::open_bi() {
    detail::QuicGuard guard(conn_->core());
    if (auto opened = conn_->open_stream(); !opened) {
        return unexpected(opened.error());
    }
    conn_->linked = true;
    return std::make_unique<Quic>(conn_);
}

const boost::asio::ip::udp::endpoint& QuicSession::remote_endpoint() const noexcept {
    return conn_->remote();
}

// ---- QuicEndpoint ----

Result<std::shared_ptr<QuicEndpoint>, Error> QuicEndpoint::create(
    boost::asio::any_io_executor executor, const boost::asio::ip::udp::endpoint& bind,
    const RouterId& router_id, std::optional<std::uint32_t> fw_mark, QuicSettings settings) {
    auto core = std::make_shared<detail::QuicCore>(std::move(executor), settings);
    if (auto opened = core->open(bind, fw_mark, router_id.to_string()); !opened) {
        return unexpected(opened.error());
    }
    // Started only after the socket opened; on failure the core is dropped without ever having
    // run.
    core->start();
    return std::make_shared<QuicEndpoint>(std::move(core));
}

QuicEndpoint::QuicEndpoint(std::shared_ptr<detail::QuicCore> core) : core_(std::move(core)) {}

QuicEndpoint::~QuicEndpoint() {
    close();
}

boost::asio::awaitable<IoResult<QuicSession>> QuicEndpoint::accept() {
    for (;;) {
        if (auto session = try_accept(*core_)) {
            co_return std::move(*session);
        }
        // No connection exists yet to wait on, hence the null: this wait concerns the endpoint as
        // a whole.
        co_await core_->wait(nullptr, detail::QuicWait::accept);
    }
}

IoResult<QuicSession> QuicEndpoint::connect(const boost::asio::ip::udp::endpoint& remote) {
    detail::QuicGuard guard(*core_);
    auto conn = core_->connect(remote);
    if (!conn) {
        return unexpected(conn.error());
    }
    // Returned before the handshake is done; the caller awaits handshake() next, and dropping the
    // session gives the attempt up.
    return QuicSession(std::move(*conn));
}

void QuicEndpoint::close() {
    core_->close();
}

boost::asio::ip::udp::endpoint QuicEndpoint::local_endpoint() const {
    return core_->local_endpoint();
}

const QuicSettings& QuicEndpoint::settings() const noexcept {
    return core_->settings();
}

std::size_t QuicEndpoint::connection_count() const {
    return core_->connection_count();
}

Result<std::shared_ptr<QuicEndpoint>, Error> make_quic_endpoint(
    boost::asio::any_io_executor executor, const RouterId& router_id, std::uint16_t port,
    std::optional<std::uint32_t> fw_mark, QuicSettings settings) {
    const boost::asio::ip::udp::endpoint bind(boost::asio::ip::address_v6::any(), port);
    return QuicEndpoint::create(std::move(executor), bind, router_id, fw_mark, settings);
}

}  // namespace ravelnet
