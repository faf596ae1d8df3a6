/*
 * Runs QUIC over one UDP socket, with ngtcp2 for the protocol and GnuTLS for TLS. QuicCore reads
 * datagrams and routes them by connection id to a QuicConn, which feeds ngtcp2; the callbacks then
 * update the stream state and wake waiters. Outgoing packets are gathered into a batch that the
 * core sends. Connections, the id map and the batch are shared under the core's lock. Operations
 * do not block: a caller tries one, awaits wait() if it cannot proceed, and tries again. open()
 * must succeed before start() or connect().
 */
#include "quic/engine.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/crypto.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/certificate.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/task.hpp"

namespace ravelnet::detail {

namespace {

// TLS 1.3 only (QUIC needs it); no middlebox compatibility records inside QUIC.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Upper bound of the UDP payload; path MTU discovery probes up to it.
constexpr std::size_t kMaxUdpPayload = 1452;
// Stream and connection receive windows. The link reads promptly, so these only bound what a
// slow reader lets the remote push ahead.
constexpr std::uint64_t kStreamWindow = 1 << 20;
// 4 MiB, four full stream windows.
constexpr std::uint64_t kConnectionWindow = 4 << 20;
// Serves two purposes: the capacity reserved for a send chunk, and the number of consumed bytes
// from which try_read() considers compacting its buffer.
constexpr std::size_t kChunkSize = 64 * 1024;
// Bounds one call of send_packets() to 64 packets, at most 64 * 1452 = 92,928 bytes, so that one
// busy connection does not hold the lock for long. What is left goes out on a later call, for
// instance from the timer.
constexpr std::size_t kMaxPacketsPerSend = 64;
// Counts reads, not datagrams: with receive offload one read may carry several. What stays in the
// socket is found by the next peek.
constexpr std::size_t kMaxDatagramsPerWake = 64;
// Incoming connections waiting to be taken by the listener.
constexpr std::size_t kMaxPendingIncoming = 256;

// The explicit length keeps zero bytes inside the id, so ids that differ only after a zero byte
// remain different keys.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

// The length has to be kCidLength: short-header packets do not state the length of their
// connection id, and on_datagram() decodes them with this constant.
ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = kCidLength;
    gnutls_rnd(GNUTLS_RND_NONCE, cid.data, kCidLength);
    return cid;
}

// Copies the address out of ngtcp2's storage, so the result does not depend on the path object.
// The length is clipped to the endpoint's capacity, which keeps the copy within bounds.
udp::endpoint endpoint_from(const ngtcp2_addr& addr) {
    udp::endpoint ep;
    const std::size_t len = std::min<std::size_t>(addr.addrlen, ep.capacity());
    std::memcpy(ep.data(), addr.addr, len);
    ep.resize(len);
    return ep;
}

// Registry of cores with waits per execution context, so that a context's shutdown destroys
// the handlers of waits that will never complete (they own coroutine frames).
class QuicWaitRegistry : public asio::execution_context::service {
  public:
    using key_type = QuicWaitRegistry;
    // Asio finds a service in a context by this id; use_service() creates the registry on its
    // first use in that context.
    static inline asio::execution_context::id id;

    explicit QuicWaitRegistry(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    // Expired entries are swept only when the map outgrows a threshold, which then moves with the
    // number of survivors. The first sweep comes at the 17th entry; if 10 remain, the next comes
    // above 10 * 2 + 16 = 36. Frequent waits therefore rarely pay for a scan.
    void track(const std::shared_ptr<QuicCore>& core) {
        std::lock_guard lock(mutex_);
        cores_.try_emplace(core.get(), core);
        if (cores_.size() > prune_at_) {
            std::erase_if(cores_, [](const auto& entry) { return entry.second.expired(); });
            prune_at_ = cores_.size() * 2 + 16;
        }
    }

  private:
    // The map is swapped out first, so abandon_waiters(), which takes a core's lock and destroys
    // handlers, runs without this registry's mutex held. Cores that are already gone are skipped.
    void shutdown() override {
        std::unordered_map<const void*, std::weak_ptr<QuicCore>> cores;
        {
            std::lock_guard lock(mutex_);
            cores.swap(cores_);
        }
        for (auto& [key, weak] : cores) {
            if (auto core = weak.lock()) {
                core->abandon_waiters(context());
            }
        }
    }

    std::mutex mutex_;
    std::unordered_map<const void*, std::weak_ptr<QuicCore>> cores_;
    std::size_t prune_at_ = 16;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks. Each runs inside an ngtcp2 call made with the core's lock held.

struct QuicCallbacks {
    // The pointer is the `this` that init_client() and init_server() gave to ngtcp2.
    static QuicConn& self(void* user_data) { return *static_cast<QuicConn*>(user_data); }

    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        auto& c = self(user_data);
        c.handshake_done_ = true;
        c.wake(QuicWait::handshake);
        return 0;
    }

    // On the server, the first bidirectional stream the client opens becomes the link's stream; a
    // negative `stream_id_` means there is none yet. Later streams leave it unchanged. The client
    // sets its own id in open_stream().
    static int stream_open(ngtcp2_conn* conn, int64_t stream_id, void* user_data) {
        auto& c = self(user_data);
        if (c.server_ && c.stream_id_ < 0 && ngtcp2_is_bidi_stream(stream_id) != 0 &&
            ngtcp2_conn_is_local_stream(conn, stream_id) == 0) {
            c.stream_id_ = stream_id;
            c.wake(QuicWait::stream);
        }
        return 0;
    }

    static int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t,
                                const uint8_t* data, size_t datalen, void* user_data, void*) {
        auto& c = self(user_data);
        if (stream_id != c.stream_id_) {
            // Streams beyond the link's are never read. Give back the connection-level credit
            // at once so they cannot starve the link; their own windows stay shut.
            ngtcp2_conn_extend_max_offset(conn, datalen);
            return 0;
        }
        // A FIN may arrive without data, so the bytes and the flag are handled separately. No
        // flow-control credit is returned here: try_read() does that as bytes are consumed, which
        // keeps the unread data within the receive window.
        if (datalen > 0) {
            if (c.recv_head_ == c.recv_.size()) {
                c.recv_.clear();
                c.recv_head_ = 0;
            }
            c.recv_.insert(c.recv_.end(), data, data + datalen);
        }
        if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
            c.fin_received_ = true;
        }
        c.wake(QuicWait::read);
        return 0;
    }

