/*
 * Parses JSON text into flat tables, reads typed values out of them and reports errors with line,
 * column and path. nlohmann's SAX parser drives a Builder, which appends one Node per value and
 * walks the same text to recover its byte span. A JsonValue is an index into those tables, and the
 * readers further down turn values into scalars, records or variants. When a nested read fails,
 * the enclosing record or variant puts its own segment in front of the error's path on the way
 * out.
 */
#include "ravelnet/api/json.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "ravelnet/text.hpp"

namespace ravelnet::api {

// One value of the document. Nodes refer to each other by index and not by pointer, so growing the
// vectors or moving the document leaves the links intact. begin and end are byte offsets into
// text_, with end one past the last byte; a container's end stays 0 until its closing bracket
// arrives.
struct JsonDocument::Node {
    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    std::uint32_t aux = 0;  // index into strings_, arrays_ or objects_
    std::size_t begin = 0;
    std::size_t end = 0;
    // Both integer kinds share this field: -1 is stored as 2^64 - 1 and as_signed casts it back.
    std::uint64_t u = 0;  // Unsigned; Signed as two's complement
    double f = 0;
};

// One key of an object, kept in text order. A repeated key gets an entry of its own, which is what
// lets read_record_as report duplicates.
struct JsonDocument::Member {
    std::string key;
    std::size_t key_end = 0;
    // Index of the value's node; it holds the placeholder 0 from the key event until add links the
    // value that follows.
    std::size_t value = 0;
};

namespace {

// A streaming reader gives up at this depth; so do we, before the SAX stack grows.
constexpr std::size_t kMaxDepth = 128;

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// Line and column as a streaming reader counts them: the column is the number of bytes of the
// line consumed before the offset.
JsonError position_error(std::string_view text, std::string message, std::size_t offset,
                         JsonError::Category c) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < offset; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return JsonError(c, std::move(message), line, offset - line_start);
}

}  // namespace

// --- errors ----------------------------------------------------------------------------------

bool operator==(const PathSegment& a, const PathSegment& b) {
    return a.kind == b.kind && a.name == b.name && a.index == b.index;
}

std::string JsonError::to_string() const {
    // Lines count from 1, so 0 marks an error that has no position.
    if (line_ == 0) {
        return message_;
    }
    return fmt::format("{} at line {} column {}", message_, line_, column_);
}

// Joins the segments with dots: the key "peers", the index 3 and the key "id" give "peers.3.id".
// An empty path is shown as a lone dot.
std::string JsonError::path_string() const {
    if (path_.empty()) {
        return ".";
    }
    std::string out;
    for (const auto& s : path_) {
        if (!out.empty()) {
            out += '.';
        }
        out += s.kind == PathSegment::Kind::Index ? std::to_string(s.index) : s.name;
    }
    return out;
}

std::string JsonError::to_string_with_path() const {
    if (path_.empty()) {
        return to_string();
    }
    return path_string() + ": " + to_string();
}

// Errors travel from the inner reader outwards, so each outer level adds its segment at the front
// and the finished path reads from the root down.
JsonError& JsonError::prepend(PathSegment segment) {
    path_.insert(path_.begin(), std::move(segment));
    return *this;
}

// --- document building -----------------------------------------------------------------------

// Receives nlohmann's SAX events in text order and finds each value's span by walking the
// (already validated) text alongside: between two events there is only white space and at
// most one ':' or ','.
struct JsonDocument::Builder {
    using json = nlohmann::json;

    JsonDocument& doc;
    // Must view the same bytes that nlohmann is parsing, because the spans come from walking this
    // text in step with the events.
    std::string_view text;
    // Offset just past the last token taken.
    std::size_t cursor = 0;
    // Node indices of the containers still open, innermost last.
    std::vector<std::size_t> stack;
    // These two flags hold only between an opening bracket and the next event. parse_error needs
    // them to tell "[" from "[1,".
    bool last_was_start_array = false;
    bool last_was_start = false;
    // own_error is set when a handler below stops the parse, parse_failure when nlohmann finds the
    // fault.
    std::optional<JsonError> own_error;
    std::optional<JsonError> parse_failure;

    void skip_ws() {
        while (cursor < text.size() && is_ws(text[cursor])) {
            ++cursor;
        }
    }

    // Moves the cursor to the first byte of the next token and returns it. A second call before
    // the cursor moves on changes nothing, since no token starts with ':' or ','.
    std::size_t value_begin() {
        skip_ws();
        if (cursor < text.size() && (text[cursor] == ':' || text[cursor] == ',')) {
            ++cursor;
            skip_ws();
        }
        return cursor;
    }

