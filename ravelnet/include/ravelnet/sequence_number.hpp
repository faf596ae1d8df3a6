#pragma once
// 16-bit sequence numbers compared circularly (RFC 8966 section 3.2.1).
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace ravelnet {

class SeqNo {
  public:
    constexpr SeqNo() = default;
    constexpr explicit SeqNo(std::uint16_t value) : value_(value) {}

    constexpr std::uint16_t value() const noexcept { return value_; }

    // a is newer than b when (a - b) mod 2^16 lies in 1..32767; at exactly 32768 neither is.
    constexpr bool is_newer_than(SeqNo other) const noexcept {
        auto d = static_cast<std::uint16_t>(value_ - other.value_);
        return d >= 1 && d <= 32767;
    }
    constexpr SeqNo operator+(std::uint16_t n) const noexcept {
        return SeqNo(static_cast<std::uint16_t>(value_ + n));
    }
    constexpr SeqNo& operator+=(std::uint16_t n) noexcept {
        value_ = static_cast<std::uint16_t>(value_ + n);
        return *this;
    }

    std::string to_string() const { return std::to_string(value_); }

    friend constexpr bool operator==(SeqNo, SeqNo) = default;

  private:
    std::uint16_t value_ = 0;
};

}  // namespace ravelnet

template <>
struct fmt::formatter<ravelnet::SeqNo> : fmt::formatter<std::uint16_t> {
    auto format(ravelnet::SeqNo s, fmt::format_context& ctx) const {
        return fmt::formatter<std::uint16_t>::format(s.value(), ctx);
    }
};