    // ngtcp2 keeps pointers into the chunks for retransmission, so a chunk may be freed only once
    // all its bytes are acknowledged. With send_base_ 0, two chunks of 65,536 bytes and acked_ at
    // 70,000, the first goes and send_base_ becomes 65,536; the second ends at 131,072 and stays.
    static int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset,
                                        uint64_t datalen, void* user_data, void*) {
        auto& c = self(user_data);
        if (stream_id != c.stream_id_) {
            return 0;
        }
        c.acked_ = std::max(c.acked_, offset + datalen);
        while (!c.send_chunks_.empty() &&
               c.send_base_ + c.send_chunks_.front().bytes.size() <= c.acked_) {
            c.send_base_ += c.send_chunks_.front().bytes.size();
            c.send_chunks_.pop_front();
        }
        c.wake(QuicWait::write);
        return 0;
    }

    // After a FIN the close is the normal end of the stream. Without one, the incoming data is
    // incomplete, so the stream counts as reset and waiting readers and writers are woken to see
    // it.
    static int stream_close(ngtcp2_conn*, uint32_t, int64_t stream_id, uint64_t, void* user_data,
                            void*) {
        auto& c = self(user_data);
        if (stream_id == c.stream_id_ && !c.fin_received_) {
            c.stream_reset_ = true;
            c.wake_all();
        }
        return 0;
    }

    // Both directions are treated as broken: ready() lets read and write waits pass once this flag
    // is set, and buffer_write() refuses further data.
    static int stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* user_data,
                            void*) {
        auto& c = self(user_data);
        if (stream_id == c.stream_id_) {
            c.stream_reset_ = true;
            c.wake_all();
        }
        return 0;
    }

    static void rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
        gnutls_rnd(GNUTLS_RND_RANDOM, dest, destlen);
    }

    // The id is entered in the core's map before ngtcp2 can announce it, so that packets addressed
    // to it already find this connection. The reset token must stay unpredictable and is drawn at
    // a stronger random level than the id, which travels in the open.
    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                     void* user_data) {
        auto& c = self(user_data);
        if (gnutls_rnd(GNUTLS_RND_NONCE, cid->data, cidlen) != 0 ||
            gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        cid->datalen = cidlen;
        c.core_->register_cid(c.shared_from_this(), cid->data, cid->datalen);
        return 0;
    }

    // Removes the id from the connection's own list as well as from the core's map; the two are
    // kept in step.
    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        auto& c = self(user_data);
        const auto key = cid_key(cid->data, cid->datalen);
        std::erase(c.cids, key);
        c.core_->unregister_cid(cid->data, cid->datalen);
        return 0;
    }

    // The TLS glue only has the session; it reaches the connection through the reference that
    // setup_tls() stored there.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<QuicConn*>(ref->user_data)->conn_;
    }

    // Key handling and packet protection go to ngtcp2's crypto helpers; the stream, handshake and
    // connection-id events go to the functions above. The two roles differ in how the first
    // packets are handled, and only a client can receive a Retry. Callbacks not named here stay
    // null.
    static ngtcp2_callbacks make(bool server) {
        ngtcp2_callbacks cb{};
        if (server) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.handshake_completed = handshake_completed;
        cb.stream_open = stream_open;
        cb.recv_stream_data = recv_stream_data;
        cb.acked_stream_data_offset = acked_stream_data_offset;
        cb.stream_close = stream_close;
        cb.stream_reset = stream_reset;
        cb.rand = rand;
        cb.get_new_connection_id = get_new_connection_id;
        cb.remove_connection_id = remove_connection_id;
        return cb;
    }
};

namespace {

// Times are given in milliseconds and converted to ngtcp2's nanoseconds: 5,000 ms becomes
// 5,000,000,000. The initial timestamp must come from the same clock as the later ones, hence
// QuicCore::now().
ngtcp2_settings make_settings(const QuicSettings& s, bool server) {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = QuicCore::now();
    settings.max_tx_udp_payload_size = kMaxUdpPayload;
    settings.no_pmtud = 0;
    const auto handshake = server ? s.accept_timeout : s.connect_timeout;
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(handshake.count()) * NGTCP2_MILLISECONDS;
    // These caps equal the initial windows in make_params(), so ngtcp2's window auto-tuning has no
    // room to grow them.
    settings.max_window = kConnectionWindow;
    settings.max_stream_window = kStreamWindow;
    // This ngtcp2's Cubic and Reno cap the window at about three times the best delivery rate
    // times the smallest RTT ever seen. Inside one host or a LAN that RTT is tens of
    // microseconds while the smoothed RTT, with the daemon's own scheduling in it, is a few
    // milliseconds, so the window stays near 45 kB and a link stalls at a few hundred Mbit/s.
    // BBRv2 sizes the window from its bandwidth and RTT model instead.
    settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
    return settings;
}

// Both bidirectional stream windows are set because the link's stream is locally opened on the
// client and remotely opened on the server. Unidirectional streams are refused by a limit of zero.
ngtcp2_transport_params make_params(const QuicSettings& s) {
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 5;
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = kConnectionWindow;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(s.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = 0;  // unreliable datagrams refused
    return params;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// QuicConn

QuicConn::QuicConn(std::shared_ptr<QuicCore> core, bool server, const udp::endpoint& remote,
                   const udp::endpoint& peer)
    : core_(std::move(core)),
      server_(server),
      remote_(remote),
      peer_(peer),
      timer_(core_->strand()) {}

// The connection goes first, since it holds the session as its TLS handle. Either pointer may be
// null when the set-up stopped half-way.
QuicConn::~QuicConn() {
    if (conn_ != nullptr) {
        ngtcp2_conn_del(conn_);
    }
    if (session_ != nullptr) {
        gnutls_deinit(session_);
    }
}

// The result points into `local_` and `peer_`, so it is valid only while this object lives and
// these members keep their values. It uses `peer_`, the address in the socket's family, rather
// than `remote_`.
ngtcp2_path QuicConn::path() noexcept {
    ngtcp2_path p{};
    p.local.addr = local_.data();
    p.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    p.remote.addr = peer_.data();
    p.remote.addrlen = static_cast<ngtcp2_socklen>(peer_.size());
    return p;
}

// Needs `conn_` to exist, because the last step attaches the session to it. When a later step
// fails, the session stays in `session_` for the destructor to release.
bool QuicConn::setup_tls() {
    const unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&session_, flags) != 0) {
        session_ = nullptr;
        return false;
    }
    const int configured = server_ ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                                   : ngtcp2_crypto_gnutls_configure_client_session(session_);
    if (configured != 0 || gnutls_priority_set(session_, core_->priority()) != 0) {
        return false;
    }
    // The client gets credentials without any trust anchor and no verification callback:
    // every server certificate is accepted, while TLS still checks the CertificateVerify
    // signature against the key of the certificate the server sent.
    auto* cred = server_ ? core_->server_credentials() : core_->client_credentials();
    if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred) != 0) {
        return false;
    }
    if (!server_ && gnutls_server_name_set(session_, GNUTLS_NAME_DNS, kPlaceholderServerName,
                                           std::strlen(kPlaceholderServerName)) != 0) {
        return false;
    }
    // The session keeps the address of `conn_ref_`, so that must be a member and not a local. The
    // destructor releases the session before the members go away.
    conn_ref_.get_conn = QuicCallbacks::get_conn;
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(session_, &conn_ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return true;
}

