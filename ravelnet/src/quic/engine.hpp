#pragma once
// The QUIC engine behind QuicEndpoint: ngtcp2 connections driven from one Asio UDP socket.
//
// Rules of this room:
//   - One mutex per endpoint guards the socket's send side, every ngtcp2 connection and every
//     waiting operation. ngtcp2 callbacks run inside calls made under it. Nothing suspends or
//     runs user code while holding it: waiting operations are completed by posting to their
//     own executor.
//   - Datagrams are demultiplexed by destination connection id. Every id this side issues has
//     kCidLength bytes, so short-header packets can be parsed without state.
//   - Stream data written by a link stays in `send_chunks_` until the remote acknowledges it;
//     ngtcp2 refers to it, it never copies it.
//   - Received stream data waits in `recv_` until the link reads it; only then is its
//     flow-control credit returned.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "ravelnet/connection/quic.hpp"

namespace ravelnet::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;

inline constexpr std::size_t kCidLength = 16;
// The name every outbound handshake carries; the server never looks at it.
inline constexpr const char* kPlaceholderServerName = "peer.ravelnet.invalid";

using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

enum class QuicWait { handshake, stream, read, write, accept };

// Move-only on purpose. Asio 1.81's any_completion_handler has two traps: its converting
// constructor accepts an lvalue of its own type (a "copy" that never ends), and its move
// assignment is written in terms of that constructor. So the handler is only ever
// move-constructed and swapped here (std::vector::erase move-assigns).
struct QuicWaiter {
    QuicWaiter(std::uint64_t i, QuicWait k, asio::any_io_executor ex, asio::execution_context* ctx,
               WaitHandler h) noexcept
        : id(i), kind(k), executor(std::move(ex)), context(ctx), handler(std::move(h)) {}
    QuicWaiter(QuicWaiter&&) noexcept = default;
    QuicWaiter& operator=(QuicWaiter&& other) noexcept {
        id = other.id;
        kind = other.kind;
        executor = std::move(other.executor);
        context = other.context;
        WaitHandler taken(std::move(other.handler));
        handler.swap(taken);
        return *this;
    }
    QuicWaiter(const QuicWaiter&) = delete;
    QuicWaiter& operator=(const QuicWaiter&) = delete;

    std::uint64_t id = 0;
    QuicWait kind = QuicWait::read;
    asio::any_io_executor executor;
    asio::execution_context* context = nullptr;
    WaitHandler handler;
};

class QuicCore;

class QuicConn : public std::enable_shared_from_this<QuicConn> {
  public:
    QuicConn(std::shared_ptr<QuicCore> core, bool server, const udp::endpoint& remote,
             const udp::endpoint& peer);
    ~QuicConn();
    QuicConn(const QuicConn&) = delete;
    QuicConn& operator=(const QuicConn&) = delete;

    QuicCore& core() const noexcept { return *core_; }
    const udp::endpoint& remote() const noexcept { return remote_; }

    // Lock held by the caller for all of these.
    bool ready(QuicWait kind) const;
    std::optional<IoResult<std::size_t>> try_read(std::span<std::uint8_t> out);
    IoResult<std::size_t> buffer_write(std::span<const std::uint8_t> data);
    IoResult<void> handshake_result() const;
    // Takes the remote's first bidirectional stream (server) once there is one.
    IoResult<void> take_stream();
    IoResult<void> open_stream();
    // Closes with application error 0, sending CONNECTION_CLOSE when the connection lived.
    void close_locally();

    // The server certificate the client saw (DER), for tests.
    std::vector<std::uint8_t> peer_certificate_der() const;

    // ---- used by QuicCore ----
    bool init_client(const udp::endpoint& local, const ngtcp2_cid& dcid, const ngtcp2_cid& scid);
    bool init_server(const udp::endpoint& local, const ngtcp2_pkt_hd& hd, const ngtcp2_cid& scid);
    // False when ngtcp2 did not take the packet (the connection may have ended).
    bool on_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
    void on_timer();
    void send_packets();
    // Ends the connection without a packet: every waiter fails with `error`.
    void terminate(boost::system::error_code error);
    bool closed() const noexcept { return closed_; }

    std::vector<QuicWaiter>& waiters() noexcept { return waiters_; }
    std::vector<std::string> cids;  // keys under which the core finds this connection
    bool accepted = false;          // handed out by accept() or connect()
    bool linked = false;            // a Quic owns it
    bool send_pending = false;      // queued for a round of sends after the current burst

  private:
    friend struct QuicCallbacks;

    void close_with(const ngtcp2_connection_close_error& ccerr, boost::system::error_code error);
    void fail_from_liberr(int rv);
    void update_timer();
    void wake(QuicWait kind);
    void wake_all();
    bool setup_tls();
    bool finish_init();
    ngtcp2_path path() noexcept;

    std::shared_ptr<QuicCore> core_;
    const bool server_;
    udp::endpoint remote_;  // as dialled or as seen
    udp::endpoint peer_;    // as the socket speaks to it (IPv4 mapped on a dual-stack socket)
    udp::endpoint local_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    asio::steady_timer timer_;
    ngtcp2_tstamp armed_expiry_ = UINT64_MAX;

    bool handshake_done_ = false;
    bool closed_ = false;
    boost::system::error_code close_error_;

    int64_t stream_id_ = -1;
    bool stream_taken_ = false;
    bool fin_received_ = false;
    bool stream_reset_ = false;