    std::size_t string_end(std::size_t begin) const {
        std::size_t i = begin + 1;
        while (i < text.size() && text[i] != '"') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. For "a\"b" starting at 0 the scan goes 1, 2, 4, 5 and the function returns
            // 6.
            i += text[i] == '\\' ? 2 : 1;
        }
        return std::min(i + 1, text.size());
    }

    // JSON's number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    std::size_t number_end(std::size_t begin) const {
        auto digit = [&](std::size_t i) {
            return i < text.size() && text[i] >= '0' && text[i] <= '9';
        };
        std::size_t i = begin;
        if (i < text.size() && text[i] == '-') {
            ++i;
        }
        // A leading zero ends the integer part. In [01] the scan therefore stops before the 1, and
        // parse_error recognises the case by the two adjacent digits.
        if (i < text.size() && text[i] == '0') {
            ++i;
        } else {
            while (digit(i)) {
                ++i;
            }
        }
        if (i < text.size() && text[i] == '.') {
            ++i;
            while (digit(i)) {
                ++i;
            }
        }
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            ++i;
            if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
                ++i;
            }
            while (digit(i)) {
                ++i;
            }
        }
        return i;
    }

    std::size_t max_depth = kMaxDepth;

    JsonError error_at(std::string message, std::size_t offset, JsonError::Category c) const {
        return position_error(text, std::move(message), offset, c);
    }

    // aux is only 32 bits wide, so a table too large for it fails here and the index does not
    // wrap.
    static std::uint32_t next_index(std::size_t n) {
        RAVELNET_EXPECT(n < std::numeric_limits<std::uint32_t>::max(),
                        "a document has fewer than 2^32 values; qed");
        return static_cast<std::uint32_t>(n);
    }

    // Appends a node and links it to the innermost open container. Inside an object the key event
    // must have come first, because the index goes into the member that key pushed last. The first
    // node added is the root and gets index 0.
    std::size_t add(Node node) {
        last_was_start_array = false;
        last_was_start = false;
        const std::size_t index = doc.nodes_.size();
        if (!stack.empty()) {
            // The link is made before push_back, which may reallocate nodes_ and leave this
            // reference dangling.
            const Node& parent = doc.nodes_[stack.back()];
            if (parent.kind == JsonKind::Array) {
                doc.arrays_[parent.aux].push_back(index);
            } else {
                doc.objects_[parent.aux].back().value = index;
            }
        }
        doc.nodes_.push_back(std::move(node));
        return index;
    }

    // Serves the literals, whose length is known from their value: 4 bytes for null and true, 5
    // for false. Numbers and strings have to be scanned for their end.
    bool scalar(Node node, std::size_t length) {
        node.begin = value_begin();
        node.end = node.begin + length;
        cursor = node.end;
        add(std::move(node));
        return true;
    }

    bool null() { return scalar(Node{.kind = JsonKind::Null}, 4); }

    bool boolean(bool v) { return scalar(Node{.kind = JsonKind::Bool, .boolean = v}, v ? 4 : 5); }

    // nlohmann raises this for integers written with a minus sign and number_unsigned for the
    // rest. "-0" therefore becomes a Signed 0, which read_unsigned accepts.
    bool number_integer(std::int64_t v) {
        Node n{.kind = JsonKind::Signed, .u = static_cast<std::uint64_t>(v)};
        n.begin = value_begin();
        return scalar_number(std::move(n));
    }

    bool number_unsigned(std::uint64_t v) {
        Node n{.kind = JsonKind::Unsigned, .u = v};
        n.begin = value_begin();
        return scalar_number(std::move(n));
    }

    bool number_float(double v, const std::string&) {
        Node n{.kind = JsonKind::Float, .f = v};
        n.begin = value_begin();
        // JSON has no spelling for infinity, so a value that is not finite was too large for a
        // double, as 1e999 is. Returning false ends the parse and leaves own_error as the reason.
        if (!std::isfinite(v)) {
            own_error =
                error_at("number out of range", number_end(n.begin), JsonError::Category::Syntax);
            return false;
        }
        return scalar_number(std::move(n));
    }

    bool scalar_number(Node n) {
        n.end = number_end(n.begin);
        cursor = n.end;
        add(std::move(n));
        return true;
    }

    bool string(std::string& v) {
        // The index is taken before the push, so it names the slot the string is about to fill.
        Node n{.kind = JsonKind::String, .aux = next_index(doc.strings_.size())};
        doc.strings_.push_back(std::move(v));
        n.begin = value_begin();
        n.end = string_end(n.begin);
        cursor = n.end;
        add(std::move(n));
        return true;
    }

    bool binary(json::binary_t&) { return false; }

    bool start(JsonKind kind) {
        const std::size_t begin = value_begin();
        // Counts the container about to open. With the limit at 128, the 127th nested container
        // still opens and the 128th is refused.
        if (stack.size() + 1 >= max_depth) {
            own_error =
                error_at("recursion limit exceeded", begin + 1, JsonError::Category::Syntax);
            return false;
        }
        Node n{.kind = kind};
        if (kind == JsonKind::Array) {
            n.aux = next_index(doc.arrays_.size());
            doc.arrays_.emplace_back();
        } else {
            n.aux = next_index(doc.objects_.size());
            doc.objects_.emplace_back();
        }
        n.begin = begin;
        cursor = begin + 1;
        // add must run before the push, or the container would be linked as its own child. It also
        // clears both flags, which is why they are set only after it.
        stack.push_back(add(std::move(n)));
        last_was_start_array = kind == JsonKind::Array;
        last_was_start = true;
        return true;
    }

    // Closes the innermost container. Only white space can lie between the cursor and the closing
    // bracket, so one step past it is the end of the span.
    bool finish() {
        skip_ws();
        cursor = std::min(cursor + 1, text.size());
        doc.nodes_[stack.back()].end = cursor;
        stack.pop_back();
        last_was_start_array = false;
        last_was_start = false;
        return true;
    }

    bool start_object(std::size_t) { return start(JsonKind::Object); }
    bool end_object() { return finish(); }
    bool start_array(std::size_t) { return start(JsonKind::Array); }
    bool end_array() { return finish(); }

    bool key(std::string& k) {
        // value_begin also steps over the ',' before a second or later key. The ':' after the key
        // is left for the value's own call.
        const std::size_t begin = value_begin();
        cursor = string_end(begin);
        doc.objects_[doc.nodes_[stack.back()].aux].push_back(Member{std::move(k), cursor, 0});
        last_was_start_array = false;
        last_was_start = false;
        return true;
    }

    // nlohmann's messages name its own grammar states; clients know the streaming reader's
    // wording and positions (just past the offending character), so the state is mapped.
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) {
        // The branches below recognise nlohmann's messages by their wording, so a library upgrade
        // that rewords one moves its errors to another branch. Their order matters too, as several
        // messages match more than one test.
        const std::string_view what = e.what();
        // nlohmann counts the characters it has read, so a position beyond the text means it ran
        // into the end.
        const bool at_eof = position > text.size() || contains(what, "unexpected end of input");
        const bool in_object = contains(what, "while parsing object");
        const bool in_array = contains(what, "while parsing array");
        // Where the offending token starts: the parser stopped after the last good event.
        skip_ws();
        std::size_t tok = cursor;
        auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
        auto after_ws = [&](std::size_t i) {
            while (i < text.size() && is_ws(text[i])) {
                ++i;
            }
            return i;
        };
        std::string message;
        JsonError::Category category = JsonError::Category::Syntax;
        if (contains(what, "missing closing quote")) {
            // Tested before the general end-of-text case, which is true here as well and would
            // give a less exact message.
            message = "EOF while parsing a string";
            category = JsonError::Category::Eof;
        } else if (at_eof) {
            category = JsonError::Category::Eof;
            if (in_object) {
                // For a bare "[" nlohmann says it was parsing a value, so the flag is what selects
                // the list message. After "[1," the flag is cleared and the message speaks of a
                // value.
                message = "EOF while parsing an object";
            } else if (in_array || (last_was_start_array && !stack.empty())) {
                message = "EOF while parsing a list";
            } else {
                message = "EOF while parsing a value";
            }
        } else if (contains(what, "number overflow")) {
            message = "number out of range";
        } else if (contains(what, "expected end of input")) {
            message = "trailing characters";
            // In "1 x" the cursor stands after the 1 and white space takes it to 2, so the error
            // lies at column 3, just past the x.
            position = tok + 1;
        } else if (contains(what, "control character")) {
            message = "control character (\\u0000-\\u001F) found while parsing a string";
        } else if (contains(what, "after backslash") || contains(what, "'\\u' must be followed")) {
            message = "invalid escape";
        } else if (contains(what, "surrogate") || contains(what, "UTF-8")) {
            message = "invalid unicode code point";
        } else if (contains(what, "invalid number")) {
            message = "invalid number";
        } else if (tok > 0 && std::isdigit(static_cast<unsigned char>(at(tok))) &&
                   std::isdigit(static_cast<unsigned char>(at(tok - 1)))) {
            message = "invalid number";  // a leading zero: "01"
            position = tok + 1;
        } else if (!last_was_start && (at(tok) == ',' || at(tok) == ':')) {
            // The cursor still stands on the separator, and the fault is in what follows it.
            // "[1,]" has the comma at 2 and the bracket at 3, giving "trailing comma" at 4, while
            // "[1,,2]" gives "expected value" at 4.
            const std::size_t next = after_ws(tok + 1);
            const bool closing = at(next) == ']' || at(next) == '}';
            message = at(tok) == ',' && closing ? "trailing comma" : "expected value";
            position = next + 1;
        } else if (contains(what, "while parsing object key")) {
            // The key and separator messages also contain "while parsing object", so both must be
            // tested before the plain object case.
            message = "key must be a string";
            position = tok + 1;
        } else if (contains(what, "while parsing object separator")) {
            message = "expected `:`";
            position = tok + 1;
        } else if (in_object) {
            message = "expected `,` or `}`";
            position = tok + 1;
        } else if (in_array) {
            message = "expected `,` or `]`";
            position = tok + 1;
        } else if (contains(what, "invalid literal") &&
                   std::string_view("tfn").find(at(tok)) != std::string_view::npos) {
            message = "expected ident";
        } else {
            message = "expected value";
            position = tok + 1;
        }
        parse_failure = error_at(std::move(message), position, category);
        return false;
    }
};