// What both sides do once ngtcp2 holds the connection: TLS, then the keep-alive period.
bool QuicConn::finish_init() {
    if (!setup_tls()) {
        return false;
    }
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(core_->settings().keep_alive_interval.count()) *
                   NGTCP2_MILLISECONDS);
    return true;
}

// The client invents the first destination id, because the server's is not known yet; `scid` is
// the id under which replies will come. `local_` has to be set before path() is called.
bool QuicConn::init_client(const udp::endpoint& local, const ngtcp2_cid& dcid,
                           const ngtcp2_cid& scid) {
    local_ = local;
    const auto callbacks = QuicCallbacks::make(false);
    const auto settings = make_settings(core_->settings(), false);
    const auto params = make_params(core_->settings());
    const auto p = path();
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                               &params, nullptr, this) != 0) {
        // Keeps the destructor from deleting a connection that was never created.
        conn_ = nullptr;
        return false;
    }
    return finish_init();
}

bool QuicConn::init_server(const udp::endpoint& local, const ngtcp2_pkt_hd& hd,
                           const ngtcp2_cid& scid) {
    local_ = local;
    const auto callbacks = QuicCallbacks::make(true);
    const auto settings = make_settings(core_->settings(), true);
    auto params = make_params(core_->settings());
    // The server must echo the destination id of the client's first packet in its transport
    // parameters; a client that finds another value there aborts the handshake.
    params.original_dcid = hd.dcid;
    const auto p = path();
    // The roles of the ids swap: the client's source id is the destination of our packets, and
    // `scid` is the id we choose for ourselves.
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &p, hd.version, &callbacks, &settings,
                               &params, nullptr, this) != 0) {
        conn_ = nullptr;
        return false;
    }
    return finish_init();
}

// Tells whether a wait of this kind may end now. A closed connection satisfies them all, so no
// waiter hangs on it; the operation tried next reports the error. For writes, a limit of 1,000,000
// with 1,500,000 bytes written and 600,000 acknowledged leaves 900,000 outstanding, so there is
// room.
bool QuicConn::ready(QuicWait kind) const {
    if (closed_) {
        return true;
    }
    switch (kind) {
        case QuicWait::handshake:
            return handshake_done_;
        case QuicWait::stream:
            return stream_id_ >= 0;
        case QuicWait::read:
            return recv_head_ < recv_.size() || fin_received_ || stream_reset_;
        case QuicWait::write:
            return stream_reset_ || written_ - acked_ < core_->settings().send_buffer_limit;
        case QuicWait::accept:
            return true;
    }
    return true;
}

// complete() only posts the handler, so no waiting code runs inside this loop or inside the ngtcp2
// callback that led here, and the list cannot change under the iterator. All waiters of the kind
// are woken; each has to test the state again.
void QuicConn::wake(QuicWait kind) {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->kind == kind) {
            core_->complete(std::move(*it), {});
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
}

void QuicConn::wake_all() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters) {
        core_->complete(std::move(w), {});
    }
}

// An empty optional means that nothing is available yet and the caller should await a read wait.
// Buffered bytes are handed out before any end or error is reported, so data that arrived ahead of
// a close is not lost. An empty `out` yields 0 at once.
std::optional<IoResult<std::size_t>> QuicConn::try_read(std::span<std::uint8_t> out) {
    if (out.empty()) {
        return IoResult<std::size_t>(0);
    }
    if (recv_head_ < recv_.size()) {
        const std::size_t n = std::min(out.size(), recv_.size() - recv_head_);
        std::memcpy(out.data(), recv_.data() + recv_head_, n);
        recv_head_ += n;
        if (recv_head_ == recv_.size()) {
            recv_.clear();
            recv_head_ = 0;
        } else if (recv_head_ >= kChunkSize && recv_head_ * 2 >= recv_.size()) {
            // Compacts only when at least half of the buffer is consumed, so no more bytes are
            // moved than were read. With 65,536 of 100,000 bytes consumed, 34,464 move to the
            // front; with 200,000 in the buffer this waits until 100,000 are consumed.
            recv_.erase(recv_.begin(), recv_.begin() + static_cast<std::ptrdiff_t>(recv_head_));
            recv_head_ = 0;
        }
        if (!closed_ && conn_ != nullptr) {
            // The data has left the transport: only now may the remote send more.
            ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, n);
            ngtcp2_conn_extend_max_offset(conn_, n);
            // Sends the new credit now, since a remote stopped by a full window waits for it. A
            // failure here may close the connection, but the bytes already copied are still
            // returned.
            send_packets();
        }
        return IoResult<std::size_t>(n);
    }
    // The remote finishing its half, or closing the connection as a whole, is the end of the
    // link's byte stream.
    if (fin_received_ || (closed_ && close_error_ == QuicErrc::connection_closed)) {
        return IoResult<std::size_t>(unexpected(boost::system::error_code(asio::error::eof)));
    }
    // Tested after the FIN: a stream that ended properly reads as end of file even if a reset was
    // recorded as well.
    if (stream_reset_) {
        return IoResult<std::size_t>(unexpected(make_error_code(QuicErrc::stream_reset)));
    }
    if (closed_) {
        return IoResult<std::size_t>(unexpected(close_error_));
    }
    return std::nullopt;
}

// Copies data into the send chunks and sends nothing; the packets leave with a call of
// send_packets(). It may take only part of the input: with a limit of 100,000 and 90,000 bytes
// unacknowledged, a write of 50,000 accepts 10,000. A result of 0 for non-empty data means the
// buffer is full and the caller should await a write wait.
IoResult<std::size_t> QuicConn::buffer_write(std::span<const std::uint8_t> data) {
    if (closed_) {
        return unexpected(close_error_);
    }
    if (stream_reset_) {
        return unexpected(make_error_code(QuicErrc::stream_reset));
    }
    const std::size_t limit = core_->settings().send_buffer_limit;
    const std::uint64_t queued = written_ - acked_;
    // Must come before the subtraction below, which would wrap around if more than the limit were
    // queued.
    if (queued >= limit) {
        return 0;
    }
    std::size_t n = std::min<std::size_t>(data.size(), limit - queued);
    const std::size_t total = n;
    const std::uint8_t* src = data.data();
    while (n > 0) {
        // A chunk is full when its size reaches its capacity, which may be larger than what was
        // reserved. A fresh chunk is then started instead of growing the old one.
        if (send_chunks_.empty() ||
            send_chunks_.back().bytes.size() == send_chunks_.back().bytes.capacity()) {
            Chunk chunk;
            chunk.bytes.reserve(kChunkSize);
            send_chunks_.push_back(std::move(chunk));
        }
        auto& bytes = send_chunks_.back().bytes;
        // Within the reserved capacity: the vector never moves what ngtcp2 points at.
        const std::size_t take = std::min(n, bytes.capacity() - bytes.size());
        bytes.insert(bytes.end(), src, src + take);
        src += take;
        n -= take;
    }
    written_ += total;
    return total;
}

