#pragma once
// The byte stream a peer link runs over. TCP, TLS over TCP and QUIC streams implement it; the
// per-peer task needs nothing else from a transport.
//
// Rules for implementations:
//   - One read and one write may be outstanding at the same time (the peer task reads and
//     writes from two coroutines on one strand); never two reads or two writes.
//   - The operations are cancellable through the awaiting coroutine (per-operation
//     cancellation, as `||` uses); a cancelled operation reports operation_aborted or throws it.
//   - End of stream is reported by async_read_some as boost::asio::error::eof.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "ravelnet/result.hpp"

namespace ravelnet {

template <class T>
using IoResult = Result<T, boost::system::error_code>;

class Connection {
  public:
    virtual ~Connection() = default;

    // The executor the stream's operations complete on.
    virtual boost::asio::any_io_executor get_executor() = 0;

    // Reads at least one byte into `buffer` (which must not be empty).
    virtual boost::asio::awaitable<IoResult<std::size_t>> async_read_some(
        boost::asio::mutable_buffer buffer) = 0;

    // Waits until a read would find bytes (or the end of the stream, or an error) without
    // taking any, so that a reader can take its buffer only when data has come. The default
    // returns at once: streams with buffers of their own cannot tell from the socket.
    virtual boost::asio::awaitable<IoResult<void>> async_wait_readable();

    // Writes all of `buffer`.
    virtual boost::asio::awaitable<IoResult<void>> async_write(
        boost::asio::const_buffer buffer) = 0;

    // Shuts the stream down in both directions and releases it; the remote sees the end of
    // the stream. Further operations fail.
    virtual IoResult<void> close() = 0;

    // Text for logs and statistics, for example "TCP [::1]:40000 <-> [::1]:9651".
    virtual IoResult<std::string> identifier() const = 0;

    // Added to the measured cost of the link.
    virtual IoResult<std::uint16_t> static_link_cost() const = 0;

    // Writes what the stream takes of `bytes` at once, without waiting, on the calling thread
    // (any thread) while no write of this stream is outstanding; the caller keeps it apart
    // from close() and destruction. Returns the count taken, 0 when it takes nothing (errors
    // included: the stream's next operation meets them). None, the default, declines: the
    // stream has state of its own (a record layer, a congestion window) that such a write
    // would bypass.
    virtual std::optional<std::size_t> try_write_now(std::span<const std::uint8_t> bytes);
};

// Whether `address` is IPv4 or an IPv4-mapped IPv6 address (::ffff:a.b.c.d); such links are
// given a higher static cost.
bool is_ipv4_or_mapped(const boost::asio::ip::address& address) noexcept;

// A socket address in its standard text form: "192.0.2.1:9651", "[2001:db8::1]:9651", with a
// numeric zone for scoped IPv6 addresses ("[fe80::1%2]:9651").
std::string socket_address_to_string(const boost::asio::ip::address& address, std::uint16_t port);

}  // namespace ravelnet
