/*
 * Runs TLS 1.3 over a TCP socket, with a shared name and key in place of certificates. A
 * TlsContext holds the OpenSSL settings and its own copy of the name and key; during a handshake
 * OpenSSL calls back into client_psk or server_psk to fetch them. TlsStream::connect and
 * TlsStream::accept turn a connected socket and a context into a stream, and hand it out only
 * after the handshake has succeeded. Reads, writes and the close then run on one strand per
 * stream, because they share a single OpenSSL connection state. Pending work holds the shared
 * Impl, so it may outlive the TlsStream object.
 */
#include "ravelnet/connection/tls.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ravelnet/connection/tcp.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet {

namespace asio = boost::asio;
using asio::ip::tcp;

NetworkKey::~NetworkKey() {
    // A plain memset on memory about to die may be optimised away, while OPENSSL_cleanse is not.
    // The copy inside PskState is wiped the same way when its context goes.
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

namespace {

// In TLS 1.3 OpenSSL ties a key from the callbacks below to SHA-256, so a handshake that uses it
// settles on the first or third suite, not on the SHA-384 one.
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Applies to TLS 1.2 and below only; the client never negotiates those, it is kept as the
// client's cipher list all the same.
constexpr const char* kLegacyClientCiphers =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// The name and key a context's callbacks hand to OpenSSL. Kept in the context's own extra
// data (not its application data, which Asio uses), and freed together with the context.
struct PskState {
    // Doubles as the identity: the client sends it and the server compares it with its own.
    std::string name;
    NetworkKey key;
};

void free_psk_state(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                    void* /*argp*/) {
    // OpenSSL also runs this for a context that never got a state, for instance after an early
    // return in configure_common; ptr is null then and the delete does nothing.
    delete static_cast<PskState*>(ptr);
}

int psk_state_index() {
    // The static gives the whole process one index, allocated on first use and thread-safely.
    // Registering free_psk_state here is what makes a context the owner of its PskState.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_psk_state);
    RAVELNET_EXPECT(index >= 0, "an extra data index for the TLS contexts can be allocated; qed");
    return index;
}

const PskState& psk_state_of(SSL* ssl) {
    // Going from the connection to its context avoids global state, so contexts for several
    // networks can coexist in one process.
    auto* state =
        static_cast<PskState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), psk_state_index()));
    RAVELNET_EXPECT(state != nullptr, "every TLS context carries its pre-shared key; qed");
    return *state;
}

unsigned int client_psk_callback(SSL* ssl, const char* /*hint*/, char* identity,
                                 unsigned int max_identity_len, unsigned char* psk,
                                 unsigned int max_psk_len) {
    // The reference stays valid during the call, since a connection holds a reference on its
    // context.
    const auto& state = psk_state_of(ssl);
    return detail::client_psk(state.name, state.key, identity, max_identity_len, psk, max_psk_len);
}

unsigned int server_psk_callback(SSL* ssl, const char* identity, unsigned char* psk,
                                 unsigned int max_psk_len) {
    const auto& state = psk_state_of(ssl);
    return detail::server_psk(state.name, state.key, identity, psk, max_psk_len);
}

// The client accepts no certificate at all: a server holding any certificate that the system
// trusts could otherwise complete the handshake without knowing the key.
int refuse_every_certificate(int /*preverify_ok*/, X509_STORE_CTX* /*ctx*/) {
    // Zero turns the chain down whatever OpenSSL's own check concluded, which makes the client's
    // handshake fail.
    return 0;
}

// With the TLS 1.3 floor set in configure_common, neither the flag masked out of SSL_OP_ALL nor
// the SSLv3 switch changes what is negotiated.
constexpr std::uint64_t kContextOptions =
    (SSL_OP_ALL & ~static_cast<std::uint64_t>(SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS)) |
    SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3;
// Partial writes let a large write report progress record by record, and the moving-buffer mode
// lets a retry pass the same bytes from another address.
constexpr long kContextModes = SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS;

