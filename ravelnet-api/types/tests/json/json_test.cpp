/*
 * Checks how JSON text and DOM values become typed records, and pins the exact wording, path and
 * position of the errors. Two sample records, one nested in the other, specialise JsonRead. Their
 * read functions give read_record a table of fields, and it calls back with a field's index and
 * value for read_into to store. The tests then run from the accepted forms through shape errors
 * and syntax errors to the document, the variant helpers and the writer. Most are tables of a text
 * and its expected result, so a change in wording or in column counting shows up as a plain string
 * mismatch.
 */
#include "ravelnet/api/json.hpp"

#include <gtest/gtest.h>

namespace ravelnet::api {
namespace {

// A record with a nested record, an optional field and a defaulted field, read by the same
// rules as the wire records.
struct Inner {
    std::string name;
    std::uint16_t port = 0;
};

// The four members cover the cases that read_record tells apart: a nested record, a list, a field
// that may hold no value and a field with a default.
struct Outer {
    Inner inner;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> maybe;
    bool flag = false;
};

}  // namespace

// The anonymous namespace is closed above because a specialisation of JsonRead has to be declared
// in a namespace that encloses the template. Inner's reader comes before Outer's, which reads an
// Inner.
template <>
struct JsonRead<Inner> {
    static Result<Inner, JsonError> read(const JsonValue& v) {
        // The position in this table is the index the callback gets, and also the slot in the
        // array form: ["a",7] puts "a" in name and 7 in port. Reordering the entries changes both,
        // so the callback has to change with them.
        static constexpr FieldSpec fields[] = {{"name"}, {"port"}};
        Inner out;
        auto r = read_record(v, "Inner", fields, [&](std::size_t i, const JsonValue& f) {
            return i == 0 ? read_into(out.name, f) : read_into(out.port, f);
        });
        if (!r) {
            // The failure moves into a new result because this function returns a Result<Inner,
            // JsonError>, while r carries no record.
            return unexpected<JsonError>(std::move(r.error()));
        }
        return out;
    }
};

template <>
struct JsonRead<Outer> {
    static Result<Outer, JsonError> read(const JsonValue& v) {
        // A field with no Presence is required. OptionalInObject lets maybe be left out of an
        // object but still asks for its slot in an array, so [["a",1],[]] fails with length 2
        // while [["a",1],[],7] is read. Default lets flag be absent from both forms, in which case
        // the false set by Outer stays.
        static constexpr FieldSpec fields[] = {{"inner"},
                                               {"bytes"},
                                               {"maybe", Presence::OptionalInObject},
                                               {"flag", Presence::Default}};
        Outer out;
        auto r = read_record(v, "Outer", fields,
                             [&](std::size_t i, const JsonValue& f) -> Result<void, JsonError> {
                                 switch (i) {
                                     case 0:
                                         return read_into(out.inner, f);
                                     case 1:
                                         return read_into(out.bytes, f);
                                     case 2:
                                         return read_into(out.maybe, f);
                                     // Index 3, flag, lands here. A fifth field would need its own
                                     // case, or its value would be read into flag.
                                     default:
                                         return read_into(out.flag, f);
                                 }
                             });
        if (!r) {
            return unexpected<JsonError>(std::move(r.error()));
        }
        return out;
    }
};

namespace {

// Success gives the marker "<ok>", so a table can list accepted texts next to rejected ones and
// compare both with one EXPECT_EQ.
template <class T>
std::string error_of(std::string_view text) {
    auto r = from_json_text<T>(text);
    if (r) {
        return "<ok>";
    }
    return r.error().to_string_with_path();
}

TEST(Json, ReadsObjectAndArrayForms) {
    // The same record in four spellings: keys in declaration order, keys shuffled with Inner as an
    // array and an unknown key to skip, arrays throughout, and an object with white space and a
    // line break between its tokens.
    const char* texts[] = {
        R"({"inner":{"name":"a","port":7},"bytes":[1,2],"maybe":9,"flag":true})",
        R"({"flag":true,"maybe":9,"bytes":[1,2],"inner":["a",7],"extra":{"x":[1]}})",
        R"([["a",7],[1,2],9,true])",
        // One text over two lines (the parentheses say so to clang).
        (" {\n \"inner\" : { \"port\" : 7 , \"name\" : \"a\" } ,\n \"bytes\":[1, 2],\"maybe\":9,"
         "\"flag\":true } "),
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        auto r = from_json_text<Outer>(t);
        ASSERT_TRUE(r.has_value()) << r.error().to_string_with_path();
        EXPECT_EQ(r->inner.name, "a");
        EXPECT_EQ(r->inner.port, 7);
        EXPECT_EQ(r->bytes, (std::vector<std::uint8_t>{1, 2}));
        EXPECT_EQ(r->maybe, 9u);
        EXPECT_TRUE(r->flag);
    }
    // An optional field may be left out of the object; a defaulted one of either form.
    auto r = from_json_text<Outer>(R"({"inner":["b",1],"bytes":[]})");
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->maybe.has_value());
    EXPECT_FALSE(r->flag);
    // The null fills the slot of maybe and reads as no value. The slot of flag is left out, which
    // its default allows.
    r = from_json_text<Outer>(R"([["b",1],[],null])");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(r->maybe.has_value());
}

TEST(Json, ShapeErrorsNameTheFieldAndPosition) {
    struct Case {
        const char* text;
        // A number of the right kind but out of range, such as 70000 for a u16, is an invalid
        // value. A number of another kind is an invalid type, and 1e2 belongs there: its exponent
        // makes it floating point, and the message shows the value as 100.0, not the source text.
        const char* error;
    } cases[] = {
        // missing fields: after the closing brace, in declaration order
        {R"({"bytes":[]})", "missing field `inner` at line 1 column 12"},
        {R"({"inner":{"name":"x"},"bytes":[]})", "inner: missing field `port` at line 1 column 21"},
        {"{\n\"inner\":{}}", "inner: missing field `name` at line 2 column 10"},
        // duplicates: after the repeated key, even when the values agree
        {R"({"bytes":[],"bytes":[]})", "duplicate field `bytes` at line 1 column 19"},
        {"{\"bytes\":[],\"bytes\"\n  :[]}", "duplicate field `bytes` at line 2 column 2"},
        {R"({"inner":{"name":"a","name":"a","port":1},"bytes":[]})",
         "inner: duplicate field `name` at line 1 column 27"},
        // unknown keys are never read, so repeating one is no error
        {R"({"x":1,"x":2,"inner":["a",1],"bytes":[]})", "<ok>"},
        // invalid types: scalars after the value, containers at their bracket
        {R"({"inner":{"name":5,"port":1},"bytes":[]})",
         "inner.name: invalid type: integer `5`, expected a string at line 1 column 18"},
        {R"({"inner":{"name":[],"port":1},"bytes":[]})",
         "inner.name: invalid type: sequence, expected a string at line 1 column 17"},
        {R"({"inner":{"name":{},"port":1},"bytes":[]})",
         "inner.name: invalid type: map, expected a string at line 1 column 17"},
        {R"({"inner":{"name":null,"port":1},"bytes":[]})",
         "inner.name: invalid type: null, expected a string at line 1 column 21"},
        {R"({"inner":{"name":true,"port":1},"bytes":[]})",
         "inner.name: invalid type: boolean `true`, expected a string at line 1 column 21"},
        {R"({"inner":{"name":"a","port":"7"},"bytes":[]})",
         "inner.port: invalid type: string \"7\", expected u16 at line 1 column 31"},
        {R"({"inner":{"name":"a","port":1.5},"bytes":[]})",
         "inner.port: invalid type: floating point `1.5`, expected u16 at line 1 column 31"},
        {R"({"inner":{"name":"a","port":1e2},"bytes":[]})",
         "inner.port: invalid type: floating point `100.0`, expected u16 at line 1 column 31"},
        {R"({"inner":{"name":"a","port":70000},"bytes":[]})",
         "inner.port: invalid value: integer `70000`, expected u16 at line 1 column 33"},
        {R"({"inner":{"name":"a","port":-1},"bytes":[]})",
         "inner.port: invalid value: integer `-1`, expected u16 at line 1 column 30"},
        {R"({"inner":["a",1],"bytes":[1,256]})",
         "bytes.1: invalid value: integer `256`, expected u8 at line 1 column 31"},
        {R"({"inner":["a",1],"bytes":"AQI="})",
         "bytes: invalid type: string \"AQI=\", expected a sequence at line 1 column 31"},
        {R"({"inner":"x","bytes":[]})",
         "inner: invalid type: string \"x\", expected struct Inner at line 1 column 12"},
        {"5", "invalid type: integer `5`, expected struct Outer at line 1 column 1"},
        {R"("a\"b")", "invalid type: string \"a\\\"b\", expected struct Outer at line 1 column 6"},
        // array form: too short, nested, too long
        {R"([["a",1]])",
         "invalid length 1, expected struct Outer with 4 elements at line 1 column 9"},
        {R"([])", "invalid length 0, expected struct Outer with 4 elements at line 1 column 2"},
        {R"([["a",1],[],7])", "<ok>"},
        {R"([["a",1],[]])",
         "invalid length 2, expected struct Outer with 4 elements at line 1 column 12"},
        {R"({"inner":["a"],"bytes":[]})",
         "inner: invalid length 1, expected struct Inner with 2 elements at line 1 column 14"},
        {R"([["a",1],[1,"x"],null])",
         "1.1: invalid type: string \"x\", expected u8 at line 1 column 15"},
        {R"({"inner":["a",1,2],"bytes":[]})", "inner: trailing characters at line 1 column 17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of<Outer>(c.text), c.error);
    }
}

TEST(Json, AliasesNameTheSameField) {
    // The third entry is a second accepted spelling. Errors use the first name whichever spelling
    // the text had, and both spellings count as one field: in the duplicate case below the second
    // key ends at byte 32, where the error is placed. Matching is case-sensitive, so SocketPath is
    // an unknown key and the field counts as missing.
    static constexpr FieldSpec fields[] = {{"socketPath", Presence::Required, "socket_path"}};
    auto read = [](std::string_view text) -> std::string {
        // d is used without a check, so the texts given to this lambda must be valid JSON. Only
        // the record's shape may be wrong.
        auto d = JsonDocument::parse(text);
        std::string path;
        auto r = read_record(d->root(), "Params", fields,
                             [&](std::size_t, const JsonValue& f) { return read_into(path, f); });
        return r ? path : r.error().to_string();
    };
    EXPECT_EQ(read(R"({"socketPath":"/a"})"), "/a");
    EXPECT_EQ(read(R"({"socket_path":"/b"})"), "/b");
    EXPECT_EQ(read(R"({"socket_path":"/b","socketPath":"/a"})"),
              "duplicate field `socketPath` at line 1 column 32");
    EXPECT_EQ(read(R"({"SocketPath":"/a"})"), "missing field `socketPath` at line 1 column 19");
}

TEST(Json, ErrorCarriesCategoryPathAndBareMessage) {
    auto r = from_json_text<Outer>(R"({"inner":{"name":"a","port":"7"},"bytes":[]})");
    ASSERT_FALSE(r.has_value());
    const JsonError& e = r.error();
    EXPECT_TRUE(e.is_data());
    // message() leaves out both path and position, which callers get from path_string(), line()
    // and column().
    EXPECT_EQ(e.message(), "invalid type: string \"7\", expected u16");
    EXPECT_EQ(e.path_string(), "inner.port");
    EXPECT_EQ(e.line(), 1u);
    EXPECT_EQ(e.column(), 31u);

    auto root = from_json_text<Outer>("{}");
    ASSERT_FALSE(root.has_value());
    // The path of the root is ".", yet to_string_with_path() puts no prefix before the message in
    // that case.
    EXPECT_EQ(root.error().path_string(), ".");
    // bytes is missing from {} too, but the first missing field in table order is the one
    // reported.
    EXPECT_EQ(root.error().to_string_with_path(), "missing field `inner` at line 1 column 2");
}

TEST(Json, SyntaxErrorsAreNotDataErrors) {
    // Text that stops too early is Eof and a wrong byte is Syntax. Eof wording follows what was
    // due next: "[1" was inside a list, while "[1," had to go on with a value. For a wrong byte
    // the column is mostly that byte's own, so "[1 2]" gives 4, the place of the 2. A number too
    // large for a double is caught while parsing, so it is Syntax as well.
    struct Case {
        const char* text;
        const char* error;
        JsonError::Category category;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0", JsonError::Category::Eof},
        {"   ", "EOF while parsing a value at line 1 column 3", JsonError::Category::Eof},
        {"{", "EOF while parsing an object at line 1 column 1", JsonError::Category::Eof},
        {R"({"a")", "EOF while parsing an object at line 1 column 4", JsonError::Category::Eof},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6", JsonError::Category::Eof},
        {"[", "EOF while parsing a list at line 1 column 1", JsonError::Category::Eof},
        {"[1", "EOF while parsing a list at line 1 column 2", JsonError::Category::Eof},
        {"[1,", "EOF while parsing a value at line 1 column 3", JsonError::Category::Eof},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5", JsonError::Category::Eof},
        {R"(["ab)", "EOF while parsing a string at line 1 column 4", JsonError::Category::Eof},
        {"{} x", "trailing characters at line 1 column 4", JsonError::Category::Syntax},
        {"{}{}", "trailing characters at line 1 column 3", JsonError::Category::Syntax},
        {"{1:2}", "key must be a string at line 1 column 2", JsonError::Category::Syntax},
        {R"({"a" 1})", "expected `:` at line 1 column 6", JsonError::Category::Syntax},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", JsonError::Category::Syntax},
        {"[1 2]", "expected `,` or `]` at line 1 column 4", JsonError::Category::Syntax},
        {"[tru]", "expected ident at line 1 column 5", JsonError::Category::Syntax},
        {"{\n  \"a\": x}", "expected value at line 2 column 8", JsonError::Category::Syntax},
        {"[01]", "invalid number at line 1 column 3", JsonError::Category::Syntax},
        {"[-]", "invalid number at line 1 column 3", JsonError::Category::Syntax},
        {"[1,]", "trailing comma at line 1 column 4", JsonError::Category::Syntax},
        {R"({"a":1,})", "trailing comma at line 1 column 8", JsonError::Category::Syntax},
        {R"({"a":})", "expected value at line 1 column 6", JsonError::Category::Syntax},
        {"[[],]", "trailing comma at line 1 column 5", JsonError::Category::Syntax},
        {"[,1]", "expected value at line 1 column 2", JsonError::Category::Syntax},
        {"[1e999]", "number out of range at line 1 column 6", JsonError::Category::Syntax},
        {"[\"\\q\"]", "invalid escape at line 1 column 4", JsonError::Category::Syntax},
        {"[\"a\x01\"]",
         "control character (\\u0000-\\u001F) found while parsing a string at "
         "line 1 column 4",
         JsonError::Category::Syntax},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", JsonError::Category::Syntax},
        {"{} // comment", "trailing characters at line 1 column 4", JsonError::Category::Syntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto d = JsonDocument::parse(c.text);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().to_string(), c.error);
        EXPECT_EQ(d.error().category(), c.category);
        // Data errors are kept for well-formed text of the wrong shape, so a caller can tell the
        // two kinds apart with is_data().
        EXPECT_FALSE(d.error().is_data());
    }
}

TEST(Json, NestingIsBounded) {
    // The parentheses matter: braces would make a two-character string from the codes 127 and '['.
    // Both texts are balanced, so depth is the one thing that can reject the second.
    std::string ok(127, '['), deep(128, '[');
    ok += std::string(127, ']');
    deep += std::string(128, ']');
    EXPECT_TRUE(JsonDocument::parse(ok).has_value());
    auto d = JsonDocument::parse(deep);
    ASSERT_FALSE(d.has_value());
    // The limit is hit at the opening bracket that goes one level too deep, the 128th byte, before
    // any closing bracket is read.
    EXPECT_EQ(d.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(Json, DocumentKeepsDuplicatesSpansAndRawText) {
    auto d = JsonDocument::parse(R"( {"a": [1, -2, 3.5, "x\"y"], "a": null, "b": {"c": true}} )");
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    auto root = d->root();
    // The repeated "a" counts as a member of its own, which makes three. Stopping here on another
    // size keeps the indexed calls below within range.
    ASSERT_EQ(root.size(), 3u);
    EXPECT_EQ(root.key(0), "a");
    EXPECT_EQ(root.key(1), "a");
    // raw() keeps the white space and escapes inside the value but not the space around it,
    // whereas as_string() returns the decoded text.
    EXPECT_EQ(root.member(0).raw(), R"([1, -2, 3.5, "x\"y"])");
    EXPECT_EQ(root.member(0).element(3).as_string(), "x\"y");
    EXPECT_EQ(root.member(0).element(1).as_signed(), -2);
    EXPECT_EQ(root.member(2).raw(), R"({"c": true})");
    // find() returns the first "a", the array, while the DOM copy below ends up with the later
    // null. Code that moves from one to the other sees a different value for a repeated key.
    EXPECT_EQ(root.find("a")->kind(), JsonKind::Array);
    EXPECT_FALSE(root.find("z").has_value());
    // A DOM copy keeps the last of a repeated key, in first-seen order.
    EXPECT_EQ(root.to_json().dump(), R"({"a":null,"b":{"c":true}})");
}

