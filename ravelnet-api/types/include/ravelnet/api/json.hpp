#pragma once
// The JSON reading layer of the management APIs and their clients.
//
// A DOM loses what the readers must report: a key given twice, and where in the text a value
// stood. So a text is parsed once (nlohmann's SAX parser) into a JsonDocument that keeps every
// member of an object in order, duplicates included, with the byte span of every value. Typed
// readers (JsonRead<T>) then walk it and fail with the messages clients know:
//   missing field `dst` at line 1 column 15
//   invalid type: integer `5`, expected a string at line 1 column 9
//   invalid length 1, expected struct Route with 4 elements at line 1 column 6
//   duplicate field `proto` at line 1 column 30
// together with the path of the failing field ("dst.ip", "0.metric"). Records may be given as
// an object or as an array of their field values in declaration order. Output goes through
// nlohmann::ordered_json so that keys keep the order the writers put them in.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "ravelnet/result.hpp"

namespace ravelnet::api {

using OrderedJson = nlohmann::ordered_json;

// One step of the path to a failing value.
struct PathSegment {
    enum class Kind { Key, Index, Variant };
    Kind kind = Kind::Key;
    std::string name;  // Key, Variant
    std::size_t index = 0;
};

class JsonError {
  public:
    // Syntax and Eof: the text is not JSON (HTTP 400); Data: JSON of the wrong shape (422).
    enum class Category { Syntax, Eof, Data };

    JsonError(Category category, std::string message, std::size_t line = 0, std::size_t column = 0)
        : category_(category), message_(std::move(message)), line_(line), column_(column) {}

    Category category() const noexcept { return category_; }
    bool is_data() const noexcept { return category_ == Category::Data; }
    // The reader's message without position or path, e.g. "missing field `dst`".
    const std::string& message() const noexcept { return message_; }
    // 1-based line; 0 when the value did not come from a text.
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    const std::vector<PathSegment>& path() const noexcept { return path_; }

    // The message with " at line L column C" when the position is known.
    std::string to_string() const;
    // Segments joined by "."; "." for the root.
    std::string path_string() const;
    // "dst.ip: <to_string()>", or only to_string() at the root.
    std::string to_string_with_path() const;

    // Used by readers while unwinding: the segment goes in front.
    JsonError& prepend(PathSegment segment);

    friend bool operator==(const JsonError&, const JsonError&) = default;

  private:
    Category category_;
    std::string message_;
    std::size_t line_;
    std::size_t column_;
    std::vector<PathSegment> path_;
};

bool operator==(const PathSegment& a, const PathSegment& b);

enum class JsonKind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

class JsonDocument;

// A view of one value inside a JsonDocument; valid while that document object lives (a moved
// document gives new views through root()).
class JsonValue {
  public:
    JsonKind kind() const noexcept;
    bool is_null() const noexcept { return kind() == JsonKind::Null; }
    bool is_string() const noexcept { return kind() == JsonKind::String; }
    bool is_array() const noexcept { return kind() == JsonKind::Array; }
    bool is_object() const noexcept { return kind() == JsonKind::Object; }

    bool as_bool() const noexcept;
    std::uint64_t as_unsigned() const noexcept;
    std::int64_t as_signed() const noexcept;
    double as_float() const noexcept;
    // The decoded text of a string.
    const std::string& as_string() const noexcept;

    // Elements of an array, members of an object (duplicates included).
    std::size_t size() const noexcept;
    JsonValue element(std::size_t i) const noexcept;
    const std::string& key(std::size_t i) const noexcept;
    JsonValue member(std::size_t i) const noexcept;
    // The first member with this key.
    std::optional<JsonValue> find(std::string_view key) const noexcept;

    // The exact text of the value, for handing a part of a document to another reader.
    std::string_view raw() const noexcept;
    // A DOM copy (a repeated key keeps its last value).
    OrderedJson to_json() const;

    // serde's description of the value: "integer `5`", "string \"x\"", "null", "map", ...
    std::string unexpected() const;

    // Errors positioned the way a streaming reader would report them: scalars after the
    // value, arrays and objects at their opening bracket.
    JsonError invalid_type(std::string_view expected) const;
    JsonError invalid_value(std::string_view expected) const;
    // A reader's own message, positioned after the value.
    JsonError custom(std::string message) const;
    // After the closing bracket: missing fields and short arrays.
    JsonError at_end(std::string message,
                     JsonError::Category category = JsonError::Category::Data) const;
    // An error at an arbitrary byte offset of the document's text.
    JsonError at_offset(std::string message, std::size_t offset,
                        JsonError::Category category = JsonError::Category::Data) const;