// The settings both sides share. Returns false when OpenSSL refuses one of them.
bool configure_common(SSL_CTX* ctx, const PrivateNetworkConfig& network) {
    SSL_CTX_set_options(ctx, kContextOptions);
    SSL_CTX_set_mode(ctx, kContextModes);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return false;
    }
    if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) {
        return false;
    }
    // The state is a raw pointer until SSL_CTX_set_ex_data accepts it. On success the context
    // frees it through free_psk_state; only on failure must it be deleted here, or it would be
    // freed twice.
    auto* state = new PskState{network.name, network.key};
    if (SSL_CTX_set_ex_data(ctx, psk_state_index(), state) != 1) {
        delete state;
        return false;
    }
    return true;
}

}  // namespace

struct TlsContext::Impl {
    // The Asio context adopts the raw pointer and frees it in its destructor, so nothing else may
    // call SSL_CTX_free on it.
    explicit Impl(SSL_CTX* ctx) : context(ctx) {}
    asio::ssl::context context;
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

// No certificate is loaded, so the pre-shared key is the server's only way to finish a handshake.
// When server_psk returns 0, OpenSSL has nothing left to authenticate with and the handshake
// fails.
std::shared_ptr<TlsContext> TlsContext::server(const PrivateNetworkConfig& network) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    RAVELNET_EXPECT(ctx != nullptr, "a TLS server context can be created");
    auto impl = std::make_unique<Impl>(ctx);  // owns ctx from here on
    RAVELNET_EXPECT(configure_common(ctx, network), "the TLS server settings are valid; qed");
    SSL_CTX_set_psk_server_callback(ctx, server_psk_callback);
    // The server asks the client for no certificate; a client proves itself by knowing the key.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return std::make_shared<TlsContext>(std::move(impl));
}

// Unlike server, this reports a setup failure to the caller as an error.
Result<std::shared_ptr<TlsContext>, Error> TlsContext::client(const PrivateNetworkConfig& network) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        return fail("could not create a TLS client context");
    }
    // impl now owns ctx, so the error return below frees it.
    auto impl = std::make_unique<Impl>(ctx);
    if (!configure_common(ctx, network) ||
        SSL_CTX_set_cipher_list(ctx, kLegacyClientCiphers) != 1) {
        return fail("could not configure the TLS client context");
    }
    // SSL_VERIFY_PEER is needed for the callback to have effect: with SSL_VERIFY_NONE a client
    // carries on after a failed verification.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, refuse_every_certificate);
    SSL_CTX_set_psk_client_callback(ctx, client_psk_callback);
    return std::make_shared<TlsContext>(std::move(impl));
}

struct TlsStream::Impl {
    Impl(tcp::socket socket, std::shared_ptr<TlsContext> ctx)
        : context(std::move(ctx)),
          strand(asio::make_strand(socket.get_executor())),
          stream(std::move(socket), context->impl().context) {}

    // Must stay declared before stream. Members are initialised in this order, and stream is built
    // from this member because the ctx parameter has already been moved from.
    std::shared_ptr<TlsContext> context;
    asio::strand<asio::any_io_executor> strand;
    asio::ssl::stream<tcp::socket> stream;
};