// These are defaulted here because Node and Member are complete only in this source; vectors of an
// incomplete type cannot be destroyed or moved.
JsonDocument::JsonDocument() = default;
JsonDocument::~JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;

Result<JsonDocument, JsonError> JsonDocument::parse(std::string_view text) {
    return parse_impl(text, kMaxDepth);
}

Result<JsonDocument, JsonError> JsonDocument::parse_impl(std::string_view text,
                                                         std::size_t max_depth) {
    JsonDocument doc;
    // The text is copied first, as the builder and later the values refer to the document's own
    // copy. This also lets from_json pass in a temporary string.
    doc.text_.assign(text);
    Builder b{doc, doc.text_};
    b.max_depth = max_depth;
    // nlohmann would skip the mark silently, so it has to be turned away before parsing starts.
    if (doc.text_.starts_with("\xEF\xBB\xBF")) {
        // A byte-order mark is not JSON white space.
        return unexpected<JsonError>(b.error_at("expected value", 1, JsonError::Category::Syntax));
    }
    // The last two arguments ask for strict parsing, where anything but white space after the
    // first value is an error, and for comments to be refused.
    const bool ok = nlohmann::json::sax_parse(doc.text_.begin(), doc.text_.end(), &b,
                                              nlohmann::json::input_format_t::json, true, false);
    if (!ok || doc.nodes_.empty()) {
        // A handler that returns false ends the parse without a parse_error event, so the reason
        // has to be fetched from own_error.
        if (b.own_error) {
            return unexpected<JsonError>(std::move(*b.own_error));
        }
        if (b.parse_failure) {
            return unexpected<JsonError>(std::move(*b.parse_failure));
        }
        return unexpected<JsonError>(
            b.error_at("EOF while parsing a value", doc.text_.size(), JsonError::Category::Eof));
    }
    return doc;
}

