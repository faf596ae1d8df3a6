#pragma once
// Byte tables written as hex in tests: digits of either case, with spaces (or any other
// separator) allowed between them for readability.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "ravelnet/text.hpp"

namespace ravelnet::testing {

inline std::vector<std::uint8_t> hex_bytes(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        const int v = hex_digit_value(c);
        if (v < 0) {
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    EXPECT_LT(high, 0) << "odd number of hex digits in " << text;
    return out;
}

}  // namespace ravelnet::testing
