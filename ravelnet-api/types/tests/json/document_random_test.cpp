// Seeded random documents: the spans the document records must cut out exactly the text of
// each value, whatever white space surrounds it, and a mutated text must parse exactly when
// it is JSON.
#include <gtest/gtest.h>

#include <random>

#include "ravelnet/api/json.hpp"

namespace ravelnet::api {
namespace {

// The draws from rng_ decide the text, so a seed fixes the document within one build. The operands
// of + may draw in any order, so another compiler can get a different text from the same seed.
class Writer {
  public:
    explicit Writer(std::uint32_t seed) : rng_(seed) {}

    std::string value(int depth) {
        // Beyond depth 3 the draw stops at the five scalar cases, which ends the recursion:
        // containers open at depths 0 to 3, and what they hold at depth 4 is scalar.
        switch (pick(depth > 3 ? 5 : 7)) {
            case 0:
                return "null";
            case 1:
                return pick(2) ? "true" : "false";
            case 2:
                // A 32-bit draw less 2^31 runs from -2147483648 to 2147483647, so both signs come
                // up.
                return std::to_string(static_cast<std::int64_t>(rng_()) - (1LL << 31));
            case 3:
                return pick(2) ? "1.5e3" : "-0.25";
            case 4:
                return string();
            case 5: {
                std::string s = "[" + ws();
                for (int i = 0, n = pick(4); i < n; ++i) {
                    s += (i ? "," + ws() : "") + value(depth + 1) + ws();
                }
                return s + "]";
            }
            default: {
                std::string s = "{" + ws();
                for (int i = 0, n = pick(4); i < n; ++i) {
                    // Nothing keeps keys apart. string() gives an empty key for about one draw in
                    // four, so repeated keys occur and both parsers must treat them alike.
                    s += (i ? "," + ws() : "") + string() + ws() + ":" + ws() + value(depth + 1) +
                         ws();
                }
                return s + "}";
            }
        }
    }

    std::string ws() {
        static const char* kWs[] = {"", "", " ", "\n", "\t ", "\r\n  "};
        return kWs[pick(6)];
    }

    std::string string() {
        // Quotes, escapes and brackets inside strings would mislead a scanner that looks for the
        // end of a value without tracking strings.
        static const char* kParts[] = {"a",        "\\\"", "\\\\", "\\u00e9", "x y", "\\n",
                                       "\xc3\xa9", "]",    "}",    ",",       ":"};
        std::string s = "\"";
        for (int i = 0, n = pick(4); i < n; ++i) {
            s += kParts[pick(11)];
        }
        return s + "\"";
    }

    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  private:
    std::mt19937 rng_;
};

// Members are visited by index, not looked up by key, so the earlier values of a repeated key are
// checked too.
void check_spans(const JsonValue& v) {
    auto again = nlohmann::ordered_json::parse(v.raw());
    EXPECT_EQ(again, v.to_json()) << v.raw();
    if (v.is_array()) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            check_spans(v.element(i));
        }
    } else if (v.is_object()) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            check_spans(v.member(i));
        }
    }
}

TEST(JsonDocumentRandom, SpansCutOutEachValue) {
    for (std::uint32_t seed = 0; seed < 300; ++seed) {
        Writer w(seed);
        const std::string text = w.ws() + w.value(0) + w.ws();
        SCOPED_TRACE(text);
        auto doc = JsonDocument::parse(text);
        ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
        EXPECT_EQ(doc->root().to_json(), nlohmann::ordered_json::parse(text));
        check_spans(doc->root());
    }
}

TEST(JsonDocumentRandom, MutatedTextsParseExactlyWhenTheyAreJson) {
    std::mt19937 rng(99);
    // Holds JSON's own punctuation and the letters of its literals, to stay close to valid text,
    // plus a control character and a byte that UTF-8 does not use. The sizeof - 1 below keeps out
    // the closing NUL.
    const char kBytes[] = "{}[],:\" \\0123456789-+.eEtrufalsn\x01\xff";
    for (std::uint32_t seed = 0; seed < 2000; ++seed) {
        Writer w(seed);
        std::string text = w.value(0);
        // Makes one to three edits. The empty check must come first, as at is drawn modulo the
        // text's size.
        for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n && !text.empty(); ++k) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 3) {
                case 0:
                    text.erase(at, 1);
                    break;
                case 1:
                    text.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]);
                    break;
                default:
                    text[at] = kBytes[rng() % (sizeof kBytes - 1)];
            }
        }
        SCOPED_TRACE(text);
        auto doc = JsonDocument::parse(text);
        // An edit can leave valid JSON, such as one digit put in place of another, so nlohmann's
        // accept gives the expected verdict.
        EXPECT_EQ(doc.has_value(), nlohmann::json::accept(text));
        if (doc) {
            check_spans(doc->root());
        } else {
            EXPECT_FALSE(doc.error().is_data());
            EXPECT_GE(doc.error().line(), 1u);
        }
    }
}

}  // namespace
}  // namespace ravelnet::api