// A DOM always dumps to valid JSON (NaN becomes null); its depth was the caller's to bound.
JsonDocument JsonDocument::from_json(const nlohmann::json& value) {
    // The replace handler turns invalid UTF-8 into U+FFFD where the default would throw.
    auto doc = parse_impl(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                          std::numeric_limits<std::size_t>::max());
    RAVELNET_EXPECT(doc.has_value(), "a dumped DOM is valid JSON; qed");
    // Offsets would point into the dumped text, which the caller never saw, so errors from this
    // document carry no line or column.
    doc->positions_ = false;
    return std::move(*doc);
}

JsonDocument JsonDocument::from_json(const OrderedJson& value) {
    auto doc = parse_impl(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace),
                          std::numeric_limits<std::size_t>::max());
    RAVELNET_EXPECT(doc.has_value(), "a dumped DOM is valid JSON; qed");
    doc->positions_ = false;
    return std::move(*doc);
}

// --- values ----------------------------------------------------------------------------------

#define RAVELNET_NODE (doc_->nodes_[index_])

JsonKind JsonValue::kind() const noexcept {
    return RAVELNET_NODE.kind;
}
bool JsonValue::as_bool() const noexcept {
    return RAVELNET_NODE.boolean;
}
// The kind is not checked: for anything but an integer the field still holds its initial 0, and a
// negative number shows up as its two's complement.
std::uint64_t JsonValue::as_unsigned() const noexcept {
    return RAVELNET_NODE.u;
}
std::int64_t JsonValue::as_signed() const noexcept {
    return static_cast<std::int64_t>(RAVELNET_NODE.u);
}
double JsonValue::as_float() const noexcept {
    return RAVELNET_NODE.f;
}
// Valid only for a String, because aux indexes a different table for each kind. The reference is
// into the document and not a copy.
const std::string& JsonValue::as_string() const noexcept {
    return doc_->strings_[RAVELNET_NODE.aux];
}

