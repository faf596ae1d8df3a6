#pragma once
// Checked big-endian reading and appending of wire fields. Every read checks the remaining
// length first and yields nothing (consuming nothing) when the input is too short, so that a
// decoder built on it never reads past its input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace ravelnet {

class ByteReader {
  public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
    std::size_t position() const noexcept { return pos_; }
    // The bytes not read yet.
    std::span<const std::uint8_t> rest() const noexcept { return bytes_.subspan(pos_); }

    std::optional<std::uint8_t> u8() noexcept {
        if (remaining() < 1) {
            return std::nullopt;
        }
        return bytes_[pos_++];
    }
    std::optional<std::uint16_t> u16() noexcept {
        if (remaining() < 2) {
            return std::nullopt;
        }
        auto v = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::optional<std::uint32_t> u32() noexcept {
        if (remaining() < 4) {
            return std::nullopt;
        }
        auto v = std::uint32_t{bytes_[pos_]} << 24 | std::uint32_t{bytes_[pos_ + 1]} << 16 |
                 std::uint32_t{bytes_[pos_ + 2]} << 8 | std::uint32_t{bytes_[pos_ + 3]};
        pos_ += 4;
        return v;
    }
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) noexcept {
        if (remaining() < n) {
            return std::nullopt;
        }
        auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    template <std::size_t N>
    std::optional<std::array<std::uint8_t, N>> array() noexcept {
        if (remaining() < N) {
            return std::nullopt;
        }
        std::array<std::uint8_t, N> out;
        std::memcpy(out.data(), bytes_.data() + pos_, N);
        pos_ += N;
        return out;
    }
    bool skip(std::size_t n) noexcept {
        if (remaining() < n) {
            return false;
        }
        pos_ += n;
        return true;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

inline void append_u8(std::vector<std::uint8_t>& out, std::uint8_t v) {
    out.push_back(v);
}
inline void append_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Makes room for n more bytes without giving up geometric growth: reserving the exact size
// for every appended frame would reallocate on each one when frames are batched.
inline void reserve_more(std::vector<std::uint8_t>& out, std::size_t n) {
    std::size_t need = out.size() + n;
    if (need > out.capacity()) {
        out.reserve(need > 2 * out.capacity() ? need : 2 * out.capacity());
    }
}

}  // namespace ravelnet
