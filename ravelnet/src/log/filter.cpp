// Filter directives in the RUST_LOG syntax.
#include <algorithm>
#include <cstdlib>

#include "ravelnet/log.hpp"

namespace ravelnet::log {

namespace {

// Folds only ASCII letters and ignores the locale. The size check comes first because std::equal
// reads as many bytes of b as a has.
bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Target names are word characters, ':' and '-'; bytes above 0x7f are let through so that
// non-ASCII word characters pass as well.
bool is_target_char(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || u >= 0x80;
}

}  // namespace

std::string_view to_string(Level level) noexcept {
    return to_string(to_filter(level));
}

std::string_view to_string(LevelFilter level) noexcept {
    switch (level) {
        case LevelFilter::off:
            return "off";
        case LevelFilter::error:
            return "error";
        case LevelFilter::warn:
            return "warn";
        case LevelFilter::info:
            return "info";
        case LevelFilter::debug:
            return "debug";
        case LevelFilter::trace:
            return "trace";
    }
    return "off";
}

// Takes a digit or a level name in any case: "3" yields the enumerator whose underlying value is
// 3, so the numbering of LevelFilter is part of the syntax. Empty text matches no name and yields
// nullopt.
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
        return static_cast<LevelFilter>(text[0] - '0');
    }
    for (auto level : {LevelFilter::off, LevelFilter::error, LevelFilter::warn, LevelFilter::info,
                       LevelFilter::debug, LevelFilter::trace}) {
        if (iequals(text, to_string(level))) {
            return level;
        }
    }
    return std::nullopt;
}

// The empty target is a prefix of every target, so this single directive decides for all of them.
Filter::Filter(LevelFilter level) : directives_{{std::string{}, level}} {}

// Turns "info,ravelnet::log=debug" into two directives, ravelnet::log at debug and then the empty
// target at info. One bad item fails the whole text; nothing is applied in part.
Result<Filter, Error> Filter::parse(std::string_view text, LevelFilter fallback) {
    Filter filter(fallback);
    std::vector<Directive> parsed;
    bool any = false;
    std::size_t pos = 0;
    while (true) {
        const auto comma = text.find(',', pos);
        const auto item = text.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
        // Empty items are skipped, so ",info," reads the same as "info".
        if (!item.empty()) {
            auto invalid = [&] {
                return fail(fmt::format("invalid filter directive \"{}\"", item));
            };
            any = true;
            auto name = item.substr(0, item.find('='));
            // A target with no level, "ravelnet" or "ravelnet=", is enabled down to trace.
            auto level = LevelFilter::trace;
            // The whole item is tested, so "debug" is a level while "debug=info" names a target
            // called debug.
            const auto bare = parse_level_filter(item);
            if (bare) {
                // A bare level is the level of every target.
                name = {};
                level = *bare;
            } else if (name.size() < item.size()) {
                // Only the first '=' splits the item; "a=b=c" leaves "b=c" here, which is no
                // level, and is refused.
                const auto level_text = item.substr(name.size() + 1);
                if (!level_text.empty()) {
                    auto l = parse_level_filter(level_text);
                    if (!l) {
                        return invalid();
                    }
                    level = *l;
                }
            }
            // A span selector ("target[span]") is read but can never match: this system
            // writes no spans.
            bool span = false;
            // The first ']' must also be the last character: "a[b]" leaves the name "a", while
            // "a[b]c" is refused. back() is valid since name holds at least the '['.
            if (const auto open = name.find('['); open != std::string_view::npos) {
                if (name.back() != ']' || name.find(']') != name.size() - 1) {
                    return invalid();
                }
                span = true;
                name = name.substr(0, open);
            }
            if (!std::all_of(name.begin(), name.end(), is_target_char)) {
                return invalid();
            }
            // all_of accepts an empty name, so "=debug" has to be caught here.
            if (name.empty() && !span && !bare) {
                return invalid();
            }
            // A span item still counts in `any`: "[x]" alone gives a filter without directives,
            // which enables nothing, not the fallback.
            if (!span) {
                parsed.push_back({std::string(name), level});
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        pos = comma + 1;
    }
    // The fallback holds only for text without items. Otherwise the parsed directives replace it
    // entirely, and a target that none of them matches is off.
    if (!any) {
        return filter;
    }
    // Most specific first; for equal targets the later directive wins.
    std::vector<Directive> ordered;
    for (auto& d : parsed) {
        auto same = std::find_if(ordered.begin(), ordered.end(),
                                 [&](const Directive& o) { return o.target == d.target; });
        if (same != ordered.end()) {
            same->level = d.level;
        } else {
            ordered.push_back(std::move(d));
        }
    }
    // Longest target first lets enabled() stop at its first match. Targets are unique by now, and
    // two different prefixes of equal length cannot both match one target.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    filter.directives_ = std::move(ordered);
    return filter;
}

// An unset variable counts as empty text and gives the fallback; a malformed one gives the error.
Result<Filter, Error> Filter::from_env(LevelFilter fallback, const char* variable) {
    const char* value = std::getenv(variable);
    return parse(value ? std::string_view(value) : std::string_view{}, fallback);
}

// The first match is final even when it refuses: with "info,ravelnet::log=error", an info event of
// ravelnet::log is not rescued by the general info directive.
bool Filter::enabled(Level level, const Target& target) const noexcept {
    for (const auto& d : directives_) {
        if (target.starts_with(d.target)) {
            return passes(level, d.level);
        }
    }
    return false;
}

// The most verbose level that some target may have; install() publishes it as the process-wide
// limit. Without directives it is off.
LevelFilter Filter::max_level() const noexcept {
    auto max = LevelFilter::off;
    for (const auto& d : directives_) {
        max = std::max(max, d.level);
    }
    return max;
}

}  // namespace ravelnet::log