std::size_t JsonValue::size() const noexcept {
    const auto& n = RAVELNET_NODE;
    if (n.kind == JsonKind::Array) {
        return doc_->arrays_[n.aux].size();
    }
    return n.kind == JsonKind::Object ? doc_->objects_[n.aux].size() : 0;
}

// The value must be an Array and i below size(), as neither is checked.
JsonValue JsonValue::element(std::size_t i) const noexcept {
    return JsonValue(doc_, doc_->arrays_[RAVELNET_NODE.aux][i]);
}

const std::string& JsonValue::key(std::size_t i) const noexcept {
    return doc_->objects_[RAVELNET_NODE.aux][i].key;
}

JsonValue JsonValue::member(std::size_t i) const noexcept {
    return JsonValue(doc_, doc_->objects_[RAVELNET_NODE.aux][i].value);
}

// Scans the members in text order, so the first of several equal keys wins. A value that is no
// object has no members to find and gives nullopt.
std::optional<JsonValue> JsonValue::find(std::string_view key) const noexcept {
    if (kind() != JsonKind::Object) {
        return std::nullopt;
    }
    for (const auto& m : doc_->objects_[RAVELNET_NODE.aux]) {
        if (m.key == key) {
            return JsonValue(doc_, m.value);
        }
    }
    return std::nullopt;
}

std::size_t JsonValue::begin_offset() const noexcept {
    return RAVELNET_NODE.begin;
}
std::size_t JsonValue::end_offset() const noexcept {
    return RAVELNET_NODE.end;
}
std::size_t JsonValue::key_end_offset(std::size_t member) const noexcept {
    return doc_->objects_[RAVELNET_NODE.aux][member].key_end;
}

// The value exactly as written, brackets or quotes included, as a view into the document's text.
std::string_view JsonValue::raw() const noexcept {
    const auto& n = RAVELNET_NODE;
    return std::string_view(doc_->text_).substr(n.begin, n.end - n.begin);
}

// Rebuilds a DOM by recursion, one call deep for each nested container. For a document from parse
// the depth limit bounds that recursion.
OrderedJson JsonValue::to_json() const {
    const auto& n = RAVELNET_NODE;
    switch (n.kind) {
        case JsonKind::Null:
            return nullptr;
        case JsonKind::Bool:
            return n.boolean;
        case JsonKind::Unsigned:
            return n.u;
        case JsonKind::Signed:
            return as_signed();
        case JsonKind::Float:
            return n.f;
        case JsonKind::String:
            return as_string();
        case JsonKind::Array: {
            OrderedJson a = OrderedJson::array();
            for (std::size_t i = 0; i < size(); ++i) {
                a.push_back(element(i).to_json());
            }
            return a;
        }
        case JsonKind::Object:
            break;
    }
    OrderedJson o = OrderedJson::object();
    for (std::size_t i = 0; i < size(); ++i) {
        // Assignment overwrites, so here the last of several equal keys wins, unlike in find.
        o[key(i)] = member(i).to_json();
    }
    return o;
}

std::string JsonValue::unexpected() const {
    const auto& n = RAVELNET_NODE;
    switch (n.kind) {
        case JsonKind::Null:
            return "null";
        case JsonKind::Bool:
            return fmt::format("boolean `{}`", n.boolean);
        case JsonKind::Unsigned:
            return fmt::format("integer `{}`", n.u);
        case JsonKind::Signed:
            return fmt::format("integer `{}`", as_signed());
        case JsonKind::Float:
            return fmt::format("floating point `{}`", detail::float_text(n.f));
        case JsonKind::String:
            return "string " + debug_quoted(as_string());
        case JsonKind::Array:
            return "sequence";
        case JsonKind::Object:
            break;
    }
    return "map";
}

