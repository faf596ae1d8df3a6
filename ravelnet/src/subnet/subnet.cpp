#include "ravelnet/subnet.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

namespace ravelnet {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

template <std::size_t N>
std::array<unsigned char, N> masked(std::array<unsigned char, N> bytes, unsigned prefix,
                                    bool set_host) {
    for (std::size_t i = 0; i < N; ++i) {
        unsigned bit0 = static_cast<unsigned>(i) * 8;
        unsigned char mask;  // network bits of this byte
        if (prefix >= bit0 + 8) {
            mask = 0xFF;
        } else if (prefix <= bit0) {
            mask = 0x00;
        } else {
            mask = static_cast<unsigned char>(0xFF << (8 - (prefix - bit0)));
        }
        bytes[i] = set_host ? static_cast<unsigned char>(bytes[i] | ~mask)
                            : static_cast<unsigned char>(bytes[i] & mask);
    }
    return bytes;
}

Subnet::Address make(const std::array<std::uint8_t, 16>& bytes, bool v6) {
    if (v6) {
        return address_v6(bytes);
    }
    return address_v4(address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]});
}

// Whether a and b agree on their first `prefix` bits; a byte compare without building the
// network addresses, since the data path asks this for every packet.
template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                 unsigned prefix) {
    const std::size_t bits = std::min<std::size_t>(prefix, N * 8);
    const std::size_t full = bits / 8;
    if (std::memcmp(a.data(), b.data(), full) != 0) {
        return false;
    }
    const std::size_t rest = bits % 8;
    if (rest == 0 || full >= N) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return ((a[full] ^ b[full]) & mask) == 0;
}

}  // namespace

Subnet::Subnet(const Address& address, std::uint8_t prefix_len)
    : prefix_len_(prefix_len), v6_(address.is_v6()) {
    if (v6_) {
        bytes_ = address.to_v6().to_bytes();
    } else {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), bytes_.begin());
    }
}

Subnet::Address Subnet::address() const {
    return make(bytes_, v6_);
}

Subnet::Bytes Subnet::network_bytes() const noexcept {
    // Host bits of an IPv4 subnet reach into the unused tail, which stays zero.
    return masked(bytes_, prefix_len_, false);
}

Result<Subnet, Error> Subnet::create(const Address& address, std::uint8_t prefix_len) {
    if (prefix_len > (address.is_v6() ? 128 : 32)) {
        return fail(std::string(kPrefixLenError));
    }
    return Subnet(address, prefix_len);
}

Result<Subnet, Error> Subnet::parse(std::string_view text) {
    boost::system::error_code ec;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        auto addr = boost::asio::ip::make_address(std::string(text.substr(0, slash)), ec);
        auto len_text = text.substr(slash + 1);
        bool digits = !len_text.empty() && len_text.size() <= 3 &&
                      std::all_of(len_text.begin(), len_text.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
        if (!ec && digits) {
            unsigned len = std::stoul(std::string(len_text));
            if (len <= (addr.is_v6() ? 128u : 32u)) {
                return Subnet(addr, static_cast<std::uint8_t>(len));
            }
        }
    }
    auto addr = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) {
        return fail("invalid IP address syntax");
    }
    return Subnet(addr, addr.is_v6() ? 128 : 32);
}

Subnet::Address Subnet::network() const {
    return make(network_bytes(), v6_);
}

Subnet::Address Subnet::broadcast() const {
    if (v6_) {
        return make(masked(bytes_, prefix_len_, true), true);
    }
    std::array<unsigned char, 4> v4{bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
    return address_v4(masked(v4, prefix_len_, true));
}

bool Subnet::contains_ip(const Address& ip) const {
    if (ip.is_v6() != v6_) {
        return false;
    }
    if (ip.is_v6()) {
        return same_prefix(ip.to_v6().to_bytes(), bytes_, prefix_len_);
    }
    const auto v4 = ip.to_v4().to_bytes();
    return same_prefix(v4, std::array<unsigned char, 4>{bytes_[0], bytes_[1], bytes_[2], bytes_[3]},
                       prefix_len_);
}

bool Subnet::contains_subnet(const Subnet& other) const {
    if (other.is_v6() != is_v6()) {
        return false;
    }
    return other.prefix_len_ >= prefix_len_ && contains_ip(other.network());
}

std::string Subnet::to_string() const {
    // The network, not the address as given: 400:1234::1/64 is shown as 400:1234::/64.
    return network().to_string() + "/" + std::to_string(prefix_len_);
}

bool operator==(const Subnet& a, const Subnet& b) noexcept {
    return a.v6_ == b.v6_ && a.prefix_len_ == b.prefix_len_ &&
           same_prefix(a.bytes_, b.bytes_, a.prefix_len_);
}

std::size_t Subnet::hash() const noexcept {
    std::size_t h = prefix_len_ * 0x9E3779B97F4A7C15ull;
    auto mix = [&h](auto bytes) {
        for (auto b : bytes) {
            h = (h ^ b) * 0x100000001B3ull;
        }
    };
    const auto net = network_bytes();
    if (v6_) {
        mix(net);
    } else {
        mix(std::array<unsigned char, 4>{net[0], net[1], net[2], net[3]});
    }
    return h;
}

bool operator<(const Subnet& a, const Subnet& b) noexcept {
    return std::make_tuple(a.is_v6(), a.network(), a.prefix_len()) <
           std::make_tuple(b.is_v6(), b.network(), b.prefix_len());
}

}  // namespace ravelnet
