#pragma once
// Small text helpers shared by the wire formats, the APIs and the command line.
#include <string>
#include <string_view>

namespace ravelnet {

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c) noexcept;

// The quoted "debug form" of a text used in error and log messages: double quotes around it,
// with quote, backslash and control characters escaped (\n, \r, \t, \0, else \u{hex}).
std::string debug_quoted(std::string_view text);

}  // namespace ravelnet