JsonError JsonValue::at_offset(std::string message, std::size_t offset,
                               JsonError::Category category) const {
    // Without positions the offset is dropped and only the message and category remain.
    if (!doc_->positions_) {
        return JsonError(category, std::move(message));
    }
    return position_error(doc_->text_, std::move(message), offset, category);
}

JsonError JsonValue::invalid_type(std::string_view expected) const {
    const auto& n = RAVELNET_NODE;
    // A container is reported at its opening bracket and a scalar just past its last byte: where a
    // string is expected, a lone 5 gives column 1 and a lone [5] column 0.
    const bool container = n.kind == JsonKind::Array || n.kind == JsonKind::Object;
    return at_offset(fmt::format("invalid type: {}, expected {}", unexpected(), expected),
                     container ? n.begin : n.end);
}

// For a value of the right type but out of range; through custom it is placed at the value's end.
JsonError JsonValue::invalid_value(std::string_view expected) const {
    return custom(fmt::format("invalid value: {}, expected {}", unexpected(), expected));
}

JsonError JsonValue::custom(std::string message) const {
    return at_offset(std::move(message), RAVELNET_NODE.end);
}

JsonError JsonValue::at_end(std::string message, JsonError::Category category) const {
    return at_offset(std::move(message), RAVELNET_NODE.end, category);
}

#undef RAVELNET_NODE

