// Routing, percent-decoding and the local-host check. Kept apart from the HTTP machinery so
// that it compiles fast and can be tested without sockets.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/system/error_code.hpp>

#include "ravelnet/api/http_server.hpp"
#include "ravelnet/text.hpp"

namespace ravelnet::api {
namespace {

// Finds the handler for a request's method and path, decodes the text of URLs, and decides whether
// a Host or Origin header names this machine. Routes are stored as lists of segments; a request
// path is split the same way, the most literal pattern is picked, and only then are its parameters
// percent-decoded. Path parameters that are not UTF-8 are refused, while query text is repaired
// instead. A router is filled first through route, nest and fallback, which may change its
// storage, and is then read through match, which returns pointers into it.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds ASCII letters only, independent of the locale. The size test comes first because
// std::equal reads as many characters from `b` as `a` has.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view s) {
    // Reads the first byte unchecked, so `s` must not be empty; both callers loop only while text
    // is left.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    // Range allowed for the second byte. Only that byte is ever narrowed below; later ones may be
    // anything from 0x80 to 0xBF.
    unsigned lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which take one
    // byte. A stray continuation byte (0x80 to 0xBF) falls through to the final else.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // E0 9F BF would be U+07FF, which fits in two bytes, so the second byte starts at 0xA0.
        if (b0 == 0xE0) {
            lo = 0xA0;
        }
        // ED A0 80 would be U+D800, the first surrogate, so the second byte ends at 0x9F.
        if (b0 == 0xED) {
            hi = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        // F0 90 80 80 is U+10000, the first value that needs four bytes; a lower second byte would
        // be overlong.
        if (b0 == 0xF0) {
            lo = 0x90;
        }
        // F4 8F BF BF is U+10FFFF, the last code point there is.
        if (b0 == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
    // bounds.
    if (s.size() < len) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        const unsigned first_lo = (i == 1) ? lo : 0x80;
        const unsigned first_hi = (i == 1) ? hi : 0xBF;
        if (b < first_lo || b > first_hi) {
            return 0;
        }
    }
    return len;
}

bool is_utf8(std::string_view s) {
    while (!s.empty()) {
        const auto n = utf8_sequence_length(s);
        if (n == 0) {
            return false;
        }
        s.remove_prefix(n);
    }
    return true;
}

// Copies valid sequences and puts U+FFFD in place of each byte that starts none. Only one byte is
// skipped per failure, so a truncated E2 82 gives two replacement characters and valid text right
// after a bad byte survives.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const auto n = utf8_sequence_length(s);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            s.remove_prefix(1);
        } else {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        }
    }
    return out;
}

// Decodes in a single pass and never rescans its output, so "%2B" stays a plus sign even with
// `plus_as_space`, and "%2541" becomes "%41". The result may be any bytes; callers check or repair
// the UTF-8.
std::string percent_decode_bytes(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A '%' without two hex digits after it is kept as it stands: "100%" and "%zz" pass
        // through unchanged.
        if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, the slash.
            out +=
                static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Also true for "{}", which parse_pattern refuses separately because the parameter would have no
// name.
bool is_parameter(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Splits "/a/b" into {"a", "b"}; "/" gives {""}.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    // Drops the leading '/' without looking, so callers check for it first. A trailing slash
    // counts: "/a/" gives {"a", ""} and does not match "/a".
    path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// Braces may only enclose a whole segment: "{id}" is accepted, while "x{id}", "{}" and "{a{b}"
// throw. A bad pattern thus fails at registration and not when a request comes in.
std::vector<std::string> parse_pattern(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') {
        throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
    }
    auto segments = split_path(pattern);
    for (const auto& s : segments) {
        const bool braces = s.find_first_of("{}") != std::string::npos;
        if (braces && (!is_parameter(s) || s.size() == 2 ||
                       s.substr(1, s.size() - 2).find_first_of("{}") != std::string::npos)) {
            throw std::invalid_argument("bad route segment: " + s);
        }
    }
    return segments;
}

// Parameter names are ignored: "/peers/{a}" and "/peers/{b}" have the same shape, since no path
// could tell them apart.
bool same_shape(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool pa = is_parameter(a[i]), pb = is_parameter(b[i]);
        if (pa != pb || (!pa && a[i] != b[i])) {
            return false;
        }
    }
    return true;
}

