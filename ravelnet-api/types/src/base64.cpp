#include "ravelnet/api/base64.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace ravelnet::api::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) {
        v = kInvalid;
    }
    for (std::uint8_t i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return t;
}

constexpr auto kTable = make_table();

unexpected<DecodeError> err(DecodeError::Kind kind, std::size_t offset = 0, std::uint8_t byte = 0) {
    return unexpected<DecodeError>(DecodeError{kind, offset, byte});
}

}  // namespace

std::string DecodeError::to_string() const {
    switch (kind) {
        case Kind::InvalidByte:
            return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
        case Kind::InvalidLength:
            return fmt::format("Invalid input length: {}", offset);
        case Kind::InvalidLastSymbol:
            return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
        case Kind::InvalidPadding:
            break;
    }
    return "Invalid padding";
}

std::string encode(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    RAVELNET_EXPECT(n / 3 < std::numeric_limits<std::size_t>::max() / 4 - 1,
                    "usize overflow when calculating b64 length");
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v =
            (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The checks run in a fixed order so that one input always gives one error: a stray byte at
// the very end of a text of length 4k+1 first (a trailing newline is the usual case), then the
// complete groups before the last one from left to right, then the last group with its padding.
Result<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    const std::size_t rem = n % 4;
    if (rem == 1 && in[n - 1] != kPad && kTable[in[n - 1]] == kInvalid) {
        return err(DecodeError::Kind::InvalidByte, n - 1, in[n - 1]);
    }
    // The last group is decoded apart, even when complete, since it may hold padding.
    std::size_t body = n - rem;
    body = body >= 4 && rem == 0 ? body - 4 : body;

    std::vector<std::uint8_t> out;
    out.reserve((n + 3) / 4 * 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::uint8_t m = kTable[in[i + j]];
            if (m == kInvalid) {
                return err(DecodeError::Kind::InvalidByte, i + j, in[i + j]);
            }
            v = (v << 6) | m;
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }

    std::array<std::uint8_t, 4> morsels{};
    std::size_t count = 0, padding = 0, first_pad = 0;
    std::uint8_t last_symbol = 0;
    for (std::size_t k = 0; body + k < n; ++k) {
        const std::uint8_t b = in[body + k];
        if (b == kPad) {
            // Padding may only follow two or three symbols of the group.
            if (k < 2) {
                return err(DecodeError::Kind::InvalidByte, body + k, b);
            }
            if (padding == 0) {
                first_pad = k;
            }
            ++padding;
            continue;
        }
        if (padding > 0) {
            return err(DecodeError::Kind::InvalidByte, body + first_pad, kPad);
        }
        last_symbol = b;
        const std::uint8_t m = kTable[b];
        if (m == kInvalid) {
            return err(DecodeError::Kind::InvalidByte, body + k, b);
        }
        morsels[count++] = m;
    }
    if (n > 0 && count < 2) {
        return err(DecodeError::Kind::InvalidLength, body + count);
    }
    if ((padding + count) % 4 != 0) {
        return err(DecodeError::Kind::InvalidPadding);
    }
    const std::size_t tail_bytes = count * 6 / 8;
    const std::uint32_t v = (std::uint32_t(morsels[0]) << 26) | (std::uint32_t(morsels[1]) << 20) |
                            (std::uint32_t(morsels[2]) << 14) | (std::uint32_t(morsels[3]) << 8);
    // Bits the final symbol carries beyond the last whole byte must be zero: otherwise two
    // texts would decode to the same bytes.
    const std::uint32_t unused = ~std::uint32_t{0} >> (tail_bytes * 8);
    if (tail_bytes < 4 && (v & unused) != 0) {
        return err(DecodeError::Kind::InvalidLastSymbol, body + count - 1, last_symbol);
    }
    for (std::size_t k = 0; k < tail_bytes; ++k) {
        out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * k)));
    }
    return out;
}

}  // namespace ravelnet::api::base64