// Meant to be called after a handshake wait: before the handshake is done it reports a transport
// error. A close takes precedence, even when the handshake had completed earlier.
IoResult<void> QuicConn::handshake_result() const {
    if (handshake_done_ && !closed_) {
        return {};
    }
    if (closed_) {
        return unexpected(close_error_);
    }
    return unexpected(make_error_code(QuicErrc::transport_error));
}

// Claims the stream that the client opened, and succeeds only once. It also opens the way for
// sending, as send_packets() leaves stream data alone until `stream_taken_` is set.
IoResult<void> QuicConn::take_stream() {
    if (closed_) {
        return unexpected(close_error_);
    }
    if (stream_id_ < 0 || stream_taken_) {
        return unexpected(make_error_code(QuicErrc::transport_error));
    }
    stream_taken_ = true;
    return {};
}

// Permitted only after the handshake and only for the first stream. Opening is a local step: the
// remote learns of the stream when the first frame for it arrives.
IoResult<void> QuicConn::open_stream() {
    if (closed_) {
        return unexpected(close_error_);
    }
    if (!handshake_done_ || stream_id_ >= 0) {
        return unexpected(make_error_code(QuicErrc::transport_error));
    }
    int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    // The remote's stream limit is used up; this gets its own error because the connection itself
    // is still usable.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
        return unexpected(make_error_code(QuicErrc::stream_limit));
    }
    if (rv != 0) {
        return unexpected(make_error_code(QuicErrc::transport_error));
    }
    stream_id_ = id;
    stream_taken_ = true;
    return {};
}

// The first entry is the remote's own certificate. The memory belongs to the TLS session, so the
// bytes are copied. The result is empty without a session or a certificate.
std::vector<std::uint8_t> QuicConn::peer_certificate_der() const {
    unsigned int count = 0;
    const gnutls_datum_t* certs =
        session_ != nullptr ? gnutls_certificate_get_peers(session_, &count) : nullptr;
    if (certs == nullptr || count == 0) {
        return {};
    }
    return std::vector<std::uint8_t>(certs[0].data, certs[0].data + certs[0].size);
}

// Returns true only if ngtcp2 took the packet; the core relies on this to discard a new connection
// whose first packet was no good. The path carries the actual sender instead of the known peer,
// which lets ngtcp2 notice a change of address.
bool QuicConn::on_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    if (closed_) {
        return false;
    }
    udp::endpoint remote = from;
    ngtcp2_path p = path();
    p.remote.addr = remote.data();
    p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data, len, QuicCore::now());
    if (rv != 0) {
        switch (rv) {
            case NGTCP2_ERR_DRAINING:
                // The remote closed the connection: nothing more to send.
                terminate(make_error_code(QuicErrc::connection_closed));
                return false;
            // ngtcp2 asks for the connection to be dropped silently, so no close packet is sent.
            case NGTCP2_ERR_DROP_CONN:
                terminate(make_error_code(QuicErrc::transport_error));
                return false;
            // Only this packet is bad. An established connection carries on, while the core ends a
            // brand-new one because of the false result.
            case NGTCP2_ERR_DISCARD_PKT:
                return false;
            default:
                fail_from_liberr(rv);
                return false;
        }
    }
    // Sent once the whole burst of datagrams is read.
    core_->mark_dirty(*this);
    return true;
}

// Serves all of ngtcp2's timers, such as loss detection, delayed acknowledgements, pacing and
// keep-alive. Handling the expiry only updates state; send_packets() then sends what became due
// and arms the next moment.
void QuicConn::on_timer() {
    if (closed_) {
        return;
    }
    const int rv = ngtcp2_conn_handle_expiry(conn_, QuicCore::now());
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        // Silent close: the remote is gone or never answered.
        terminate(make_error_code(QuicErrc::timed_out));
        return;
    }
    if (rv != 0) {
        fail_from_liberr(rv);
        return;
    }
    send_packets();
}

// Lets ngtcp2 fill packets until it has nothing more to send, may not send now, or the packet
// limit is reached. Stream data is offered with the MORE flag, so a packet can stay open for
// further frames; a later call without stream data completes it. An open packet does not count
// towards the limit. The caller must hold the core's lock.
void QuicConn::send_packets() {
    if (closed_ || conn_ == nullptr) {
        return;
    }
    std::array<std::uint8_t, 2048> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = QuicCore::now();
    bool blocked = false;
    std::size_t packets = 0;
    while (packets < kMaxPacketsPerSend) {
        std::array<ngtcp2_vec, 16> vecs;
        std::size_t nvec = 0;
        int64_t sid = -1;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (stream_id_ >= 0 && stream_taken_ && !blocked && sent_ < written_) {
            std::uint64_t offset = send_base_;
            // Finds the unsent bytes by walking the chunks from send_base_. With chunks of 65,536
            // and 10,000 bytes, send_base_ 0 and sent_ 70,000, the first chunk is skipped and the
            // second is offered from byte 4,464, which leaves 5,536. At most 16 pieces are offered
            // at a time.
            for (auto& chunk : send_chunks_) {
                const std::uint64_t end = offset + chunk.bytes.size();
                if (end > sent_) {
                    const std::size_t start =
                        static_cast<std::size_t>(std::max(sent_, offset) - offset);
                    vecs[nvec].base = chunk.bytes.data() + start;
                    vecs[nvec].len = chunk.bytes.size() - start;
                    if (++nvec == vecs.size()) {
                        break;
                    }
                }
                offset = end;
            }
            sid = stream_id_;
            flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        }
        ngtcp2_ssize ndatalen = -1;
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &ndatalen,
                                      flags, sid, vecs.data(), nvec, ts);
        if (n < 0) {
            // The data was put into a packet that still has room. Nothing is ready to send yet,
            // and the loop must go on so that the packet gets finished.
            if (n == NGTCP2_ERR_WRITE_MORE && ndatalen > 0) {
                sent_ += static_cast<std::uint64_t>(ndatalen);
                continue;
            }
            if (sid >= 0 &&
                (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                 n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                // Stream data is left out for the rest of this call. The loop continues without
                // it, so acknowledgements, control frames and a packet already begun still go out.
                blocked = true;
                continue;
            }
            // The packets already queued have to leave first: the close packet below bypasses the
            // batch and would otherwise overtake them.
            core_->flush_datagrams();
            fail_from_liberr(static_cast<int>(n));
            return;
        }
        if (ndatalen > 0) {
            sent_ += static_cast<std::uint64_t>(ndatalen);
        }
        // Nothing to send now, or congestion control or pacing forbids it.
        if (n == 0) {
            break;
        }
        // The batch takes a copy, so `buf` can be reused for the next packet. The destination
        // comes from the path ngtcp2 wrote, which may differ from the current peer during a path
        // probe.
        core_->queue_datagram(buf.data(), static_cast<std::size_t>(n),
                              endpoint_from(ps.path.remote));
        ++packets;
    }
    core_->flush_datagrams();
    // Moves pacing on for the burst just sent. It has to come before update_timer(), which reads
    // the resulting expiry.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    update_timer();
}

