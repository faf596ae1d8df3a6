
/*
 * Builds a router id from a public key, reads the key back, prints ids, and subtracts and prints
 * metrics. The key bytes come first, then two zero bytes, then a random tail, so two ids built
 * from one key normally differ while public_key() returns the same key for both.
 */
#include <algorithm>
#include <random>

#include "ravelnet/metric.hpp"
#include "ravelnet/router_id.hpp"

namespace ravelnet {

RouterId::RouterId(const PublicKey& key) {
    std::copy(key.as_bytes().begin(), key.as_bytes().end(), bytes_.begin());
    bytes_[32] = 0;
    bytes_[33] = 0;
    // One generator per thread, seeded on first use, so no lock is needed.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t r = rng();
    for (std::size_t i = 34; i < kSize; ++i) {
        bytes_[i] = static_cast<std::uint8_t>(r);
        r >>= 8;
    }
}

PublicKey RouterId::public_key() const noexcept {
    PublicKey::Bytes b;
    std::copy_n(bytes_.begin(), b.size(), b.begin());
    return PublicKey(b);
}

std::string RouterId::to_string() const {
    std::string out;
    // 64 + 4 + 12 hex digits and two dashes make 82.
    out.reserve(82);
    auto hex = [this, &out](std::size_t from, std::size_t to) {
        static constexpr char kDigits[] = "0123456789abcdef";
        for (std::size_t i = from; i < to; ++i) {
            out.push_back(kDigits[bytes_[i] >> 4]);
            out.push_back(kDigits[bytes_[i] & 0xF]);
        }
    };
    hex(0, 32);
    out.push_back('-');
    hex(32, 34);
    out.push_back('-');
    hex(34, 40);
    return out;
}

Metric Metric::operator-(Metric other) const noexcept {
    RAVELNET_EXPECT(!other.is_infinite(), "Can't subtract an infinite metric");
    if (is_infinite()) {
        return infinite();
    }
    // Clamps at zero: 5 - 8 gives 0, where a bare cast would wrap to 65533.
    return Metric(value_ > other.value_ ? static_cast<std::uint16_t>(value_ - other.value_) : 0);
}

std::string Metric::to_string() const {
    return is_infinite() ? std::string("Infinite") : std::to_string(value_);
}

}  // namespace ravelnet
