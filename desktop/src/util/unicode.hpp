#pragma once
// The few Unicode rules the client needs: White_Space and decoding UTF-8 one character at a time.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace ravelnet::desktop::detail {

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;
// The code point at `i` and its length in bytes; a byte that starts no valid sequence gives
// U+FFFD and length 1.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) noexcept;
bool is_valid_utf8(std::string_view s) noexcept;
void append_utf8(std::string& out, char32_t c);

}  // namespace ravelnet::desktop::detail