// Makes sure the timer fires no later than ngtcp2's next expiry. If it is armed for moment 100 and
// the expiry moves to 120, it stays, fires at 100 and is armed again for 120; if the expiry moves
// to 80, it is armed anew.
void QuicConn::update_timer() {
    if (closed_) {
        return;
    }
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // An armed moment that is not later stays. Pacing moves the expiry on with every burst,
    // and re-arming each time would cancel the wait (a completion through the strand) once
    // per burst; a wait that fires early finds nothing due and arms the then current moment.
    if (armed_expiry_ <= expiry) {
        return;
    }
    armed_expiry_ = expiry;
    if (expiry == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    // The expiry is in nanoseconds of the steady clock, as now() supplies them, so it converts
    // directly to a time point.
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    // The handler holds a reference, which keeps the connection alive during the wait. A
    // completion that was already queued can no longer be cancelled, so the captured expiry is
    // compared with the armed one to recognise it as outdated.
    timer_.async_wait([self = shared_from_this(), expiry](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        QuicGuard guard(self->core());
        if (self->armed_expiry_ != expiry) {
            return;  // re-armed meanwhile
        }
        // Marks the timer as unarmed before on_timer() runs; otherwise update_timer() would take
        // the moment that just passed for a pending one and arm nothing.
        self->armed_expiry_ = UINT64_MAX;
        self->on_timer();
    });
}

// Turns an ngtcp2 error into the code sent to the remote and the one reported to local callers. A
// TLS failure carries its alert to the remote. Before the handshake is complete, any error is
// reported locally as a failed handshake.
void QuicConn::fail_from_liberr(int rv) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        close_with(ccerr, make_error_code(QuicErrc::handshake_failed));
        return;
    }
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    close_with(ccerr, make_error_code(handshake_done_ ? QuicErrc::transport_error
                                                      : QuicErrc::handshake_failed));
}

// Sends a single close packet if one can be made, then ends the connection at once. Nothing is
// kept to answer packets that arrive later. A connection that is already closing or draining sends
// no further close packet.
void QuicConn::close_with(const ngtcp2_connection_close_error& ccerr,
                          boost::system::error_code error) {
    if (closed_) {
        return;
    }
    if (conn_ != nullptr && ngtcp2_conn_is_in_closing_period(conn_) == 0 &&
        ngtcp2_conn_is_in_draining_period(conn_) == 0) {
        std::array<std::uint8_t, 2048> buf;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
            conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, QuicCore::now());
        if (n > 0) {
            // Sent directly and not through the batch, so it leaves without a flush.
            core_->send_datagram(buf.data(), static_cast<std::size_t>(n),
                                 endpoint_from(ps.path.remote));
        }
    }
    terminate(error);
}

void QuicConn::close_locally() {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    close_with(ccerr, make_error_code(QuicErrc::locally_closed));
}

// The common end of a connection; a second call does nothing, so the first error is the one that
// stays. The flag and error are set before the waiters are woken, because woken code reads them.
// forget() comes last, as it removes the core's references to this object.
void QuicConn::terminate(boost::system::error_code error) {
    if (closed_) {
        return;
    }
    closed_ = true;
    close_error_ = error;
    timer_.cancel();
    armed_expiry_ = UINT64_MAX;
    wake_all();
    core_->forget(*this);
}

// ---------------------------------------------------------------------------------------------
// QuicCore

QuicCore::QuicCore(asio::any_io_executor executor, QuicSettings settings)
    : strand_(asio::make_strand(std::move(executor))), settings_(settings), socket_(strand_) {}

// Each QuicConn holds a shared pointer to its core and releases its session before that pointer,
// so the credentials outlive the sessions that use them.
QuicCore::~QuicCore() {
    if (server_cred_ != nullptr) {
        gnutls_certificate_free_credentials(server_cred_);
    }
    if (client_cred_ != nullptr) {
        gnutls_certificate_free_credentials(client_cred_);
    }
    if (priority_ != nullptr) {
        gnutls_priority_deinit(priority_);
    }
}

// ngtcp2 wants nanoseconds that do not run backwards. Using the steady clock also lets
// update_timer() turn an expiry straight into a timer deadline.
ngtcp2_tstamp QuicCore::now() noexcept {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Prepares the TLS material first and the socket after it, so a credentials failure leaves no
// socket open. Once the socket is open, the error paths close it before returning.
Result<void, Error> QuicCore::open(const udp::endpoint& bind, std::optional<std::uint32_t> fw_mark,
                                   const std::string& router_id_text) {
    auto creds = make_self_signed_credentials(router_id_text);
    if (!creds) {
        return unexpected(creds.error());
    }
    auto gnutls_failure = [](std::string_view what, int rv) {
        return fail(fmt::format("{}: {}", what, gnutls_strerror(rv)));
    };
    // A failed allocation leaves the pointer null, so the destructor has nothing to release. The
    // same holds for the client credentials and the priorities below.
    if (int rv = gnutls_certificate_allocate_credentials(&server_cred_); rv != 0) {
        server_cred_ = nullptr;
        return gnutls_failure("failed to allocate the server credentials", rv);
    }
    gnutls_datum_t cert{creds->certificate_der.data(),
                        static_cast<unsigned>(creds->certificate_der.size())};
    gnutls_datum_t key{creds->private_key_der.data(),
                       static_cast<unsigned>(creds->private_key_der.size())};
    const int loaded = gnutls_certificate_set_x509_key_mem2(
        server_cred_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    // The key now lives inside the TLS credentials only.
    OPENSSL_cleanse(creds->private_key_der.data(), creds->private_key_der.size());
    // Checked only after the key bytes are wiped, so a failed load does not leave them behind
    // either.
    if (loaded < 0) {
        return gnutls_failure("failed to build the server configuration", loaded);
    }
    if (int rv = gnutls_certificate_allocate_credentials(&client_cred_); rv != 0) {
        client_cred_ = nullptr;
        return gnutls_failure("failed to allocate the client credentials", rv);
    }
    if (int rv = gnutls_priority_init(&priority_, kPriority, nullptr); rv != 0) {
        priority_ = nullptr;
        return gnutls_failure("failed to build the TLS priorities", rv);
    }

    boost::system::error_code ec;
    socket_.open(bind.protocol(), ec);
    if (!ec && bind.address().is_v6()) {
        // Dual-stack, so that IPv4 peers reach the same socket.
        socket_.set_option(asio::ip::v6_only(false), ec);
    }
    // The IPv6-only option can be changed only before binding, which fixes the order of these
    // steps.
    if (!ec) {
        socket_.bind(bind, ec);
    }
    if (ec) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        return fail(ec.message());
    }
    // Unlike the buffer sizes below, a mark that cannot be set is fatal: traffic without it could
    // be routed differently from what the configuration asks for. Setting it normally needs
    // network administration rights.
    if (fw_mark) {
        const std::uint32_t mark = *fw_mark;
        if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
            const int err = errno;
            boost::system::error_code ignored;
            socket_.close(ignored);
            return fail(fmt::format("{} (os error {})", std::strerror(err), err));
        }
    }
    // Room for bursts of a fast link; failures only cost throughput.
    socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    // Generic segmentation offload: batches of equal datagrams leave in one send.
    int segment = 0;
    socklen_t segment_len = sizeof segment;
    // Reading the option is a probe: it succeeds only on a kernel that knows UDP segmentation. The
    // device may still refuse, and send_segmented() then turns `gso_` off.
    gso_ = settings_.segmentation_offload &&
           ::getsockopt(socket_.native_handle(), SOL_UDP, UDP_SEGMENT, &segment, &segment_len) == 0;
    // Generic receive offload: a burst from one sender may arrive in one read. Without it,
    // every datagram is its own read.
    if (settings_.segmentation_offload) {
        const int on = 1;
        (void)::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
    }
    // Sends happen with the core's lock held, so a blocking socket could stall every connection
    // when its send buffer is full.
    socket_.non_blocking(true, ec);
    if (ec) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        return fail(ec.message());
    }
    // Read back from the socket because binding to port 0 lets the system choose the port. New
    // connections use this endpoint as the local end of their path.
    local_ = socket_.local_endpoint(ec);
    if (ec) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        return fail(ec.message());
    }
    log::debug("Bound UDP socket for Quic");
    return {};
}