TEST(Json, ValuesFromADomHavePathsButNoPositions) {
    // A DOM has no source text, so the expected message keeps the path and ends without a line and
    // column.
    nlohmann::json j = {{"inner", {{"name", "a"}, {"port", "x"}}},
                        {"bytes", nlohmann::json::array()}};
    auto r = from_json_value<Outer>(j);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string_with_path(),
              "inner.port: invalid type: string \"x\", expected u16");
    OrderedJson o = OrderedJson::object();
    // A braced list that is not made up of key and value pairs becomes a JSON array, so this gives
    // Inner in its array form.
    o["inner"] = {"a", 1};
    o["bytes"] = {1, 2};
    auto ok = from_json_value<Outer>(o);
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_EQ(ok->inner.name, "a");
    EXPECT_EQ(ok->bytes.size(), 2u);
}

TEST(Json, FloatTextLooksLikeTheStreamingReaders) {
    // The text has no exponent and shows at least one digit after the point: 1.0 stays "1.0", and
    // 1e21 is written out with its 21 zeros. Error messages show floating point values in this
    // form, as in the 1e2 case above.
    struct Case {
        double v;
        const char* text;
    } cases[] = {{1.5, "1.5"},
                 {1.0, "1.0"},
                 {100.0, "100.0"},
                 {0.0001, "0.0001"},
                 {-2.25, "-2.25"},
                 {1e21, "1000000000000000000000.0"},
                 {1.25e-7, "0.000000125"},
                 {0.1, "0.1"},
                 {123456.789, "123456.789"}};
    for (const auto& c : cases) {
        EXPECT_EQ(detail::float_text(c.v), c.text);
    }
}