// Whether `pattern` matches `path`; the score prefers literal segments from the left.
std::optional<std::vector<bool>> match_score(const std::vector<std::string>& pattern,
                                             const std::vector<std::string>& path) {
    if (pattern.size() != path.size()) {
        return std::nullopt;
    }
    // One flag per segment, true for a literal. vector<bool> compares lexicographically with true
    // above false, so for "/a/b" the pattern "/a/{x}" (true, false) beats "/{y}/b" (false, true).
    std::vector<bool> score(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A parameter accepts any text, even an empty segment: "/pubkey/" matches "/pubkey/{ip}"
        // with an empty value.
        if (is_parameter(pattern[i])) {
            score[i] = false;
        } else if (pattern[i] == path[i]) {
            score[i] = true;
        } else {
            return std::nullopt;
        }
    }
    return score;
}

// Cuts the port off a Host value and keeps the brackets of an IPv6 literal: "[::1]:8990" gives
// "[::1]". The returned name means something only when `ok` is true, because a port with a
// non-digit clears `ok` and still returns the name.
std::string_view strip_port(std::string_view host, bool& ok) {
    ok = true;
    auto check_port = [&](std::string_view port) {
        ok = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) {
            ok = false;
            return {};
        }
        const auto rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                ok = false;
                return {};
            }
            check_port(rest.substr(1));
        }
        return host.substr(0, close + 1);
    }
    const auto colon = host.find(':');
    if (colon == std::string_view::npos) {
        return host;
    }
    if (host.find(':', colon + 1) != std::string_view::npos) {
        ok = false;  // a bare IPv6 address is not a valid Host
        return {};
    }
    check_port(host.substr(colon + 1));
    return host.substr(0, colon);
}

}  // namespace

// The first match wins when a header is repeated. The view points into this request's own storage,
// as it does for the two lookups below, and must not outlive it.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

// Compares the decoded key exactly, case included; of "a=1&a=2" the first value is returned.
std::optional<std::string_view> HttpRequest::query_param(std::string_view key) const {
    for (const auto& [k, v] : query) {
        if (k == key) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> HttpRequest::path_param(std::string_view name) const {
    for (const auto& [k, v] : path_params) {
        if (k == name) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

bool HttpRequest::has_json_content_type() const {
    const auto value = header("content-type");
    if (!value) {
        return false;
    }
    // Parameters such as "; charset=utf-8" are cut off. Without a ';' find gives npos, and substr
    // then takes the whole value.
    std::string mime(value->substr(0, value->find(';')));
    while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) {
        mime.pop_back();
    }
    std::transform(mime.begin(), mime.end(), mime.begin(), ascii_lower);
    constexpr std::string_view app = "application/";
    if (mime == "application/json") {
        return true;
    }
    // The 5 is the length of "+json". Requiring more than both parts together demands a subtype
    // name: "application/problem+json" passes, "application/+json" does not.
    return mime.starts_with(app) && mime.size() > app.size() + 5 && mime.ends_with("+json");
}

HttpRouter& HttpRouter::route(std::string_view method, std::string_view pattern,
                              HttpHandler handler) {
    auto segments = parse_pattern(pattern);
    for (const auto& r : routes_) {
        // Checked before anything is stored, so a refused route leaves the router unchanged. The
        // same shape under another method is allowed.
        if (r.method == method && same_shape(r.segments, segments)) {
            throw std::invalid_argument("route registered twice: " + std::string(method) + " " +
                                        std::string(pattern));
        }
    }
    routes_.push_back(Route{std::move(segments), std::string(method), std::move(handler)});
    return *this;
}

HttpRouter& HttpRouter::nest(std::string_view prefix, HttpRouter other) {
    auto prefix_segments = parse_pattern(prefix);
    // Splitting leaves an empty last segment for "/" and "/api/"; appending to it would yield
    // paths with a double slash.
    if (prefix_segments.back().empty()) {
        throw std::invalid_argument("nest prefix must not end with '/': " + std::string(prefix));
    }
    for (auto& r : other.routes_) {
        auto segments = prefix_segments;
        // The inner route "/" is the single empty segment and maps to the prefix itself: "/" under
        // "/api/v1" answers "/api/v1", not "/api/v1/". Only routes are carried over, not a
        // fallback set on `other`.
        if (r.segments != std::vector<std::string>{""}) {
            segments.insert(segments.end(), r.segments.begin(), r.segments.end());
        }
        for (const auto& mine : routes_) {
            if (mine.method == r.method && same_shape(mine.segments, segments)) {
                throw std::invalid_argument("nested route registered twice: " + r.method);
            }
        }
        routes_.push_back(Route{std::move(segments), std::move(r.method), std::move(r.handler)});
    }
    return *this;
}

// Once set, it takes requests that would otherwise get 404 or 405. A second call replaces the
// first handler.
HttpRouter& HttpRouter::fallback(HttpHandler handler) {
    fallback_ = std::move(handler);
    return *this;
}

// Exactly one of two outcomes results: a handler with its decoded parameters, or a null handler
// with `rejection` filled in. The handler pointer refers to this router's storage, so the router
// must stay alive and unchanged while it is used.
HttpRouter::Match HttpRouter::match(std::string_view method, std::string_view path) const {
    Match result;
    if (path.empty() || path.front() != '/') {
        if (fallback_) {
            result.handler = &*fallback_;
        } else {
            result.rejection = HttpResponse::empty(404);
        }
        return result;
    }
    const auto segments = split_path(path);
    const Route* best = nullptr;
    std::vector<bool> best_score;
    for (const auto& r : routes_) {
        auto score = match_score(r.segments, segments);
        // The method plays no part yet. Equal scores on one path mean the same shape, so it does
        // not matter which of them is kept.
        if (score && (best == nullptr || *score > best_score)) {
            best = &r;
            best_score = std::move(*score);
        }
    }
    if (best == nullptr) {
        if (fallback_) {
            result.handler = &*fallback_;
        } else {
            result.rejection = HttpResponse::empty(404);
        }
        return result;
    }
    // The method is looked up only among routes of the winning shape. With GET "/a/b" and POST
    // "/a/{x}", a POST to "/a/b" gets 405 and does not fall back to the parameter route.
    const Route* chosen = nullptr;
    for (const auto& r : routes_) {
        if (r.method == method && same_shape(r.segments, best->segments)) {
            chosen = &r;
            break;
        }
    }
    if (chosen == nullptr) {
        if (fallback_) {
            result.handler = &*fallback_;
        } else {
            result.rejection = HttpResponse::empty(405);
        }
        return result;
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Names come from the chosen route, not from `best`: routes of one shape may name their
        // parameters differently per method.
        const auto& s = chosen->segments[i];
        if (!is_parameter(s)) {
            continue;
        }
        auto decoded = percent_decode(segments[i], false);
        if (!decoded) {
            result.rejection = HttpResponse::text(
                400, "Invalid URL: Cannot parse `" + segments[i] + "` to a UTF-8 string");
            // Drops the parameters decoded before the bad one, so that a rejection carries none.
            result.params.clear();
            return result;
        }
        result.params.emplace_back(s.substr(1, s.size() - 2), std::move(*decoded));
    }
    result.handler = &chosen->handler;
    return result;
}

Result<std::string, Error> percent_decode(std::string_view text, bool plus_as_space) {
    auto out = percent_decode_bytes(text, plus_as_space);
    if (!is_utf8(out)) {
        return fail("not UTF-8 after percent-decoding");
    }
    return out;
}

// Splits on '&' and the first '=' before decoding, so "%26" and "%3D" stay inside their key or
// value. "a=1&&b&c=d=e" gives (a, 1), (b, empty) and (c, "d=e"), with order and duplicates kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        if (piece.empty()) {
            continue;
        }
        const auto eq = piece.find('=');
        const auto key = piece.substr(0, eq);
        const auto value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        pairs.emplace_back(utf8_lossy(percent_decode_bytes(key, true)),
                           utf8_lossy(percent_decode_bytes(value, true)));
    }
    return pairs;
}