void QuicCore::start() {
    auto self = shared_from_this();
    // The loop holds the core: it is a parameter of the coroutine, not a capture.
    auto loop = [](std::shared_ptr<QuicCore> core) -> asio::awaitable<void> {
        co_await core->receive_loop();
    };
    spawn_task(strand_, "quic.receive", loop(std::move(self)));
}

asio::awaitable<void> QuicCore::receive_loop() {
    // Room for one coalesced receive: up to 64 KiB of segments.
    std::vector<std::uint8_t> buf(64 * 1024);
    // The wake-up is a peek through Asio's own receive, not async_wait: a receive first tries
    // the socket, while a wait only ends at the next edge of the (edge-triggered) reactor and
    // would miss a datagram that arrived after the last read found the socket empty.
    std::array<std::uint8_t, 1> peek{};
    udp::endpoint peeked;
    for (;;) {
        // The peek leaves the datagram in the socket, so a one-byte buffer suffices; on_readable()
        // then reads it in full.
        auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(peek), peeked,
                                                           udp::socket::message_peek,
                                                           asio::as_tuple(asio::use_awaitable));
        (void)n;
        // A datagram whose handling fails costs only what it was read with.
        bool go_on = true;
        // A copy: clang 14 does not let a lambda capture a structured binding.
        const boost::system::error_code error = ec;
        handle_item("quic.receive", [&] { go_on = on_readable(error, buf); });
        if (!go_on) {
            co_return;
        }
    }
}

// Handles one burst under a single lock: first it reads and dispatches, then each affected
// connection sends once. A false result ends the receive loop, which happens after a close or when
// the socket is gone.
bool QuicCore::on_readable(boost::system::error_code ec, std::vector<std::uint8_t>& buf) {
    QuicGuard guard(*this);
    if (closed_ || ec == asio::error::operation_aborted || !socket_.is_open()) {
        return false;
    }
    // An error of the peek (e.g. an ICMP error reported for an earlier send) is already
    // cleared. Take what is queued, so that each connection answers a burst with one round of
    // sends.
    udp::endpoint from;
    for (std::size_t i = 0; i < kMaxDatagramsPerWake; ++i) {
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
        // Built anew for each read, because recvmsg overwrites the address and control lengths
        // with what it returned.
        msghdr msg{};
        msg.msg_name = from.data();
        msg.msg_namelen = static_cast<socklen_t>(from.capacity());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            // E.g. an ICMP error reported for an earlier send, or an interruption.
            continue;
        }
        // A truncated datagram is of no use, since its authentication tag would not match.
        if ((msg.msg_flags & MSG_TRUNC) != 0 || msg.msg_namelen > from.capacity()) {
            continue;
        }
        from.resize(msg.msg_namelen);
        // With receive offload on, one read may hold several datagrams of one sender, all of
        // `segment` bytes but the last.
        std::size_t segment = static_cast<std::size_t>(n);
        // Looks for the segment size the kernel attached. A read of 3,000 bytes with a size of
        // 1,200 is split below into 1,200, 1,200 and 600. Without the message the whole read is
        // one datagram.
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(cm), sizeof size);
                if (size > 0) {
                    segment = static_cast<std::size_t>(size);
                }
            }
        }
        const auto len = static_cast<std::size_t>(n);
        if (len == 0) {
            on_datagram(buf.data(), 0, from);
        }
        for (std::size_t at = 0; at < len; at += segment) {
            on_datagram(buf.data() + at, std::min(segment, len - at), from);
        }
    }
    // The list is moved out and the flag cleared before each send, so a connection marked again
    // meanwhile joins the next round. The shared pointers keep a connection alive even if its own
    // send closes it.
    auto dirty = std::move(dirty_);
    dirty_.clear();
    for (auto& conn : dirty) {
        conn->send_pending = false;
        conn->send_packets();
    }
    return true;
}

// The flag puts a connection on the list once, however many of its datagrams arrive in the burst.
void QuicCore::mark_dirty(QuicConn& conn) {
    if (!conn.send_pending) {
        conn.send_pending = true;
        dirty_.push_back(conn.shared_from_this());
    }
}

// Routes a datagram by its destination connection id and not by its sender, so a connection
// survives a change of the remote's address. A packet with an unknown id can only start a new
// connection.
void QuicCore::on_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    // ngtcp2 asserts on an empty datagram, which anyone can send.
    if (len == 0) {
        return;
    }
    ngtcp2_version_cid vc;
    // Packets that cannot be decoded, and those whose version calls for negotiation, are dropped
    // without an answer.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLength) != 0) {
        return;
    }
    if (auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
        // A copy of the pointer, because handling the packet may close the connection and erase
        // the map entry `it` refers to.
        auto conn = it->second;
        conn->on_datagram(data, len, from);
        return;
    }
    if ((data[0] & 0x80) == 0) {
        return;  // a short header for a connection we do not know
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) {
        return;
    }
    // Checked before anything is allocated. A client turned away here will repeat its first packet
    // and may find room then.
    if (incoming_.size() >= kMaxPendingIncoming) {
        return;
    }
    auto conn = std::make_shared<QuicConn>(shared_from_this(), true, from, from);
    const auto scid = random_cid();
    if (!conn->init_server(local_, hd, scid)) {
        bury(std::move(conn));
        return;
    }
    register_cid(conn, scid.data, scid.datalen);
    // The client repeats its first flight to the id it chose until it learns ours.
    register_cid(conn, hd.dcid.data, hd.dcid.datalen);
    // A first packet that does not open a handshake (it fails to decrypt, say) leaves no
    // connection behind: forged Initials must not hold state for the handshake time-out.
    if (!conn->on_datagram(data, len, from)) {
        // Does nothing if the packet already ended the connection; otherwise it removes the two
        // ids registered above.
        conn->terminate(make_error_code(QuicErrc::transport_error));
        return;
    }
    incoming_.push_back(conn);
    // All accept waiters are woken for one connection. The first to call take_incoming() gets it;
    // the others get a null pointer and have to wait again.
    auto waiters = std::move(accept_waiters_);
    accept_waiters_.clear();
    for (auto& w : waiters) {
        complete(std::move(w), {});
    }
}

