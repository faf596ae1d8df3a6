#include "ravelnet/endpoint.hpp"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstring>

namespace ravelnet {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

constexpr std::string_view kSeparator = "://";

// One or more decimal digits whose value fits T; leading zeros allowed.
template <class T>
std::optional<T> parse_decimal(std::string_view s, T max) {
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > max) {
            return std::nullopt;
        }
    }
    return static_cast<T>(v);
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
    return parse_decimal<std::uint16_t>(s, 0xFFFF);
}

// inet_pton is strict in the way we want: dotted quads without leading zeros, IPv6 groups of
// at most four hex digits, one "::", an IPv4 tail. It needs a terminated string.
template <int Family, std::size_t N>
std::optional<std::array<unsigned char, N>> pton(std::string_view s) {
    if (s.empty() || s.size() > 64) {
        return std::nullopt;
    }
    char buf[65];
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    std::array<unsigned char, N> out{};
    if (inet_pton(Family, buf, out.data()) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<SocketAddr> parse_v4(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto bytes = pton<AF_INET, 4>(text.substr(0, colon));
    auto port = parse_port(text.substr(colon + 1));
    if (!bytes || !port) {
        return std::nullopt;
    }
    return SocketAddr(address_v4(*bytes), *port);
}

std::optional<SocketAddr> parse_v6(std::string_view text) {
    if (text.empty() || text.front() != '[') {
        return std::nullopt;
    }
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
        return std::nullopt;
    }
    auto inside = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (auto pct = inside.find('%'); pct != std::string_view::npos) {
        // Only a decimal index: interface names are not resolved.
        auto s = parse_decimal<std::uint32_t>(inside.substr(pct + 1), 0xFFFFFFFFu);
        if (!s) {
            return std::nullopt;
        }
        scope = *s;
        inside = inside.substr(0, pct);
    }
    auto bytes = pton<AF_INET6, 16>(inside);
    auto port = parse_port(text.substr(close + 2));
    if (!bytes || !port) {
        return std::nullopt;
    }
    return SocketAddr(address_v6(*bytes, scope), *port);
}

// RFC 5952 text: lower-case hex, the first longest run of two or more zero groups as "::",
// IPv4-mapped addresses with a dotted tail. No scope: the caller adds it.
std::string format_v6(const address_v6& a) {
    auto b = a.to_bytes();
    std::array<unsigned, 8> g{};
    for (std::size_t i = 0; i < 8; ++i) {
        g[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
    }
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
        return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    }
    std::size_t best_start = 0, best_len = 0, cur_start = 0, cur_len = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        if (g[i] == 0) {
            if (cur_len == 0) {
                cur_start = i;
            }
            if (++cur_len > best_len) {
                best_len = cur_len;
                best_start = cur_start;
            }
        } else {
            cur_len = 0;
        }
    }
    auto groups = [&](std::size_t from, std::size_t to) {
        std::string s;
        for (std::size_t i = from; i < to; ++i) {
            if (i != from) {
                s += ':';
            }
            s += fmt::format("{:x}", g[i]);
        }
        return s;
    };
    if (best_len > 1) {
        return groups(0, best_start) + "::" + groups(best_start + best_len, 8);
    }
    return groups(0, 8);
}

}  // namespace

std::string format_ip(const boost::asio::ip::address& ip) {
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    }
    return format_v6(ip.to_v6());
}

std::string_view to_string(Protocol p) noexcept {
    switch (p) {
        case Protocol::Tcp:
            return "Tcp";
        case Protocol::Tls:
            return "Tls";
        case Protocol::Quic:
            return "Quic";
    }
    return "Tcp";
}

std::string_view lower_name(Protocol p) noexcept {
    switch (p) {
        case Protocol::Tcp:
            return "tcp";
        case Protocol::Tls:
            return "tls";
        case Protocol::Quic:
            return "quic";
    }
    return "tcp";
}

std::string SocketAddrParseError::to_string() const {
    return "invalid socket address syntax";
}

std::string SocketAddrParseError::debug_string() const {
    return "AddrParseError(Socket)";
}

Result<SocketAddr, SocketAddrParseError> SocketAddr::parse(std::string_view text) {
    if (auto v4 = parse_v4(text)) {
        return *v4;
    }
    if (auto v6 = parse_v6(text)) {
        return *v6;
    }
    return make_unexpected(SocketAddrParseError{});
}

std::uint32_t SocketAddr::scope_id() const noexcept {
    return ip_.is_v6() ? static_cast<std::uint32_t>(ip_.to_v6().scope_id()) : 0;
}

std::string SocketAddr::to_string() const {
    if (ip_.is_v4()) {
        return fmt::format("{}:{}", format_ip(ip_), port_);
    }
    auto v6 = ip_.to_v6();
    if (v6.scope_id() != 0) {
        return fmt::format("[{}%{}]:{}", format_v6(v6), v6.scope_id(), port_);
    }
    return fmt::format("[{}]:{}", format_v6(v6), port_);
}

std::size_t SocketAddr::hash() const noexcept {
    std::size_t h = std::hash<Address>{}(ip_);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(ip_.is_v6() ? 6 : 4);
    mix(scope_id());
    mix(port_);
    mix(flowinfo_);
    return h;
}

std::string EndpointParseError::to_string() const {
    switch (kind_) {
        case Kind::MissingProtocol:
            return "missing leading protocol identifier";
        case Kind::UnknownProtocol:
            return "protocol for endpoint is not supported";
        case Kind::Address:
            break;
    }
    return "failed to parse address: " + SocketAddrParseError{}.to_string();
}

std::string EndpointParseError::debug_string() const {
    switch (kind_) {
        case Kind::MissingProtocol:
            return "MissingProtocol";
        case Kind::UnknownProtocol:
            return "UnknownProtocol";
        case Kind::Address:
            break;
    }
    return "Address(" + SocketAddrParseError{}.debug_string() + ")";
}

Result<Endpoint, EndpointParseError> Endpoint::parse(std::string_view text) {
    auto sep = text.find(kSeparator);
    if (sep == std::string_view::npos) {
        return make_unexpected(EndpointParseError::missing_protocol());
    }
    std::string scheme(text.substr(0, sep));
    for (auto& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    Protocol proto;
    if (scheme == "tcp") {
        proto = Protocol::Tcp;
    } else if (scheme == "tls") {
        proto = Protocol::Tls;
    } else if (scheme == "quic") {
        proto = Protocol::Quic;
    } else {
        return make_unexpected(EndpointParseError::unknown_protocol());
    }
    auto addr = SocketAddr::parse(text.substr(sep + kSeparator.size()));
    if (!addr) {
        return make_unexpected(EndpointParseError::address(addr.error()));
    }
    return Endpoint(proto, *addr);
}

std::string Endpoint::to_string() const {
    return fmt::format("{} {}", ravelnet::to_string(proto_), address_.to_string());
}

std::size_t Endpoint::hash() const noexcept {
    return address_.hash() * 31 + static_cast<std::size_t>(proto_);
}

}  // namespace ravelnet