// Accepts the usual loopback names and the address the server is bound to, on any port. Other
// names are refused without a DNS lookup.
bool is_local_host(std::string_view host, const asio::ip::address& bound) {
    bool ok = false;
    const auto name = strip_port(host, ok);
    if (!ok || name.empty()) {
        return false;
    }
    if (iequals(name, "localhost") || name == "127.0.0.1" || name == "[::1]") {
        return true;
    }
    std::string_view literal = name;
    if (literal.front() == '[') {
        literal = literal.substr(1, literal.size() - 2);
    } else if (literal.find(':') != std::string_view::npos) {
        return false;
    }
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(std::string(literal), ec);
    if (ec) {
        return false;
    }
    // An IPv6 literal must be bracketed and an IPv4 one must not.
    if (addr.is_v6() != (name.front() == '[')) {
        return false;
    }
    if (addr.is_loopback() && (addr == asio::ip::address_v6::loopback() ||
                               addr == asio::ip::make_address_v4("127.0.0.1"))) {
        return true;
    }
    return !bound.is_unspecified() && addr == bound;
}

bool is_local_origin(std::string_view origin, const asio::ip::address& bound) {
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0) {
        return false;
    }
    const auto scheme = origin.substr(0, sep);
    const bool scheme_ok = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (!scheme_ok) {
        return false;
    }
    const auto rest = origin.substr(sep + 3);
    if (rest.find_first_of("/?#@") != std::string_view::npos) {
        return false;
    }
    return is_local_host(rest, bound);
}

}  // namespace ravelnet::api