// A null pointer without an error means that nothing is pending and the caller should await an
// accept wait. Connections that closed while queued are passed over. The end of the endpoint is
// reported only once the queue is empty.
IoResult<std::shared_ptr<QuicConn>> QuicCore::take_incoming() {
    while (!incoming_.empty()) {
        auto conn = std::move(incoming_.front());
        incoming_.pop_front();
        if (!conn->closed()) {
            conn->accepted = true;
            return conn;
        }
        bury(std::move(conn));
    }
    if (closed_) {
        return unexpected(make_error_code(QuicErrc::endpoint_closed));
    }
    return std::shared_ptr<QuicConn>();
}

IoResult<std::shared_ptr<QuicConn>> QuicCore::connect(const udp::endpoint& remote) {
    if (closed_) {
        return unexpected(make_error_code(QuicErrc::endpoint_closed));
    }
    const auto local = local_;
    udp::endpoint peer = remote;
    // A dual-stack IPv6 socket reaches IPv4 hosts through IPv4-mapped IPv6 addresses. The
    // connection keeps the caller's form in `remote_` and the mapped one in `peer_`. An IPv4
    // socket cannot reach an IPv6 host at all, so that case fails here.
    if (local.address().is_v6() && remote.address().is_v4()) {
        peer =
            udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()),
                          remote.port());
    } else if (local.address().is_v4() && remote.address().is_v6()) {
        return unexpected(boost::system::error_code(asio::error::address_family_not_supported));
    }
    auto conn = std::make_shared<QuicConn>(shared_from_this(), false, remote, peer);
    const auto dcid = random_cid();
    const auto scid = random_cid();
    if (!conn->init_client(local, dcid, scid)) {
        bury(std::move(conn));
        return unexpected(make_error_code(QuicErrc::transport_error));
    }
    // Registered before the first packet leaves, so that the reply can be routed. `dcid` is not
    // registered, as it names the server's end and does not appear as the destination of incoming
    // packets.
    register_cid(conn, scid.data, scid.datalen);
    conn->accepted = true;
    // A failure of the first flight shows in handshake().
    conn->send_packets();
    return conn;
}

// Closes every connection and wakes accept waiters; a repeated call does nothing. The senders
// still work while the socket is open, even with `closed_` set, so the close packets go out before
// the posted task closes it.
void QuicCore::close() {
    QuicGuard guard(*this);
    if (closed_) {
        return;
    }
    closed_ = true;
    // Collected first, because close_locally() ends in forget(), which erases from both containers
    // and would invalidate an iteration over them. A connection appears once per id; closing it
    // again has no effect.
    std::vector<std::shared_ptr<QuicConn>> conns;
    for (auto& [key, conn] : by_cid_) {
        conns.push_back(conn);
    }
    for (auto& conn : incoming_) {
        conns.push_back(conn);
    }
    for (auto& conn : conns) {
        conn->close_locally();
        bury(std::move(conn));
    }
    incoming_.clear();
    by_cid_.clear();
    auto waiters = std::move(accept_waiters_);
    accept_waiters_.clear();
    // Woken without an error: take_incoming() then finds `closed_` set and reports the closed
    // endpoint.
    for (auto& w : waiters) {
        complete(std::move(w), {});
    }
    // The receive loop starts its reads on the strand without the lock, so the socket is
    // closed there (under the lock, for the senders), which also ends a waiting read.
    asio::post(strand_, [self = shared_from_this()] {
        QuicGuard guard(*self);
        boost::system::error_code ignored;
        self->socket_.close(ignored);
    });
}

udp::endpoint QuicCore::local_endpoint() const {
    return local_;
}

// A connection has an entry for each of its ids, so the pointers are sorted and duplicates
// dropped: three ids that lead to two connections count as 2.
std::size_t QuicCore::connection_count() {
    QuicGuard guard(*this);
    std::vector<const QuicConn*> seen;
    for (auto& [key, conn] : by_cid_) {
        seen.push_back(conn.get());
    }
    std::sort(seen.begin(), seen.end());
    return static_cast<std::size_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
}

// Records the id in both directions: the map routes packets, and the connection's list tells
// forget() which entries to erase.
void QuicCore::register_cid(const std::shared_ptr<QuicConn>& conn, const std::uint8_t* data,
                            std::size_t len) {
    auto key = cid_key(data, len);
    by_cid_[key] = conn;
    conn->cids.push_back(std::move(key));
}

// Changes only the map; remove_connection_id() takes the id off the connection's own list. The
// reference goes to bury() before the entry is erased.
void QuicCore::unregister_cid(const std::uint8_t* data, std::size_t len) {
    if (auto it = by_cid_.find(cid_key(data, len)); it != by_cid_.end()) {
        bury(std::move(it->second));
        by_cid_.erase(it);
    }
}

// Passes a reference to bury() first, since the entries erased below may hold the others.
void QuicCore::forget(QuicConn& conn) {
    bury(conn.shared_from_this());
    for (const auto& key : conn.cids) {
        // An id registered again for another connection replaces the entry, so the entry is erased
        // only if it still leads to this one.
        if (auto it = by_cid_.find(key); it != by_cid_.end() && it->second.get() == &conn) {
            by_cid_.erase(it);
        }
    }
    conn.cids.clear();
    std::erase_if(incoming_, [&](const auto& c) { return c.get() == &conn; });
}

// With a first datagram of 1,200 bytes, another 1,200 and then 700 fit the same batch; after the
// 700 the batch is closed to more, and the next datagram triggers a flush. So does one longer than
// the first, as segments are cut at the first one's size.
void QuicCore::queue_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& to) {
    // One batch goes out as one generic segmentation send: equal segments to one destination,
    // of which only the last may be shorter.
    if (batch_count_ > 0 &&
        (to != batch_to_ || len > batch_segment_ || batch_short_ ||
         batch_len_ + len > batch_.size() || batch_count_ == kMaxBatchSegments)) {
        flush_datagrams();
    }
    if (batch_count_ == 0) {
        batch_to_ = to;
        batch_segment_ = len;
        batch_short_ = false;
    } else if (len < batch_segment_) {
        batch_short_ = true;
    }
    std::memcpy(batch_.data() + batch_len_, data, len);
    batch_len_ += len;
    ++batch_count_;
}

