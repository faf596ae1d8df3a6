#include <gtest/gtest.h>

#include <string>

#include "ravelnet/text.hpp"

namespace ravelnet {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", R"("")"},
        {"/etc/ravelnet.toml", R"("/etc/ravelnet.toml")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\dir)", R"("C:\\dir")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(debug_quoted(c.in), c.out);
    }
}

TEST(HexDigitValue, AcceptsBothCasesOnly) {
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) {
        EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
    }
}

}  // namespace
}  // namespace ravelnet
