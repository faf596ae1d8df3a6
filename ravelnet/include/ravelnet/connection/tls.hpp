#pragma once
// Private network links: TLS 1.3 over TCP, authenticated only by an external pre-shared key.
// The key is the network's one credential: no certificate or private key is configured on
// either side, and the client refuses to finish a handshake in which the key was not used.
//
//   auto server = TlsContext::server(network);                  // once, by the TCP listener
//   auto link = co_await TlsStream::accept(std::move(socket), server);
//
//   auto client = TlsContext::client(network);                  // per outbound attempt
//   auto link = co_await TlsStream::connect(std::move(socket), *client);
//
// A TlsStream is a Connection: it may be read and written at the same time (one read and one
// write at a time), from any executor, since its operations run on a strand of their own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ravelnet/connection/connection.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet {

// The 32-byte pre-shared key of a private network. Wipes itself; has no text form.
class NetworkKey {
  public:
    static constexpr std::size_t kSize = 32;
    using Bytes = std::array<std::uint8_t, kSize>;

    NetworkKey() = default;
    explicit NetworkKey(const Bytes& bytes) : bytes_(bytes) {}
    NetworkKey(const NetworkKey&) = default;
    NetworkKey& operator=(const NetworkKey&) = default;
    ~NetworkKey();

    const Bytes& bytes() const noexcept { return bytes_; }

  private:
    Bytes bytes_{};
};

// A private network: its name (2 to 64 bytes, sent as the pre-shared-key identity and
// compared byte for byte) and its key.
struct PrivateNetworkConfig {
    std::string name;
    NetworkKey key;
};

// A TLS context holding its own copy of the name and key for the pre-shared-key callbacks;
// shared read-only by every connection made from it.
class TlsContext {
  public:
    // The listener's context: TLS 1.3 only, no certificate, no client verification. Failing to
    // build it is fatal (it cannot fail short of memory exhaustion).
    static std::shared_ptr<TlsContext> server(const PrivateNetworkConfig& network);
    // The dialer's context: TLS 1.3 only, and every server certificate is refused, so that
    // the pre-shared key is the only way through the handshake.
    static Result<std::shared_ptr<TlsContext>, Error> client(const PrivateNetworkConfig& network);

    struct Impl;
    explicit TlsContext(std::unique_ptr<Impl> impl);
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    ~TlsContext();

    Impl& impl() const noexcept { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// The step at which setting up a TLS link failed; the callers log each step in its own words.
struct TlsSetupError {
    enum class Stage {
        // The connection object could not be made from the context and attached to the
        // TCP stream.
        create,
        // The handshake failed or was refused (also: the client's checks after it).
        handshake,
    };
    Stage stage;
    std::string message;
    std::string to_string() const { return message; }
};

// One TLS link over a TCP stream.
class TlsStream final : public Connection {
  public:
    // Client handshake over a connected socket. Besides the handshake itself this checks that
    // the server really used the pre-shared key (the session was resumed from it) and showed
    // no certificate.
    static boost::asio::awaitable<Result<std::unique_ptr<TlsStream>, TlsSetupError>> connect(
        boost::asio::ip::tcp::socket socket, std::shared_ptr<TlsContext> context);
    // Server handshake over an accepted socket.
    static boost::asio::awaitable<Result<std::unique_ptr<TlsStream>, TlsSetupError>> accept(
        boost::asio::ip::tcp::socket socket, std::shared_ptr<TlsContext> context);

    struct Impl;
    explicit TlsStream(std::shared_ptr<Impl> impl);
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    ~TlsStream() override;

    boost::asio::any_io_executor get_executor() override;
    // The end of the stream (a close_notify, or the TCP stream ending without one) is
    // boost::asio::error::eof.
    boost::asio::awaitable<IoResult<std::size_t>> async_read_some(
        boost::asio::mutable_buffer buffer) override;
    boost::asio::awaitable<IoResult<void>> async_write(boost::asio::const_buffer buffer) override;
    // Closes the TCP stream; pending and further reads and writes fail.
    IoResult<void> close() override;
    // "TLS " local address " <-> " remote address, of the TCP stream.
    IoResult<std::string> identifier() const override;
    // As TCP: 15 when the remote is IPv4 or IPv4-mapped, else 10.
    IoResult<std::uint16_t> static_link_cost() const override;

    // The negotiated protocol version text ("TLSv1.3") and whether the key was used (tests).
    std::string protocol_version() const;
    bool used_pre_shared_key() const;

  private:
    // Shared with the operations queued on the stream's strand.
    std::shared_ptr<Impl> impl_;
};

namespace detail {

// The pre-shared-key callbacks, apart from OpenSSL so that their bounds can be tested.
// Both return the key length written (32), or 0 to refuse the handshake.
//
// Client: writes `name` and a terminating zero into `identity` (room for both is needed)
// and the key into `psk`; the server's identity hint is ignored.
unsigned int client_psk(std::string_view name, const NetworkKey& key, char* identity,
                        unsigned int max_identity_len, unsigned char* psk,
                        unsigned int max_psk_len);
// Server: `identity` is the zero-terminated identity the client sent (null when none); it must
// equal `name` byte for byte.
unsigned int server_psk(std::string_view name, const NetworkKey& key, const char* identity,
                        unsigned char* psk, unsigned int max_psk_len);

}  // namespace detail

}  // namespace ravelnet