// The counters are reset before sending, so the batch is empty whatever the outcome. A lone
// datagram takes the plain path. When sent singly, 2,500 bytes with a segment of 1,200 go out as
// 1,200, 1,200 and 100.
void QuicCore::flush_datagrams() {
    if (batch_count_ == 0) {
        return;
    }
    const std::size_t count = std::exchange(batch_count_, 0);
    const std::size_t len = std::exchange(batch_len_, 0);
    if (count > 1 && gso_ && send_segmented(len)) {
        return;
    }
    for (std::size_t at = 0; at < len; at += batch_segment_) {
        send_datagram(batch_.data() + at, std::min(batch_segment_, len - at), batch_to_);
    }
}

// True means the batch is dealt with, whether sent or dropped; false asks the caller to send the
// datagrams one by one.
bool QuicCore::send_segmented(std::size_t len) {
    if (closed_ && !socket_.is_open()) {
        return true;
    }
    iovec iov{batch_.data(), len};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr msg{};
    msg.msg_name = batch_to_.data();
    msg.msg_namelen = static_cast<socklen_t>(batch_to_.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The kernel expects this control value as exactly 16 bits.
    const auto segment = static_cast<std::uint16_t>(batch_segment_);
    std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    for (;;) {
        if (::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT) >= 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        // A full send buffer drops the batch, like a single datagram; loss recovery resends.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            return true;
        }
        // A device that cannot segment (no checksum offload) or a kernel without it: send
        // singly from now on. Anything else (a path MTU probe above the route's MTU, say)
        // sends this batch singly.
        if (errno == EIO || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
            gso_ = false;
        }
        return false;
    }
}

void QuicCore::send_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& to) {
    if (closed_ && !socket_.is_open()) {
        return;
    }
    boost::system::error_code ec;
    // Non-blocking: a full send buffer drops the datagram, and QUIC's loss recovery resends.
    socket_.send_to(asio::buffer(data, len), to, 0, ec);
}

// Posts the handler and does not call it: callers may hold the lock or be inside an ngtcp2
// callback, and a resumed coroutine may need that same lock. The handler runs on the executor it
// was started with.
void QuicCore::complete(QuicWaiter waiter, boost::system::error_code ec) {
    auto ex = std::move(waiter.executor);
    asio::post(ex, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

namespace {

// Holds weak pointers, so a pending cancellation does not keep the core or connection alive. The
// waiter is found by its id, since positions in the list change. `on_conn` tells an accept wait
// from a wait whose connection is gone; both have an empty `conn`.
struct CancelQuicWait {
    std::weak_ptr<QuicCore> core;
    std::weak_ptr<QuicConn> conn;
    bool on_conn;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t type) const;
};

}  // namespace

// Tests the condition and stores the waiter under one lock; if it were released in between, a
// wake-up could fall into the gap and the wait would never end.
template <class Handler>
void QuicCore::start_wait(Handler handler, std::shared_ptr<QuicConn> conn, QuicWait kind) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    asio::execution_context& context = asio::query(ex, asio::execution::context);
    // The type-erased handler puts its own cancellation state into the caller's slot, so the
    // cancellation handler goes into the slot it offers in turn, not the caller's.
    WaitHandler wrapped(std::move(handler));
    std::unique_lock lock(mutex_);
    const bool ready = conn ? conn->ready(kind) : (!incoming_.empty() || closed_);
    if (ready) {
        lock.unlock();
        // This waiter is not put on a list, so it needs no real id; ids of stored waiters start
        // above 0. The completion is posted even though the result is already known.
        complete(QuicWaiter{0, kind, ex, &context, std::move(wrapped)}, {});
        return;
    }
    const std::uint64_t id = ++next_wait_id_;
    // Installed under the lock, so no wake-up can complete the wait before it is in place.
    if (auto slot = wrapped.get_cancellation_slot(); slot.is_connected()) {
        slot.template emplace<CancelQuicWait>(
            CancelQuicWait{weak_from_this(), conn, conn != nullptr, id});
    }
    QuicWaiter waiter{id, kind, ex, &context, std::move(wrapped)};
    if (conn) {
        conn->waiters().push_back(std::move(waiter));
    } else {
        accept_waiters_.push_back(std::move(waiter));
    }
    lock.unlock();
    // Done after the unlock, so that the registry's mutex is not taken while the core's is held.
    asio::use_service<QuicWaitRegistry>(context).track(shared_from_this());
}

namespace {

// Whoever takes the waiter off the list under the lock completes it. This decides a race between a
// wake-up and a cancellation, and the handler runs exactly once.
void CancelQuicWait::operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) {
        return;
    }
    auto c = core.lock();
    if (!c) {
        return;
    }
    auto target = conn.lock();
    if (on_conn && !target) {
        return;
    }
    std::optional<QuicWaiter> cancelled;
    {
        auto lock = c->lock();
        auto& list = on_conn ? target->waiters() : c->accept_waiters_for_cancel();
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->id == id) {
                cancelled.emplace(std::move(*it));
                list.erase(it);
                break;
            }
        }
    }
    // Already woken: the wait completes normally and the caller sees the cancellation state.
    if (cancelled) {
        c->complete(std::move(*cancelled), asio::error::operation_aborted);
    }
}

}  // namespace

// Returns no result: being woken only means the condition may hold, so the caller tries its
// operation again. A cancelled wait throws the aborted error. `self` keeps the core alive until
// the wait ends.
asio::awaitable<void> QuicCore::wait(std::shared_ptr<QuicConn> conn, QuicWait kind) {
    auto self = shared_from_this();
    auto initiation = [self, conn = std::move(conn), kind](auto handler) mutable {
        self->start_wait(std::move(handler), std::move(conn), kind);
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
}

// Takes out only the waiters bound to the given context, so coroutines running on other contexts
// are left alone. Their handlers are not invoked, since the context that would run them is
// shutting down. A queued connection may be visited twice, and the second visit finds nothing
// left.
void QuicCore::abandon_waiters(asio::execution_context& context) {
    std::vector<QuicWaiter> dropped;
    {
        auto lock = this->lock();
        auto take = [&](std::vector<QuicWaiter>& list) {
            for (auto it = list.begin(); it != list.end();) {
                if (it->context == &context) {
                    dropped.push_back(std::move(*it));
                    it = list.erase(it);
                } else {
                    ++it;
                }
            }
        };
        take(accept_waiters_);
        for (auto& [key, conn] : by_cid_) {
            take(conn->waiters());
        }
        for (auto& conn : incoming_) {
            take(conn->waiters());
        }
    }
    // Destroying the handlers destroys coroutine frames, which may lock again.
    dropped.clear();
}

}  // namespace ravelnet::detail