TEST(Json, VariantsReadNamesAndOneKeyObjects) {
    // The result is an index into this list, so "quic" gives 2 and {"tls":null} gives 1. The order
    // has to match whatever the caller maps the index to.
    static constexpr std::string_view names[] = {"tcp", "tls", "quic"};
    auto read = [](std::string_view text) -> std::string {
        auto d = JsonDocument::parse(text);
        auto r = read_unit_variant(d->root(), names);
        return r ? std::to_string(*r) : r.error().to_string_with_path();
    };
    EXPECT_EQ(read(R"("quic")"), "2");
    EXPECT_EQ(read(R"({"tls":null})"), "1");
    EXPECT_EQ(read(R"("Tcp")"),
              "unknown variant `Tcp`, expected one of `tcp`, `tls`, `quic` at line 1 column 5");
    EXPECT_EQ(read(R"({"udp":null})"),
              "unknown variant `udp`, expected one of `tcp`, `tls`, `quic` at line 1 column 6");
    EXPECT_EQ(read(R"({"tcp":1})"),
              "tcp: invalid type: integer `1`, expected unit at line 1 column 8");
    // The object form takes exactly one key. With two, reading stops after the first null, at byte
    // 11, where the closing brace was due.
    EXPECT_EQ(read(R"({"tcp":null,"tls":null})"), "expected value at line 1 column 11");
    EXPECT_EQ(read("{}"), "expected value at line 1 column 2");
    EXPECT_EQ(read("7"),
              "invalid type: integer `7`, expected variant identifier at line 1 column 1");
    static constexpr std::string_view two[] = {"ip", "pk"};
    // The wording depends on the count: one name stands alone, two are joined with "or", and the
    // three above are introduced by "one of".
    EXPECT_EQ(one_of(two), "`ip` or `pk`");
    EXPECT_EQ(one_of(std::span(two).first(1)), "`ip`");
}

// Keys come out in the order they were added, not sorted. The lone 0xff byte becomes U+FFFD, where
// nlohmann's dump would throw by default.
TEST(Json, WriterKeepsKeyOrderAndReplacesBadUtf8) {
    OrderedJson j = OrderedJson::object();
    j["z"] = 1;
    j["a"] = "\xff";
    j["m"] = nullptr;
    EXPECT_EQ(to_json_text(j), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\",\"m\":null}");
}

}  // namespace
}  // namespace ravelnet::api
