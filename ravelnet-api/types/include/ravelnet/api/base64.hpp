#pragma once
// The one base64 form of both management APIs: RFC 4648 standard alphabet, always padded on
// output, strictly canonical on input (so that one byte string has exactly one text).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ravelnet/result.hpp"

namespace ravelnet::api::base64 {

struct DecodeError {
    enum class Kind {
        // A symbol outside the alphabet, or "=" before the final group.
        InvalidByte,
        // A final group of a single symbol; `offset` holds the number of symbols.
        InvalidLength,
        // The final symbol has unused low bits set.
        InvalidLastSymbol,
        // Padding missing, surplus or misplaced.
        InvalidPadding,
    };

    Kind kind = Kind::InvalidPadding;
    std::size_t offset = 0;
    std::uint8_t byte = 0;

    std::string to_string() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace ravelnet::api::base64
