#pragma once
// Router identifiers: public key, a zone (always 0) and six random bytes drawn at start.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "ravelnet/crypto/keys.hpp"

namespace ravelnet {

class RouterId {
  public:
    static constexpr std::size_t kSize = 40;
    using Bytes = std::array<std::uint8_t, kSize>;

    RouterId() = default;
    // Public key, zone 0, six random bytes.
    explicit RouterId(const PublicKey& key);
    explicit RouterId(const Bytes& bytes) : bytes_(bytes) {}

    const Bytes& as_bytes() const noexcept { return bytes_; }
    PublicKey public_key() const noexcept;
    std::uint16_t zone() const noexcept {
        return static_cast<std::uint16_t>(bytes_[32] << 8 | bytes_[33]);
    }

    // "<64 hex>-<4 hex zone>-<12 hex>".
    std::string to_string() const;

    friend bool operator==(const RouterId&, const RouterId&) = default;
    friend auto operator<=>(const RouterId&, const RouterId&) = default;

    std::size_t hash() const noexcept {
        std::size_t h;
        // The key bytes are uniformly distributed already; the random tail separates restarts.
        std::memcpy(&h, bytes_.data(), sizeof h);
        std::size_t t;
        std::memcpy(&t, bytes_.data() + 32, sizeof t);
        return h ^ (t * 0x9E3779B97F4A7C15ull);
    }

  private:
    Bytes bytes_{};
};

}  // namespace ravelnet

template <>
struct std::hash<ravelnet::RouterId> {
    std::size_t operator()(const ravelnet::RouterId& r) const noexcept { return r.hash(); }
};

template <>
struct fmt::formatter<ravelnet::RouterId> : fmt::formatter<std::string> {
    auto format(const ravelnet::RouterId& r, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(r.to_string(), ctx);
    }
};
