#include "ravelnet/connection/quic.hpp"

#include "quic/engine.hpp"
#include "ravelnet/endpoint.hpp"

namespace ravelnet {

namespace {

class QuicCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "quic"; }
    std::string message(int value) const override {
        switch (static_cast<QuicErrc>(value)) {
            case QuicErrc::endpoint_closed:
                return "endpoint closed";
            case QuicErrc::end_of_stream:
                return "stream finished by the remote";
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
        return "unknown QUIC error";
    }
};

}  // namespace

const std::error_category& quic_category() noexcept {
    static const QuicCategory category;
    return category;
}

std::error_code make_error_code(QuicErrc e) noexcept {
    return {static_cast<int>(e), quic_category()};
}

std::string quic_identifier(const boost::asio::ip::udp::endpoint& remote) {
    return "QUIC -> " + SocketAddr::from(remote).to_string();
}

std::uint16_t quic_static_link_cost(const boost::asio::ip::udp::endpoint& remote) {
    const auto& ip = remote.address();
    const bool v4 = ip.is_v4() || ip.to_v6().is_v4_mapped();
    return v4 ? 12 : 7;
}

// ---- Quic ----

Quic::Quic(std::shared_ptr<detail::QuicConn> conn) : conn_(std::move(conn)) {}

Quic::~Quic() {
    close();
}

boost::asio::awaitable<Result<std::size_t>> Quic::read_some(std::span<std::uint8_t> out) {
    for (;;) {
        {
            detail::QuicGuard guard(conn_->core());
            if (auto r = conn_->try_read(out)) {
                co_return std::move(*r);
            }
        }
        co_await conn_->core().wait(conn_, detail::QuicWait::read);
    }
}

boost::asio::awaitable<Result<void>> Quic::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        {
            detail::QuicGuard guard(conn_->core());
            auto n = conn_->buffer_write(data);
            if (!n) {
                co_return unexpected(n.error());
            }
            if (*n > 0) {
                data = data.subspan(*n);
                conn_->send_packets();
            }
            if (data.empty()) {
                break;
            }
        }
        co_await conn_->core().wait(conn_, detail::QuicWait::write);
    }
    co_return Result<void>{};
}

void Quic::close() {
    if (conn_) {
        detail::QuicGuard guard(conn_->core());
        conn_->close_locally();
    }
}

const boost::asio::ip::udp::endpoint& Quic::remote_endpoint() const noexcept {
    return conn_->remote();
}

Result<std::string> Quic::identifier() const {
    return quic_identifier(conn_->remote());
}

Result<std::uint16_t> Quic::static_link_cost() const {
    return quic_static_link_cost(conn_->remote());
}

// ---- QuicSession ----

QuicSession::QuicSession(std::shared_ptr<detail::QuicConn> conn) : conn_(std::move(conn)) {}

QuicSession::QuicSession(QuicSession&& other) noexcept : conn_(std::move(other.conn_)) {}

QuicSession& QuicSession::operator=(QuicSession&& other) noexcept {
    if (this != &other) {
        abandon();
        conn_ = std::move(other.conn_);
    }
    return *this;
}

QuicSession::~QuicSession() {
    abandon();
}

void QuicSession::abandon() {
    if (conn_) {
        detail::QuicGuard guard(conn_->core());
        if (!conn_->linked) {
            conn_->close_locally();
        }
    }
    conn_.reset();
}

boost::asio::awaitable<Result<void>> QuicSession::handshake() {
    for (;;) {
        {
            detail::QuicGuard guard(conn_->core());
            if (conn_->ready(detail::QuicWait::handshake)) {
                co_return conn_->handshake_result();
            }
        }
        co_await conn_->core().wait(conn_, detail::QuicWait::handshake);
    }
}

boost::asio::awaitable<Result<std::unique_ptr<Quic>>> QuicSession::accept_bi() {
    for (;;) {
        {
            detail::QuicGuard guard(conn_->core());
            if (conn_->ready(detail::QuicWait::stream)) {
                if (auto taken = conn_->take_stream(); !taken) {
                    co_return unexpected(taken.error());
                }
                conn_->linked = true;
                // Data that arrived before the stream was taken is already buffered; send the
                // acknowledgements and credit it earned.
                conn_->send_packets();
                co_return std::make_unique<Quic>(conn_);
            }
        }
        co_await conn_->core().wait(conn_, detail::QuicWait::stream);
    }
}

Result<std::unique_ptr<Quic>> QuicSession::open_bi() {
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
    core->start();
    return std::make_shared<QuicEndpoint>(std::move(core));
}

QuicEndpoint::QuicEndpoint(std::shared_ptr<detail::QuicCore> core) : core_(std::move(core)) {}

QuicEndpoint::~QuicEndpoint() {
    close();
}

boost::asio::awaitable<Result<QuicSession>> QuicEndpoint::accept() {
    for (;;) {
        {
            detail::QuicGuard guard(*core_);
            auto incoming = core_->take_incoming();
            if (!incoming) {
                co_return unexpected(incoming.error());
            }
            if (*incoming) {
                co_return QuicSession(std::move(*incoming));
            }
        }
        co_await core_->wait(nullptr, detail::QuicWait::accept);
    }
}

Result<QuicSession> QuicEndpoint::connect(const boost::asio::ip::udp::endpoint& remote) {
    detail::QuicGuard guard(*core_);
    auto conn = core_->connect(remote);
    if (!conn) {
        return unexpected(conn.error());
    }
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