    std::size_t begin_offset() const noexcept;
    std::size_t end_offset() const noexcept;
    std::size_t key_end_offset(std::size_t member) const noexcept;

  private:
    friend class JsonDocument;
    JsonValue(const JsonDocument* doc, std::size_t index) : doc_(doc), index_(index) {}
    const JsonDocument* doc_;
    std::size_t index_;
};

class JsonDocument {
  public:
    // Strict JSON (no comments, no trailing content, nesting below 128 levels). Errors carry
    // the line and column of the text.
    static Result<JsonDocument, JsonError> parse(std::string_view text);
    // A document for a value that did not come from a text: errors carry no position.
    static JsonDocument from_json(const nlohmann::json& value);
    static JsonDocument from_json(const OrderedJson& value);

    JsonValue root() const noexcept { return JsonValue(this, 0); }

    JsonDocument(JsonDocument&&) noexcept;
    JsonDocument& operator=(JsonDocument&&) noexcept;
    ~JsonDocument();

  private:
    friend class JsonValue;
    struct Node;
    struct Builder;
    JsonDocument();
    static Result<JsonDocument, JsonError> parse_impl(std::string_view text, std::size_t max_depth);

    struct Member;

    std::string text_;
    bool positions_ = true;
    // Values in text order; strings, arrays and objects keep their contents in side tables so
    // that a node stays small (a large array of numbers costs little more than its text).
    std::vector<Node> nodes_;
    std::vector<std::string> strings_;
    std::vector<std::vector<std::size_t>> arrays_;
    std::vector<std::vector<Member>> objects_;
};

// --- typed readers ---------------------------------------------------------------------------

// Specialise for each type read from JSON: static Result<T, JsonError> read(const JsonValue&).
template <class T, class Enable = void>
struct JsonRead;

template <class T>
Result<T, JsonError> read_json(const JsonValue& v) {
    return JsonRead<T>::read(v);
}

// Parses the text and reads one T from it.
template <class T>
Result<T, JsonError> from_json_text(std::string_view text) {
    auto doc = JsonDocument::parse(text);
    if (!doc) {
        return unexpected<JsonError>(std::move(doc.error()));
    }
    return JsonRead<T>::read(doc->root());
}

// Reads one T from a DOM value (errors have a path but no position).
template <class T>
Result<T, JsonError> from_json_value(const nlohmann::json& value) {
    auto doc = JsonDocument::from_json(value);
    return JsonRead<T>::read(doc.root());
}

template <class T>
Result<T, JsonError> from_json_value(const OrderedJson& value) {
    auto doc = JsonDocument::from_json(value);
    return JsonRead<T>::read(doc.root());
}

// Compact text, as the writers send it. Bytes that are not UTF-8 become U+FFFD.
std::string to_json_text(const OrderedJson& value);

template <class T>
std::string to_json_text(const T& value) {
    OrderedJson j = value;
    return to_json_text(j);
}

namespace detail {
// The float text clients see in messages: shortest round-trip digits, never an exponent,
// always a decimal point ("1.0", "0.0001", "100000000000000000000.0").
std::string float_text(double v);
Result<std::uint64_t, JsonError> read_unsigned(const JsonValue& v, std::uint64_t max,
                                               std::string_view expected);
Result<std::int64_t, JsonError> read_signed(const JsonValue& v, std::int64_t min, std::int64_t max,
                                            std::string_view expected);
}  // namespace detail

template <>
struct JsonRead<bool> {
    static Result<bool, JsonError> read(const JsonValue& v);
};

template <>
struct JsonRead<std::string> {
    static Result<std::string, JsonError> read(const JsonValue& v);
};

template <>
struct JsonRead<double> {
    static Result<double, JsonError> read(const JsonValue& v);
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct JsonRead<T> {
    static constexpr std::string_view name() {
        if constexpr (std::is_unsigned_v<T>) {
            switch (sizeof(T)) {
                case 1:
                    return "u8";
                case 2:
                    return "u16";
                case 4:
                    return "u32";
                default:
                    return "u64";
            }
        } else {
            switch (sizeof(T)) {
                case 1:
                    return "i8";
                case 2:
                    return "i16";
                case 4:
                    return "i32";
                default:
                    return "i64";
            }
        }
    }
    static Result<T, JsonError> read(const JsonValue& v) {
        if constexpr (std::is_unsigned_v<T>) {
            auto r = detail::read_unsigned(v, std::numeric_limits<T>::max(), name());
            if (!r) {
                return unexpected<JsonError>(std::move(r.error()));
            }
            return static_cast<T>(*r);
        } else {
            auto r = detail::read_signed(v, std::numeric_limits<T>::min(),
                                         std::numeric_limits<T>::max(), name());
            if (!r) {
                return unexpected<JsonError>(std::move(r.error()));
            }
            return static_cast<T>(*r);
        }
    }
};

// null gives none; anything else is read as T.
template <class T>
struct JsonRead<std::optional<T>> {
    static Result<std::optional<T>, JsonError> read(const JsonValue& v) {
        if (v.is_null()) {
            return std::optional<T>();
        }
        auto r = JsonRead<T>::read(v);
        if (!r) {
            return unexpected<JsonError>(std::move(r.error()));
        }
        return std::optional<T>(std::move(*r));
    }
};

template <class T>
struct JsonRead<std::vector<T>> {
    static Result<std::vector<T>, JsonError> read(const JsonValue& v) {
        if (!v.is_array()) {
            return unexpected<JsonError>(v.invalid_type("a sequence"));
        }
        std::vector<T> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto r = JsonRead<T>::read(v.element(i));
            if (!r) {
                r.error().prepend({PathSegment::Kind::Index, {}, i});
                return unexpected<JsonError>(std::move(r.error()));
            }
            out.push_back(std::move(*r));
        }
        return out;
    }
};

// A JSON string with an IPv4 or IPv6 address in text form (no scope, no brackets).
template <>
struct JsonRead<boost::asio::ip::address> {
    static Result<boost::asio::ip::address, JsonError> read(const JsonValue& v);
};

// --- records ---------------------------------------------------------------------------------

// How a record field may be left out.
enum class Presence {
    // Missing from the object or the array: an error.
    Required,
    // Missing from the object: no value; missing from the array: an error (an optional field
    // without a default).
    OptionalInObject,
    // Missing from either form: the default value.
    Default,
};

struct FieldSpec {
    std::string_view name;
    Presence presence = Presence::Required;
    // A second key for the same field (a snake_case spelling beside the camelCase one); both
    // count as the field, so giving both is a duplicate.
    std::string_view alias = {};
};

// Reads a record given as an object (fields in any order, unknown keys skipped, a known key
// given twice refused) or as an array of its field values in declaration order. `read_field`
// is called with the field's index and value; the reader prepends the field to the path of
// any error it returns. A field that is not given keeps whatever the caller put there (its
// default), unless its presence makes the absence an error.
// Not an object or array: "invalid type: ..., expected struct <type_name>".
Result<void, JsonError> read_record(
    const JsonValue& v, std::string_view type_name, std::span<const FieldSpec> fields,
    const std::function<Result<void, JsonError>(std::size_t, const JsonValue&)>& read_field);

// The same with the whole expectation text given ("struct variant Progress::Sending").
Result<void, JsonError> read_record_as(
    const JsonValue& v, std::string_view expecting, std::span<const FieldSpec> fields,
    const std::function<Result<void, JsonError>(std::size_t, const JsonValue&)>& read_field);

// Unit variants of an enumeration, given as one of `names` or as a one-key object whose key
// is one of them with the value null. Returns the index of the name.
Result<std::size_t, JsonError> read_unit_variant(const JsonValue& v,
                                                 std::span<const std::string_view> names);

// A variant that carries a value, given as a one-key object. Returns the index of the name;
// `read_value` reads the value (its errors get the variant in their path).
Result<std::size_t, JsonError> read_newtype_variant(
    const JsonValue& v, std::span<const std::string_view> names,
    const std::function<Result<void, JsonError>(std::size_t, const JsonValue&)>& read_value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// Reads into `out`; for use inside read_field callbacks.
template <class T>
Result<void, JsonError> read_into(T& out, const JsonValue& v) {
    auto r = JsonRead<T>::read(v);
    if (!r) {
        return unexpected<JsonError>(std::move(r.error()));
    }
    out = std::move(*r);
    return {};
}

}  // namespace ravelnet::api
