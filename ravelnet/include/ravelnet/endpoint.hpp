#pragma once
// Peer endpoints: a transport protocol and a numeric socket address. The key of the peer
// table, the unit the reconnect loop dials, and the form static peers are given in.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "ravelnet/result.hpp"

namespace ravelnet {

// The numeric value is the declaration order.
enum class Protocol : std::uint8_t { Tcp = 0, Tls = 1, Quic = 2 };

// "Tcp", "Tls", "Quic".
std::string_view to_string(Protocol p) noexcept;
// "tcp", "tls", "quic": the scheme in text and the value in JSON.
std::string_view lower_name(Protocol p) noexcept;

// An IP address in its standard text form: dotted quad, or RFC 5952 IPv6 (lower case, the
// first longest run of zero groups as "::", IPv4-mapped with a dotted tail). Never a scope.
std::string format_ip(const boost::asio::ip::address& ip);

// The socket-address parser's only error.
struct SocketAddrParseError {
    // "invalid socket address syntax"
    std::string to_string() const;
    // "AddrParseError(Socket)"
    std::string debug_string() const;
    friend bool operator==(const SocketAddrParseError&, const SocketAddrParseError&) = default;
};

// An IPv4 or IPv6 address with a port. An IPv6 address keeps its scope identifier inside the
// address (so it reaches the kernel with an Asio endpoint) and carries its flow information.
class SocketAddr {
  public:
    using Address = boost::asio::ip::address;

    SocketAddr() = default;
    SocketAddr(const Address& ip, std::uint16_t port, std::uint32_t flowinfo = 0)
        : ip_(ip), port_(port), flowinfo_(ip.is_v6() ? flowinfo : 0) {}

    // Four dotted decimal octets ":" port, or "[" IPv6 ["%" decimal scope] "]" ":" port.
    // Nothing is trimmed and nothing is resolved.
    static Result<SocketAddr, SocketAddrParseError> parse(std::string_view text);

    // Any Asio endpoint type (tcp::endpoint, udp::endpoint) without this header pulling the
    // socket headers in.
    template <class AsioEndpoint>
    static SocketAddr from(const AsioEndpoint& e) {
        return SocketAddr(e.address(), e.port());
    }
    template <class AsioEndpoint>
    AsioEndpoint to() const {
        return AsioEndpoint(ip_, port_);
    }

    const Address& ip() const noexcept { return ip_; }
    std::uint16_t port() const noexcept { return port_; }
    bool is_v6() const noexcept { return ip_.is_v6(); }
    std::uint32_t flowinfo() const noexcept { return flowinfo_; }
    // 0 for IPv4.
    std::uint32_t scope_id() const noexcept;

    // 192.0.2.7:9651, [2001:db8::1]:9651, [fe80::1%2]:9651.
    std::string to_string() const;

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
    std::size_t hash() const noexcept;

  private:
    Address ip_;
    std::uint16_t port_ = 0;
    std::uint32_t flowinfo_ = 0;
};

class EndpointParseError {
  public:
    enum class Kind { MissingProtocol, UnknownProtocol, Address };

    static EndpointParseError missing_protocol() {
        return EndpointParseError(Kind::MissingProtocol);
    }
    static EndpointParseError unknown_protocol() {
        return EndpointParseError(Kind::UnknownProtocol);
    }
    static EndpointParseError address(SocketAddrParseError e) {
        EndpointParseError r(Kind::Address);
        r.source_ = e;
        return r;
    }

    Kind kind() const noexcept { return kind_; }
    // The inner socket-address error for Address, none otherwise.
    const SocketAddrParseError* source() const noexcept { return source_ ? &*source_ : nullptr; }
    std::string to_string() const;
    // "MissingProtocol", "UnknownProtocol", "Address(AddrParseError(Socket))".
    std::string debug_string() const;

    friend bool operator==(const EndpointParseError&, const EndpointParseError&) = default;

  private:
    explicit EndpointParseError(Kind k) : kind_(k) {}
    Kind kind_;
    std::optional<SocketAddrParseError> source_;
};

class Endpoint {
  public:
    Endpoint(Protocol proto, const SocketAddr& address) : address_(address), proto_(proto) {}

    // scheme "://" socket address; the scheme is case-insensitive.
    static Result<Endpoint, EndpointParseError> parse(std::string_view text);

    Protocol proto() const noexcept { return proto_; }
    const SocketAddr& address() const noexcept { return address_; }

    // The log form: "Tcp 192.0.2.7:9651" (not the parse form).
    std::string to_string() const;

    // Every field counts: family, address, port, flow information, scope and protocol.
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
    std::size_t hash() const noexcept;

  private:
    SocketAddr address_;
    Protocol proto_;
};

}  // namespace ravelnet

template <>
struct std::hash<ravelnet::SocketAddr> {
    std::size_t operator()(const ravelnet::SocketAddr& a) const noexcept { return a.hash(); }
};

template <>
struct std::hash<ravelnet::Endpoint> {
    std::size_t operator()(const ravelnet::Endpoint& e) const noexcept { return e.hash(); }
};

template <>
struct fmt::formatter<ravelnet::Protocol> : fmt::formatter<std::string_view> {
    auto format(ravelnet::Protocol p, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ravelnet::to_string(p), ctx);
    }
};

template <>
struct fmt::formatter<ravelnet::SocketAddr> : fmt::formatter<std::string> {
    auto format(const ravelnet::SocketAddr& a, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(a.to_string(), ctx);
    }
};

template <>
struct fmt::formatter<ravelnet::Endpoint> : fmt::formatter<std::string> {
    auto format(const ravelnet::Endpoint& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};

template <>
struct fmt::formatter<ravelnet::EndpointParseError> : fmt::formatter<std::string> {
    auto format(const ravelnet::EndpointParseError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
