#include "ravelnet/api/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

namespace ravelnet::api::base64 {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Base64, EncodesWithStandardAlphabetAndPadding) {
    struct Case {
        std::string_view in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string_view("\xfb\xff\xbf", 3), "+/+/"},
        {std::string_view("\0\0", 2), "AAA="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(encode(c.in), c.out);
        auto d = decode(c.out);
        ASSERT_TRUE(d.has_value()) << d.error().to_string();
        EXPECT_EQ(*d, bytes(c.in));
    }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::mt19937 rng(7);
    for (std::size_t len = 0; len < 100; ++len) {
        std::vector<std::uint8_t> in(len);
        for (auto& b : in) {
            b = static_cast<std::uint8_t>(rng());
        }
        auto text = encode(in);
        ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
        auto out = decode(text);
        ASSERT_TRUE(out.has_value()) << text << ": " << out.error().to_string();
        EXPECT_EQ(*out, in);
    }
}

// Each malformed text gives exactly one error; the texts are what clients see.
TEST(Base64, StrictDecodingErrors) {
    struct Case {
        std::string_view in;
        const char* error;
    } cases[] = {
        // padding left out, surplus or misplaced
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zm9vYg", "Invalid padding"},
        {"Zg===", "Invalid symbol 61, offset 2."},
        {"Zm8==", "Invalid symbol 61, offset 3."},
        {"Zm9v=", "Invalid symbol 61, offset 4."},
        {"Zm9v====", "Invalid symbol 61, offset 4."},
        {"====", "Invalid symbol 61, offset 0."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"Z=g=", "Invalid symbol 61, offset 1."},
        {"Zm=v", "Invalid symbol 61, offset 2."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        // a final group of one symbol
        {"Z", "Invalid input length: 1"},
        {"Zm9vY", "Invalid input length: 5"},
        // unused bits of the last symbol
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm9vZh==", "Invalid last symbol 104, offset 5."},
        // outside the alphabet: URL-safe symbols, white space, non-ASCII
        {"Zm-v", "Invalid symbol 45, offset 2."},
        {"Zm_v", "Invalid symbol 95, offset 2."},
        {"Zm 9v", "Invalid symbol 32, offset 2."},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"-m9v\n", "Invalid symbol 10, offset 4."},  // the stray last byte is found first
        {"Zm9v\r\nZm9v", "Invalid symbol 13, offset 4."},
        {"Zm9\xc3", "Invalid symbol 195, offset 3."},
        {" Zm9v", "Invalid symbol 32, offset 0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        // From an exact-size heap copy, so that a read past the end is caught.
        auto copy = std::make_unique<char[]>(c.in.size());
        std::copy(c.in.begin(), c.in.end(), copy.get());
        auto d = decode(std::string_view(copy.get(), c.in.size()));
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().to_string(), c.error);
    }
}

TEST(Base64, ErrorCarriesKindOffsetAndByte) {
    auto d = decode("Zh==");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), (DecodeError{DecodeError::Kind::InvalidLastSymbol, 1, 'h'}));
}

}  // namespace
}  // namespace ravelnet::api::base64
