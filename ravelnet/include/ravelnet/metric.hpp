#pragma once
// Route metrics: 16 bits, 0xFFFF is infinite (unreachable, a retraction).
#include <compare>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace ravelnet {

class Metric {
  public:
    static constexpr std::uint16_t kInfinite = 0xFFFF;

    constexpr Metric() = default;
    constexpr explicit Metric(std::uint16_t value) : value_(value) {}
    static constexpr Metric infinite() { return Metric(kInfinite); }

    constexpr std::uint16_t value() const noexcept { return value_; }
    constexpr bool is_infinite() const noexcept { return value_ == kInfinite; }

    // Route cost: infinite if either side is infinite, else the sum clamped below infinity.
    constexpr Metric operator+(Metric other) const noexcept {
        if (is_infinite() || other.is_infinite()) {
            return infinite();
        }
        std::uint32_t sum = std::uint32_t{value_} + other.value_;
        return Metric(static_cast<std::uint16_t>(sum > 0xFFFE ? 0xFFFE : sum));
    }
    // Infinite minus anything is infinite; otherwise saturating at 0. Subtracting an infinite
    // metric is a programming error.
    Metric operator-(Metric other) const noexcept;

    // "Infinite" or the decimal value.
    std::string to_string() const;

    friend constexpr bool operator==(Metric, Metric) = default;
    friend constexpr auto operator<=>(Metric, Metric) = default;

  private:
    std::uint16_t value_ = 0;
};

}  // namespace ravelnet

// The formatter pads and aligns like a string, so "{:>8}" works for "Infinite" too.
template <>
struct fmt::formatter<ravelnet::Metric> : fmt::formatter<std::string> {
    auto format(ravelnet::Metric m, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(m.to_string(), ctx);
    }
};