namespace {

using SetupResult = Result<std::unique_ptr<TlsStream>, TlsSetupError>;

// Runs one handshake on the stream's strand; the strand keeps the reads and writes the TLS
// engine issues in order, whatever executor the caller runs on.
asio::awaitable<boost::system::error_code> handshake_on_strand(
    std::shared_ptr<TlsStream::Impl> impl, asio::ssl::stream_base::handshake_type type) {
    // The captures live in the closure, not in the coroutine it starts. Naming the closure keeps
    // it in this function's frame until the co_await below is done; calling a temporary lambda
    // would leave impl and type dangling.
    auto op = [impl, type]() -> asio::awaitable<boost::system::error_code> {
        boost::system::error_code ec;
        co_await impl->stream.async_handshake(type, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    };
    auto on_strand = asio::co_spawn(impl->strand, op(), asio::use_awaitable);
    co_return co_await std::move(on_strand);
}

Result<std::shared_ptr<TlsStream::Impl>, TlsSetupError> make_impl(
    tcp::socket socket, std::shared_ptr<TlsContext> context) {
    // Building the stream creates the OpenSSL connection object, which Asio reports by throwing.
    // Turning that into a create-stage error lets connect and accept return it like a failed
    // handshake.
    try {
        return std::make_shared<TlsStream::Impl>(std::move(socket), std::move(context));
    } catch (const boost::system::system_error& e) {
        return unexpected(TlsSetupError{TlsSetupError::Stage::create, e.code().message()});
    }
}

}  // namespace

// Takes over the socket. On an error return the last reference to impl goes away, and the socket
// is closed with it.
asio::awaitable<SetupResult> TlsStream::connect(tcp::socket socket,
                                                std::shared_ptr<TlsContext> context) {
    auto impl = make_impl(std::move(socket), std::move(context));
    if (!impl) {
        co_return unexpected(impl.error());
    }
    // Named first: GCC 12 mishandles temporaries with destructors inside a co_await.
    auto handshake = handshake_on_strand(*impl, asio::ssl::stream_base::client);
    auto ec = co_await std::move(handshake);
    if (ec) {
        co_return unexpected(TlsSetupError{TlsSetupError::Stage::handshake, ec.message()});
    }
    SSL* ssl = (*impl)->stream.native_handle();
    // The handshake alone proves little: a server with a certificate completes it without
    // the key if the client would take the certificate. Demand both: the key was used and no
    // certificate came.
    if (SSL_version(ssl) != TLS1_3_VERSION) {
        co_return unexpected(
            TlsSetupError{TlsSetupError::Stage::handshake, "the server did not speak TLS 1.3"});
    }
    // OpenSSL reports a TLS 1.3 connection made with an external pre-shared key as a resumed
    // session, so 1 here means that the key was used.
    if (SSL_session_reused(ssl) != 1) {
        co_return unexpected(TlsSetupError{TlsSetupError::Stage::handshake,
                                           "the server did not use the pre-shared key"});
    }
    // The get0 form adds no reference, so there is no certificate to free.
    if (SSL_get0_peer_certificate(ssl) != nullptr) {
        co_return unexpected(
            TlsSetupError{TlsSetupError::Stage::handshake, "the server presented a certificate"});
    }
    co_return std::make_unique<TlsStream>(std::move(*impl));
}

// Needs no checks after the handshake, unlike connect: the server context has no certificate, so
// success already implies the key.
asio::awaitable<SetupResult> TlsStream::accept(tcp::socket socket,
                                               std::shared_ptr<TlsContext> context) {
    auto impl = make_impl(std::move(socket), std::move(context));
    if (!impl) {
        co_return unexpected(impl.error());
    }
    auto handshake = handshake_on_strand(*impl, asio::ssl::stream_base::server);
    auto ec = co_await std::move(handshake);
    if (ec) {
        co_return unexpected(TlsSetupError{TlsSetupError::Stage::handshake, ec.message()});
    }
    co_return std::make_unique<TlsStream>(std::move(*impl));
}

TlsStream::TlsStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

// This is the socket's executor, not the strand. Callers may run anywhere, because the operations
// below move to the strand themselves.
asio::any_io_executor TlsStream::get_executor() {
    return impl_->stream.get_executor();
}

asio::awaitable<IoResult<std::size_t>> TlsStream::async_read_some(asio::mutable_buffer buffer) {
    // The copy keeps the connection alive if the TlsStream is destroyed while the read is pending.
    // It is made when the awaitable first runs, so the object must exist until then.
    auto impl = impl_;
    auto op = [impl, buffer]() -> asio::awaitable<IoResult<std::size_t>> {
        boost::system::error_code ec;
        // May deliver fewer bytes than the buffer holds. The captured buffer is only a view, so
        // the caller must keep its memory alive until the read completes.
        const std::size_t n = co_await impl->stream.async_read_some(
            buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // A remote that closes its TCP stream without a close_notify ends the link like
            // one that sends it.
            if (ec == asio::ssl::error::stream_truncated) {
                ec = asio::error::eof;
            }
            co_return unexpected(ec);
        }
        co_return n;
    };
    auto on_strand = asio::co_spawn(impl->strand, op(), asio::use_awaitable);
    co_return co_await std::move(on_strand);
}

// Completes when the whole buffer is written or an error occurs. The strand orders the single
// steps but not whole messages, so one write must finish before the next starts.
asio::awaitable<IoResult<void>> TlsStream::async_write(asio::const_buffer buffer) {
    auto impl = impl_;
    auto op = [impl, buffer]() -> asio::awaitable<IoResult<void>> {
        boost::system::error_code ec;
        co_await asio::async_write(impl->stream, buffer,
                                   asio::redirect_error(asio::use_awaitable, ec));
        // How much was sent before the error is not passed on, so the caller cannot resume the
        // message.
        if (ec) {
            co_return unexpected(ec);
        }
        co_return IoResult<void>{};
    };
    auto on_strand = asio::co_spawn(impl->strand, op(), asio::use_awaitable);
    co_return co_await std::move(on_strand);
}

// Sends no close_notify. A remote running this code can see that as stream_truncated, which
// async_read_some maps to eof.
IoResult<void> TlsStream::close() {
    auto impl = impl_;
    auto shut = [impl] {
        boost::system::error_code ignored;
        impl->stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        impl->stream.next_layer().close(ignored);
    };
    // Runs at once when the caller is already on the strand and is queued otherwise, so the socket
    // may still be open when close returns. Operations still pending end with an error.
    asio::dispatch(impl->strand, shut);
    return {};
}

// Asks the socket each time, so it returns an error once the socket is closed.
IoResult<std::string> TlsStream::identifier() const {
    boost::system::error_code ec;
    const auto local = impl_->stream.next_layer().local_endpoint(ec);
    if (ec) {
        return unexpected(ec);
    }
    const auto remote = impl_->stream.next_layer().remote_endpoint(ec);
    if (ec) {
        return unexpected(ec);
    }
    return "TLS " + socket_address_to_string(local.address(), local.port()) + " <-> " +
           socket_address_to_string(remote.address(), remote.port());
}

// Depends on the remote address alone; the cost is that of a plain TCP link, with nothing added
// for TLS.
IoResult<std::uint16_t> TlsStream::static_link_cost() const {
    boost::system::error_code ec;
    const auto remote = impl_->stream.next_layer().remote_endpoint(ec);
    if (ec) {
        return unexpected(ec);
    }
    return tcp_static_link_cost(remote.address());
}

std::string TlsStream::protocol_version() const {
    return SSL_get_version(impl_->stream.native_handle());
}

// Gives the signal that connect insists on, and also works on an accepted stream.
bool TlsStream::used_pre_shared_key() const {
    return SSL_session_reused(impl_->stream.native_handle()) == 1;
}

namespace detail {

// Returns the key length, or 0 to offer no key. For the name "home" the buffer must hold 5 bytes:
// with max_identity_len 4 the test 4 >= 4 refuses, with 5 the zero lands in identity[4].
unsigned int client_psk(std::string_view name, const NetworkKey& key, char* identity,
                        unsigned int max_identity_len, unsigned char* psk,
                        unsigned int max_psk_len) {
    // The identity needs a terminating zero byte after the name.
    if (name.size() >= max_identity_len) {
        log::error("Can't pass in identity to SSL connector");
        return 0;
    }
    std::memcpy(identity, name.data(), name.size());
    identity[name.size()] = '\0';
    // The identity is already written here, but returning 0 makes OpenSSL ignore it.
    if (max_psk_len < NetworkKey::kSize) {
        log::error("Can't pass in key to SSL connector");
        return 0;
    }
    std::memcpy(psk, key.bytes().data(), NetworkKey::kSize);
    return NetworkKey::kSize;
}

// Returns the key length, or 0 when the client gets no key. A matching name alone admits nobody:
// OpenSSL then checks that the client's hello was bound with the same key.
unsigned int server_psk(std::string_view name, const NetworkKey& key, const char* identity,
                        unsigned char* psk, unsigned int max_psk_len) {
    if (identity == nullptr) {
        log::debug("No name indicated by client");
        return 0;
    }
    // The view ends at the first zero byte, so a configured name that contains one never matches.
    if (std::string_view(identity) != name) {
        log::debug("id given by client does not match configured private network name");
        return 0;
    }
    if (max_psk_len < NetworkKey::kSize) {
        log::warn("Can't pass in key to SSL acceptor");
        return 0;
    }
    std::memcpy(psk, key.bytes().data(), NetworkKey::kSize);
    return NetworkKey::kSize;
}

}  // namespace detail

}  // namespace ravelnet