    // Received, not yet read by the link.
    std::vector<std::uint8_t> recv_;
    std::size_t recv_head_ = 0;

    // Written by the link, not yet acknowledged. Chunks never reallocate, because ngtcp2
    // holds pointers into them until the data is acknowledged.
    struct Chunk {
        std::vector<std::uint8_t> bytes;  // capacity fixed at creation
    };
    std::deque<Chunk> send_chunks_;
    std::uint64_t send_base_ = 0;  // stream offset of send_chunks_.front()
    std::uint64_t sent_ = 0;       // stream offset up to which ngtcp2 has taken data
    std::uint64_t acked_ = 0;      // stream offset up to which the remote acknowledged
    std::uint64_t written_ = 0;    // stream offset of the end of the buffered data

    std::vector<QuicWaiter> waiters_;
};

class QuicCore : public std::enable_shared_from_this<QuicCore> {
  public:
    QuicCore(asio::any_io_executor executor, QuicSettings settings);
    ~QuicCore();

    Result<void, Error> open(const udp::endpoint& bind, std::optional<std::uint32_t> fw_mark,
                             const std::string& router_id_text);
    void start();
    void close();

    // Waits until `conn`'s condition of `kind` (or, without conn, an incoming connection)
    // holds; fails with operation_aborted when cancelled.
    asio::awaitable<void> wait(std::shared_ptr<QuicConn> conn, QuicWait kind);

    IoResult<std::shared_ptr<QuicConn>> take_incoming();
    IoResult<std::shared_ptr<QuicConn>> connect(const udp::endpoint& remote);

    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    // Releases connections (and what they hold) after the lock is dropped.
    void bury(std::shared_ptr<QuicConn> conn) { graveyard_.push_back(std::move(conn)); }
    std::vector<std::shared_ptr<QuicConn>> take_graveyard() { return std::move(graveyard_); }

    // ---- used by QuicConn, lock held ----
    void register_cid(const std::shared_ptr<QuicConn>& conn, const std::uint8_t* data,
                      std::size_t len);
    void unregister_cid(const std::uint8_t* data, std::size_t len);
    void forget(QuicConn& conn);
    // Sends for `conn` once the datagrams of the current wake-up are all read.
    void mark_dirty(QuicConn& conn);
    void send_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& to);
    // Collects the datagrams of one round of sends; flush_datagrams() sends them, as one
    // segmented send where the kernel offers it.
    void queue_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& to);
    void flush_datagrams();
    void complete(QuicWaiter waiter, boost::system::error_code ec);
    static ngtcp2_tstamp now() noexcept;

    asio::any_io_executor strand() const { return strand_; }
    asio::any_io_executor executor() const { return strand_.get_inner_executor(); }
    const QuicSettings& settings() const noexcept { return settings_; }
    udp::endpoint local_endpoint() const;
    std::size_t connection_count();
    gnutls_certificate_credentials_t server_credentials() const noexcept { return server_cred_; }
    gnutls_certificate_credentials_t client_credentials() const noexcept { return client_cred_; }
    gnutls_priority_t priority() const noexcept { return priority_; }
    bool is_closed() const noexcept { return closed_; }

    std::vector<QuicWaiter>& accept_waiters_for_cancel() noexcept { return accept_waiters_; }

    // Destroys, without running them, the waits of `context` (its shutdown).
    void abandon_waiters(asio::execution_context& context);

  private:
    template <class Handler>
    void start_wait(Handler handler, std::shared_ptr<QuicConn> conn, QuicWait kind);
    void cancel_wait(const std::shared_ptr<QuicConn>& conn, std::uint64_t id);
    asio::awaitable<void> receive_loop();
    // False when the loop should end.
    bool on_readable(boost::system::error_code ec, std::vector<std::uint8_t>& buf);
    void on_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
    // False when the kernel cannot segment; then nothing was sent.
    bool send_segmented(std::size_t len);

    asio::strand<asio::any_io_executor> strand_;
    QuicSettings settings_;
    udp::socket socket_;
    udp::endpoint local_;  // fixed once bound
    bool closed_ = false;
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<QuicConn>> by_cid_;
    std::deque<std::shared_ptr<QuicConn>> incoming_;
    std::vector<QuicWaiter> accept_waiters_;
    std::vector<std::shared_ptr<QuicConn>> graveyard_;
    std::vector<std::shared_ptr<QuicConn>> dirty_;
    std::uint64_t next_wait_id_ = 0;

    // The kernel's limit of segments per send, and a batch of at most 64 KiB.
    static constexpr std::size_t kMaxBatchSegments = 64;
    bool gso_ = false;
    std::array<std::uint8_t, 65000> batch_{};
    std::size_t batch_len_ = 0;
    std::size_t batch_count_ = 0;
    std::size_t batch_segment_ = 0;
    bool batch_short_ = false;
    udp::endpoint batch_to_;

    gnutls_certificate_credentials_t server_cred_ = nullptr;
    gnutls_certificate_credentials_t client_cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
};

// Locks the core; on destruction drops the lock, then releases buried connections.
class QuicGuard {
  public:
    explicit QuicGuard(QuicCore& core) : core_(core), lock_(core.lock()) {}
    ~QuicGuard() {
        auto dead = core_.take_graveyard();
        lock_.unlock();
        dead.clear();
    }
    QuicGuard(const QuicGuard&) = delete;
    QuicGuard& operator=(const QuicGuard&) = delete;

  private:
    QuicCore& core_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace ravelnet::detail
