/*
 * Pins down, string for string, what the command-line client prints and how it reads a public key
 * typed as text. Most tests walk a table of inputs and expected texts, with SCOPED_TRACE naming
 * the row that failed. Payload handling runs in two steps: Payload::from_bytes settles whether
 * bytes are held as text or as raw bytes, and the JSON writer then emits a string or base64
 * accordingly. The tests share no state, so they can run in any order.
 */
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravelnet/cli/output.hpp"

namespace ravelnet::cli {
namespace {

using ::testing::MatchesRegex;

TEST(FormatBytes, UnitsAndRounding) {
    struct Case {
        std::uint64_t in;
        const char* out;
    };
    // The unit is chosen before rounding, by powers of 1024. So 1048575 stays in KiB, and 1023.999
    // rounds up to "1024.00 KiB" instead of becoming 1.00 MiB. UINT64_MAX likewise is just under
    // 16 EiB and prints as 16.00.
    const Case cases[] = {
        {0, "0.00 B"},
        {1, "1.00 B"},
        {1023, "1023.00 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {1152, "1.12 KiB"},  // 1.125: ties to even
        {1408, "1.38 KiB"},  // 1.375: ties to even
        {1048575, "1024.00 KiB"},
        {1048576, "1.00 MiB"},
        {std::uint64_t{1} << 30, "1.00 GiB"},
        {std::uint64_t{5} << 40, "5.00 TiB"},
        {std::uint64_t{1} << 50, "1.00 PiB"},
        {std::uint64_t{1} << 60, "1.00 EiB"},
        {UINT64_MAX, "16.00 EiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(format_bytes(c.in), c.out);
    }
}

TEST(FormatSeconds, Forms) {
    struct Case {
        std::uint64_t in;
        const char* out;
    };
    // Units start at the largest non-zero one, and the smaller ones are then kept even at zero:
    // 3600 gives "1h 0m 0s". Days are the largest unit, so 5184000 stays 60d.
    const Case cases[] = {
        {0, "0s"},
        {59, "59s"},
        {60, "1m 0s"},
        {61, "1m 1s"},
        {3599, "59m 59s"},
        {3600, "1h 0m 0s"},
        {86399, "23h 59m 59s"},
        {86400, "1d 0h 0m 0s"},
        {90061, "1d 1h 1m 1s"},
        {5184000, "60d 0h 0m 0s"},
        {UINT64_MAX, "213503982334601d 7h 0m 15s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(format_seconds(c.in), c.out);
    }
}

// A literal passed here ends at its first zero byte, which is why the zero-byte case below builds
// its vector directly.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Base64, Encode) {
    EXPECT_EQ(encode_base64(bytes_of("abc")), "YWJj");
    EXPECT_EQ(encode_base64(std::vector<std::uint8_t>{0}), "AA==");
    // The sixteen bits split into 63, 63 and 56 (the last padded with two zero bits), which are
    // '/', '/' and '4' in the standard alphabet; one '=' fills the group.
    EXPECT_EQ(encode_base64(std::vector<std::uint8_t>{0xff, 0xfe}), "//4=");
    EXPECT_EQ(encode_base64({}), "");
}

TEST(Payload, TextOrBytes) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> in;
        bool text;
    };
    // Text means strictly valid UTF-8, and empty input counts as text. The last four rows look
    // like sequences a lax decoder might accept: an overlong form, U+D800, U+110000 and a
    // continuation byte without a lead.
    const Case cases[] = {
        {"ascii", bytes_of("hello"), true},
        {"empty", {}, true},
        {"two-byte", bytes_of("caf\xc3\xa9"), true},
        {"four-byte", bytes_of("\xf0\x9f\x98\x80"), true},
        {"not utf-8", {0xff, 0xfe}, false},
        {"truncated sequence", {'a', 0xc3}, false},
        {"overlong slash", {0xc0, 0xaf}, false},
        {"surrogate", {0xed, 0xa0, 0x80}, false},
        {"past U+10FFFF", {0xf4, 0x90, 0x80, 0x80}, false},
        {"lone continuation", {0x80}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = Payload::from_bytes(c.in);
        EXPECT_EQ(std::holds_alternative<std::string>(p.value), c.text);
    }
}

TEST(CliMessage, CompactJson) {
    CliMessage m{"0011223344556677",
                 "400::1",
                 std::string(64, 'a'),
                 "400::2",
                 std::string(64, 'b'),
                 std::nullopt,
                 Payload::from_bytes({0xff, 0xfe})};
    std::ostringstream out;
    ASSERT_TRUE(m.write(out));
    // The unset topic leaves no key at all, the payload that is not UTF-8 appears as base64, and
    // no newline follows the object.
    EXPECT_EQ(out.str(), "{\"id\":\"0011223344556677\",\"srcIp\":\"400::1\",\"srcPk\":\"" +
                             std::string(64, 'a') + "\",\"dstIp\":\"400::2\",\"dstPk\":\"" +
                             std::string(64, 'b') + "\",\"payload\":\"//4=\"}");

    m.topic = Payload::from_bytes(bytes_of("chat"));
    m.payload = Payload::from_bytes(bytes_of("say \"hi\"\n"));
    const auto j = m.to_json().dump();
    EXPECT_NE(j.find("\"topic\":\"chat\",\"payload\":\"say \\\"hi\\\"\\n\""), std::string::npos)
        << j;

    m.topic.reset();
    m.payload.reset();
    EXPECT_EQ(m.to_json().dump().find("topic"), std::string::npos);
    EXPECT_EQ(m.to_json().dump().find("payload"), std::string::npos);
    // An absent payload serializes to null by itself, so leaving the key out is the work of
    // to_json.
    EXPECT_EQ(serialize_payload(std::nullopt).dump(), "null");
}

TEST(CliMessage, WriteFailureIsReported) {
    std::ostringstream out;
    // The stream is broken before the write, so the result must come from the stream's state.
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(CliMessage{}.write(out));
}

TEST(PublicKeyText, Rules) {
    // Mixed-case digits are accepted; the last pair, "aB", lands in byte 31 as 0xab.
    const std::string hex64 = std::string(62, '0') + "aB";
    auto k = public_key_from_text(hex64);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->as_bytes()[31], 0xab);
    // Longer even-length text: the rest is ignored.
    auto longer = public_key_from_text(hex64 + "ff");
    ASSERT_TRUE(longer);
    EXPECT_EQ(*longer, *k);
    // The length found, so that a pasted half key (`inspect 0123`) says what is wrong.
    for (const auto& [text, found] : std::vector<std::pair<std::string, int>>{
             {hex64.substr(0, 63), 63}, {hex64 + "f", 65}, {"", 0}, {"0123", 4}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(public_key_from_text(text).error().message,
                  fmt::format("public key needs 64 hex digits (32 bytes), found {}", found));
    }
    // With 64 characters the length check passes and the digit check reports the zero-based
    // position.
    EXPECT_EQ(public_key_from_text(std::string(63, '0') + "g").error().message,
              "public key: invalid character 'g' at position 63");
    EXPECT_EQ(
        public_key_from_text(std::string(10, '0') + "\n" + std::string(53, '0')).error().message,
        "public key: invalid character '\\x0a' at position 10");
    // A bad digit past the first 64 still fails.
    EXPECT_EQ(public_key_from_text(hex64 + "zz").error().message,
              "public key: invalid character 'z' at position 64");
}

TEST(Inspect, TextAndJson) {
    const auto key = SecretKey{}.public_key();
    std::ostringstream text;
    ASSERT_TRUE(inspect(key, false, text));
    const auto address = key.address().to_string();
    // Expected text is built from the key itself, so the test holds for whatever key SecretKey{}
    // yields.
    EXPECT_EQ(text.str(), "Public key: " + key.to_string() + "\nAddress: " + address + "\n");
    EXPECT_THAT(address, MatchesRegex("^[45][0-9a-f][0-9a-f]:.*"));

    std::ostringstream json;
    ASSERT_TRUE(inspect(key, true, json));
    EXPECT_EQ(json.str(), "{\n  \"publicKey\": \"" + key.to_string() + "\",\n  \"address\": \"" +
                              address + "\"\n}\n");

    std::ostringstream again;
    ASSERT_TRUE(inspect(key, false, again));
    EXPECT_EQ(again.str(), text.str());
}

}  // namespace
}  // namespace ravelnet::cli