// Compact text without line breaks. Invalid UTF-8 in a string is replaced and does not throw.
std::string to_json_text(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// --- scalar readers --------------------------------------------------------------------------

namespace detail {

// Writes a double in plain decimal notation, never with an exponent and always with a decimal
// point. It takes the shortest digits that read back as the same value, then moves the point by
// the exponent. NaN and the infinities leave early because to_chars gives them no exponent to
// split at.
std::string float_text(double v) {
    if (std::isnan(v)) {
        return "NaN";
    }
    if (std::isinf(v)) {
        return v < 0 ? "-inf" : "inf";
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const auto e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exp = std::stoi(std::string(s.substr(e + 1)));
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    // digits d0 d1 d2 ... with the point after d0, moved by exp.
    const long point = 1 + exp;
    // 1.5e-07 has digits "15" and point -6, so six zeros go in front: 0.00000015. 1.5e+03 has
    // point 4 and is filled up to 1500.0, and 1.25e+01 has point 2 and splits into 12.5.
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// A number written as a float is refused as a wrong type even when it is whole, so 1.0 does not
// pass for 1.
Result<std::uint64_t, JsonError> read_unsigned(const JsonValue& v, std::uint64_t max,
                                               std::string_view expected) {
    switch (v.kind()) {
        case JsonKind::Unsigned:
            if (v.as_unsigned() > max) {
                return unexpected<JsonError>(v.invalid_value(expected));
            }
            return v.as_unsigned();
        case JsonKind::Signed:
            // Must come before the cast, which would turn -1 into 2^64 - 1 and let it pass when
            // max is that large.
            if (v.as_signed() < 0) {
                return unexpected<JsonError>(v.invalid_value(expected));
            }
            if (static_cast<std::uint64_t>(v.as_signed()) > max) {
                return unexpected<JsonError>(v.invalid_value(expected));
            }
            return static_cast<std::uint64_t>(v.as_signed());
        default:
            return unexpected<JsonError>(v.invalid_type(expected));
    }
}

// Expects min <= 0 <= max: the unsigned branch never looks at min, and a negative max would become
// a huge bound when cast.
Result<std::int64_t, JsonError> read_signed(const JsonValue& v, std::int64_t min, std::int64_t max,
                                            std::string_view expected) {
    switch (v.kind()) {
        case JsonKind::Unsigned:
            if (v.as_unsigned() > static_cast<std::uint64_t>(max)) {
                return unexpected<JsonError>(v.invalid_value(expected));
            }
            return static_cast<std::int64_t>(v.as_unsigned());
        case JsonKind::Signed:
            if (v.as_signed() < min || v.as_signed() > max) {
                return unexpected<JsonError>(v.invalid_value(expected));
            }
            return v.as_signed();
        default:
            return unexpected<JsonError>(v.invalid_type(expected));
    }
}

}  // namespace detail

Result<bool, JsonError> JsonRead<bool>::read(const JsonValue& v) {
    if (v.kind() != JsonKind::Bool) {
        return unexpected<JsonError>(v.invalid_type("a boolean"));
    }
    return v.as_bool();
}

Result<std::string, JsonError> JsonRead<std::string>::read(const JsonValue& v) {
    if (!v.is_string()) {
        return unexpected<JsonError>(v.invalid_type("a string"));
    }
    return v.as_string();
}

Result<double, JsonError> JsonRead<double>::read(const JsonValue& v) {
    switch (v.kind()) {
        case JsonKind::Float:
            return v.as_float();
        case JsonKind::Unsigned:
            // Integers are accepted as doubles, but above 2^53 the nearest double may differ from
            // the number written.
            return static_cast<double>(v.as_unsigned());
        case JsonKind::Signed:
            return static_cast<double>(v.as_signed());
        default:
            return unexpected<JsonError>(v.invalid_type("f64"));
    }
}

Result<boost::asio::ip::address, JsonError> JsonRead<boost::asio::ip::address>::read(
    const JsonValue& v) {
    if (!v.is_string()) {
        return unexpected<JsonError>(v.invalid_type("IP address"));
    }
    const std::string& s = v.as_string();
    boost::system::error_code ec;
    // make_address would accept "%scope" (and resolve interface names); an IP address has none.
    if (s.find('%') == std::string::npos) {
        auto a = boost::asio::ip::make_address(s, ec);
        if (!ec) {
            return a;
        }
    }
    return unexpected<JsonError>(v.custom("invalid IP address syntax"));
}

// --- records and variants --------------------------------------------------------------------

std::string one_of(std::span<const std::string_view> names) {
    // Two names read "`a` or `b`", and three read "one of `a`, `b`, `c`".
    if (names.size() == 1) {
        return fmt::format("`{}`", names[0]);
    }
    if (names.size() == 2) {
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

Result<void, JsonError> read_record(
    const JsonValue& v, std::string_view type_name, std::span<const FieldSpec> fields,
    const std::function<Result<void, JsonError>(std::size_t, const JsonValue&)>& read_field) {
    return read_record_as(v, fmt::format("struct {}", type_name), fields, read_field);
}

// Reads a record from an object by field name or from an array by position, handing each value to
// read_field with its index in fields. Values are handed over as they are met, so read_field may
// already have stored some when a later one fails.
Result<void, JsonError> read_record_as(
    const JsonValue& v, std::string_view expected, std::span<const FieldSpec> fields,
    const std::function<Result<void, JsonError>(std::size_t, const JsonValue&)>& read_field) {
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (std::size_t m = 0; m < v.size(); ++m) {
            std::size_t f = 0;
            // An empty alias means the field has none. Name and alias lead to the same index, so
            // an object that uses both is reported as a duplicate.
            while (f < fields.size() && fields[f].name != v.key(m) &&
                   (fields[f].alias.empty() || fields[f].alias != v.key(m))) {
                ++f;
            }
            if (f == fields.size()) {
                continue;  // unknown keys are skipped unread
            }
            if (seen[f]) {
                // A streaming reader notices after the key and the white space that follows.
                const std::string_view raw = v.raw();
                // Relative to the start of the object, because raw() begins there; the offset is
                // added back for the error.
                std::size_t at = v.key_end_offset(m) - v.begin_offset();
                while (at < raw.size() && is_ws(raw[at])) {
                    ++at;
                }
                return unexpected<JsonError>(v.at_offset(
                    fmt::format("duplicate field `{}`", fields[f].name), v.begin_offset() + at));
            }
            seen[f] = true;
            if (auto r = read_field(f, v.member(m)); !r) {
                // The path shows the field's main name even when the text used its alias.
                r.error().prepend({PathSegment::Kind::Key, std::string(fields[f].name), 0});
                return r;
            }
        }
        // Runs only after every member was read, so a bad value is reported ahead of a missing
        // field. Of several missing fields the first in declaration order is named.
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (!seen[f] && fields[f].presence == Presence::Required) {
                return unexpected<JsonError>(
                    v.at_end(fmt::format("missing field `{}`", fields[f].name)));
            }
        }
        return {};
    }
    if (v.is_array()) {
        const std::string expecting = fmt::format("{} with {} element{}", expected, fields.size(),
                                                  fields.size() == 1 ? "" : "s");
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (f >= v.size()) {
                // Stricter than the object form: a short array may leave out only fields marked
                // Default, while an object may leave out whatever is not Required. With two fields
                // and one element, f is 1 and the error reads "invalid length 1".
                if (fields[f].presence == Presence::Default) {
                    continue;
                }
                return unexpected<JsonError>(
                    v.at_end(fmt::format("invalid length {}, expected {}", f, expecting)));
            }
            if (auto r = read_field(f, v.element(f)); !r) {
                r.error().prepend({PathSegment::Kind::Index, {}, f});
                return r;
            }
        }
        if (v.size() > fields.size()) {
            // The streaming reader stops at the first surplus element.
            return unexpected<JsonError>(v.at_offset("trailing characters",
                                                     v.element(fields.size()).begin_offset() + 1,
                                                     JsonError::Category::Syntax));
        }
        return {};
    }
    return unexpected<JsonError>(v.invalid_type(expected));
}

namespace {

// The position found here is what the variant readers return, so callers depend on the order of
// names.
std::optional<std::size_t> index_of(std::span<const std::string_view> names,
                                    std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

// The one-key object form of a variant. Returns the index of the name.
Result<std::size_t, JsonError> variant_key(const JsonValue& v,
                                           std::span<const std::string_view> names) {
    // Looks at the first member alone. Further members are left to variant_close, so that a fault
    // in the name or value is reported before them.
    if (v.size() == 0) {
        return unexpected<JsonError>(v.at_end("expected value", JsonError::Category::Syntax));
    }
    auto i = index_of(names, v.key(0));
    if (!i) {
        return unexpected<JsonError>(
            v.at_offset(fmt::format("unknown variant `{}`, expected {}", v.key(0), one_of(names)),
                        v.key_end_offset(0)));
    }
    return *i;
}

// After the variant's value the object must close.
std::optional<JsonError> variant_close(const JsonValue& v) {
    if (v.size() <= 1) {
        return std::nullopt;
    }
    // At the ',' that follows the first value.
    auto raw_end = v.member(0).end_offset();
    auto text = v.raw();
    // Starts at the end of the first value, relative to the object, and skips white space to reach
    // the comma.
    std::size_t k = raw_end - v.begin_offset();
    while (k < text.size() && is_ws(text[k])) {
        ++k;
    }
    return v.at_offset("expected value", v.begin_offset() + k, JsonError::Category::Syntax);
}

}  // namespace

// Accepts a bare name or an object with that name and null, so "tcp" and {"tcp": null} give the
// same index.
Result<std::size_t, JsonError> read_unit_variant(const JsonValue& v,
                                                 std::span<const std::string_view> names) {
    if (v.is_string()) {
        auto i = index_of(names, v.as_string());
        if (!i) {
            return unexpected<JsonError>(v.custom(
                fmt::format("unknown variant `{}`, expected {}", v.as_string(), one_of(names))));
        }
        return *i;
    }
    if (v.is_object()) {
        auto i = variant_key(v, names);
        if (!i) {
            return i;
        }
        if (!v.member(0).is_null()) {
            auto e = v.member(0).invalid_type("unit");
            e.prepend({PathSegment::Kind::Variant, std::string(names[*i]), 0});
            return unexpected<JsonError>(std::move(e));
        }
        if (auto e = variant_close(v)) {
            return unexpected<JsonError>(std::move(*e));
        }
        return *i;
    }
    return unexpected<JsonError>(v.invalid_type("variant identifier"));
}

// Accepts only the object form, where the single member's key is the variant and read_value gets
// its index along with the value.
Result<std::size_t, JsonError> read_newtype_variant(
    const JsonValue& v, std::span<const std::string_view> names,
    const std::function<Result<void, JsonError>(std::size_t, const JsonValue&)>& read_value) {
    if (v.is_string()) {
        if (!index_of(names, v.as_string())) {
            return unexpected<JsonError>(v.custom(
                fmt::format("unknown variant `{}`, expected {}", v.as_string(), one_of(names))));
        }
        // A bare name: the form needs its value.
        return unexpected<JsonError>(
            v.custom("invalid type: unit variant, expected newtype variant"));
    }
    if (v.is_object()) {
        auto i = variant_key(v, names);
        if (!i) {
            return i;
        }
        if (auto r = read_value(*i, v.member(0)); !r) {
            r.error().prepend({PathSegment::Kind::Variant, std::string(names[*i]), 0});
            return unexpected<JsonError>(std::move(r.error()));
        }
        // The value has been read by now, so whatever read_value stored must be discarded by the
        // caller when this fails.
        if (auto e = variant_close(v)) {
            return unexpected<JsonError>(std::move(*e));
        }
        return *i;
    }
    return unexpected<JsonError>(v.invalid_type("variant identifier"));
}

}  // namespace ravelnet::api
