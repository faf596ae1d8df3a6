#pragma once
// Structured logging: a message plus named fields, five levels, a target per call, a
// process-wide filter in the RUST_LOG directive syntax and one output sink (compact text or
// logfmt).
//
//   ravelnet::log::info("Stream to {} is closed", id);
//   ravelnet::log::debug({{"peer.endpoint", ep}}, "Adding peer {}", n);
//
// The free functions take their target from the source file: a file under ravelnet/src/<room>/
// logs as "ravelnet::<room>", ravelnet-api/*/src/<sub>/ as "ravelnet_api::<sub>", ravelnet-cli
// and ravelnet-metrics as "ravelnet_cli" and "ravelnet_metrics", everything else as "ravelnet".
// Where another target is wanted, use a Logger:
//
//   constexpr ravelnet::log::Logger kLog{"ravelnet_api::rpc"};
//   kLog.debug({{"peer.endpoint", text}}, "Attempting to add peer via RPC");
//
// A call whose level is off costs one relaxed atomic load (plus a directive scan when some
// target is more verbose): neither the message nor the field values are formatted.
// Field values are held by reference until the call returns: pass them in the call itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ravelnet/result.hpp"

namespace ravelnet::log {

// Ordered by verbosity: a filter at level L passes every event whose level is L or less verbose.
enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };
// The most verbose level a filter passes; `off` passes nothing.
enum class LevelFilter : std::uint8_t {
    off = 0,
    error = 1,
    warn = 2,
    info = 3,
    debug = 4,
    trace = 5
};

constexpr LevelFilter to_filter(Level level) noexcept {
    return static_cast<LevelFilter>(static_cast<std::uint8_t>(level));
}
constexpr bool passes(Level level, LevelFilter filter) noexcept {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "error", "warn", "info", "debug", "trace" (and "off" for the filter).
std::string_view to_string(Level level) noexcept;
std::string_view to_string(LevelFilter level) noexcept;
// Level names in any case, or the digits 0 (off) to 5 (trace).
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

// The module an event comes from, held in two pieces so that it can be derived at compile time
// from the source file without building a string: "<head>::<room>", or "<head>" alone.
struct Target {
    std::string_view head;
    std::string_view room;

    constexpr Target() = default;
    constexpr Target(std::string_view h, std::string_view r = {}) : head(h), room(r) {}
    constexpr std::size_t size() const noexcept {
        return room.empty() ? head.size() : head.size() + 2 + room.size();
    }
    constexpr char operator[](std::size_t i) const noexcept {
        if (i < head.size()) {
            return head[i];
        }
        i -= head.size();
        return i < 2 ? ':' : room[i - 2];
    }
    constexpr bool starts_with(std::string_view prefix) const noexcept {
        if (prefix.size() > size()) {
            return false;
        }
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            if ((*this)[i] != prefix[i]) {
                return false;
            }
        }
        return true;
    }
    std::string to_string() const;
};

namespace detail {

consteval std::string_view next_component(std::string_view rest) {
    const auto slash = rest.find('/');
    // A file directly in the source folder has no room.
    return slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
}

consteval Target target_of_file(std::string_view file) {
    struct Root {
        std::string_view marker;
        std::string_view head;
    };
    constexpr Root roots[] = {
        {"/ravelnet/src/", "ravelnet"},
        {"/ravelnet-api/server/src/", "ravelnet_api"},
        {"/ravelnet-api/types/src/", "ravelnet_api"},
        {"/ravelnet-cli/src/", "ravelnet_cli"},
        {"/ravelnet-metrics/src/", "ravelnet_metrics"},
    };
    for (const auto& root : roots) {
        const auto at = file.rfind(root.marker);
        if (at != std::string_view::npos) {
            return Target{root.head, next_component(file.substr(at + root.marker.size()))};
        }
    }
    return Target{"ravelnet"};
}

}  // namespace detail

// The format string of one call, checked at compile time, with the target of the calling file.
template <class... Args>
struct FormatString {
    template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
    // __builtin_FILE rather than std::source_location: clang 14 (the fuzz build) cannot
    // provide the latter with this standard library.
    consteval FormatString(const S& s, const char* file = __builtin_FILE())
        : str(s), target(detail::target_of_file(file)) {}

    fmt::format_string<Args...> str;
    Target target;
};

// One named field. The value is kept by reference and formatted only when the event is written;
// anything with an fmt formatter or a to_string() member can be a value.
class Field {
  public:
    template <class T>
    Field(std::string_view key, const T& value) noexcept
        : key_(key), value_(&value), write_(&write_value<T>) {}

    std::string_view key() const noexcept { return key_; }
    void format_value(fmt::memory_buffer& out) const { write_(value_, out); }
    std::string value() const;

  private:
    template <class T>
    static void write_value(const void* value, fmt::memory_buffer& out) {
        const T& v = *static_cast<const T*>(value);
        if constexpr (fmt::is_formattable<T>::value) {
            fmt::format_to(std::back_inserter(out), "{}", v);
        } else {
            static_assert(
                requires { v.to_string(); },
                "a field value needs an fmt formatter or a to_string() member");
            const auto text = v.to_string();
            out.append(text.data(), text.data() + text.size());
        }
    }

    std::string_view key_;
    const void* value_;
    void (*write_)(const void*, fmt::memory_buffer&);
};

using Fields = std::initializer_list<Field>;

// One event as handed to a sink; all views are valid for the duration of the call.
struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::vector<std::pair<std::string_view, std::string>> fields;
    std::chrono::system_clock::time_point time;
};

// Where events go. Called from any thread; implementations serialise their own output.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// Which target prefix gets which level, parsed from RUST_LOG-style directives:
// comma-separated `level`, `target` (meaning trace) or `target=level`; the most specific
// (longest) matching target decides, and a later directive for the same target replaces an
// earlier one.
class Filter {
  public:
    // Every target at `level`.
    explicit Filter(LevelFilter level = LevelFilter::info);

    // `fallback` applies when `directives` holds no directive at all. Fails with a text naming
    // the first directive that cannot be read.
    static Result<Filter, Error> parse(std::string_view directives, LevelFilter fallback);
    // The directives of an environment variable (unset counts as empty).
    static Result<Filter, Error> from_env(LevelFilter fallback, const char* variable = "RUST_LOG");

    bool enabled(Level level, const Target& target) const noexcept;
    bool enabled(Level level, std::string_view target) const noexcept {
        return enabled(level, Target{target});
    }
    // The most verbose level any target can reach.
    LevelFilter max_level() const noexcept;

  private:
    struct Directive {
        std::string target;  // empty: every target
        LevelFilter level;
    };
    std::vector<Directive> directives_;  // most specific first
};

// Output forms of the process-wide sink.
enum class OutputFormat { compact, logfmt };

// One line (without the line break):
//   compact: 2026-01-01T12:00:00.000000Z  INFO ravelnet::router: Router created key=value
//   logfmt:  ts=2026-01-01T12:00:00.000000Z level=info target=ravelnet::router message="..."
// Control characters are escaped in both forms, so that one event is always one line.
std::string format_compact(const Record& record);
std::string format_logfmt(const Record& record);
// A logfmt value, quoted and escaped where needed.
std::string logfmt_value(std::string_view value);

// Writes each event as one line to standard output, or standard error, with one write per
// line. A line that cannot be written is dropped.
std::shared_ptr<Sink> make_stdout_sink(OutputFormat format);
std::shared_ptr<Sink> make_stderr_sink(OutputFormat format);

// Replaces the process-wide filter and sink. Until the first call, warnings and errors go to
// standard error in the compact form.
void install(Filter filter, std::shared_ptr<Sink> sink);

// Collects events for tests; installs itself on construction and puts back the previous filter
// and sink on destruction.
class Capture final {
  public:
    struct Event {
        Level level;
        std::string target;
        std::string message;
        std::vector<std::pair<std::string, std::string>> fields;
        // The value of a field, or none.
        std::optional<std::string> field(std::string_view key) const;
    };

    explicit Capture(Filter filter = Filter(LevelFilter::trace));
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture();

    std::vector<Event> events() const;
    // Whether an event with exactly this message was written.
    bool contains(std::string_view message) const;

  private:
    class CaptureSink;
    std::shared_ptr<CaptureSink> sink_;
    struct Previous;
    std::unique_ptr<Previous> previous_;
};

namespace detail {

// The most verbose level of the installed filter; the fast check before anything else.
extern std::atomic<std::uint8_t> g_max_level;

bool enabled_slow(Level level, const Target& target) noexcept;
void dispatch(Level level, const Target& target, Fields fields, fmt::string_view format,
              fmt::format_args args) noexcept;

inline bool enabled(Level level, const Target& target) noexcept {
    if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) {
        return false;
    }
    return enabled_slow(level, target);
}

template <class... Args>
void log(Level level, const Target& target, Fields fields, fmt::format_string<Args...> format,
         Args&&... args) {
    if (!enabled(level, target)) {
        return;
    }
    dispatch(level, target, fields, format, fmt::make_format_args(args...));
}

}  // namespace detail

// Whether an event of this level and target would be written.
inline bool enabled(Level level, const Target& target) noexcept {
    return detail::enabled(level, target);
}

#define RAVELNET_LOG_LEVEL_FUNCTIONS(name, level_value)                                            \
    template <class... Args>                                                                       \
    void name(FormatString<std::type_identity_t<Args>...> format, Args&&... args) {                \
        detail::log(level_value, format.target, {}, format.str, std::forward<Args>(args)...);      \
    }                                                                                              \
    template <class... Args>                                                                       \
    void name(Fields fields, FormatString<std::type_identity_t<Args>...> format, Args&&... args) { \
        detail::log(level_value, format.target, fields, format.str, std::forward<Args>(args)...);  \
    }

RAVELNET_LOG_LEVEL_FUNCTIONS(error, Level::error)
RAVELNET_LOG_LEVEL_FUNCTIONS(warn, Level::warn)
RAVELNET_LOG_LEVEL_FUNCTIONS(info, Level::info)
RAVELNET_LOG_LEVEL_FUNCTIONS(debug, Level::debug)
RAVELNET_LOG_LEVEL_FUNCTIONS(trace, Level::trace)
#undef RAVELNET_LOG_LEVEL_FUNCTIONS

// A fixed target for every call made through it.
class Logger {
  public:
    constexpr explicit Logger(std::string_view target) noexcept : target_(target) {}
    constexpr const Target& target() const noexcept { return target_; }
    bool enabled(Level level) const noexcept { return detail::enabled(level, target_); }

#define RAVELNET_LOGGER_METHODS(name, level_value)                                               \
    template <class... Args>                                                                     \
    void name(FormatString<std::type_identity_t<Args>...> format, Args&&... args) const {        \
        detail::log(level_value, target_, {}, format.str, std::forward<Args>(args)...);          \
    }                                                                                            \
    template <class... Args>                                                                     \
    void name(Fields fields, FormatString<std::type_identity_t<Args>...> format, Args&&... args) \
        const {                                                                                  \
        detail::log(level_value, target_, fields, format.str, std::forward<Args>(args)...);      \
    }

    RAVELNET_LOGGER_METHODS(error, Level::error)
    RAVELNET_LOGGER_METHODS(warn, Level::warn)
    RAVELNET_LOGGER_METHODS(info, Level::info)
    RAVELNET_LOGGER_METHODS(debug, Level::debug)
    RAVELNET_LOGGER_METHODS(trace, Level::trace)
#undef RAVELNET_LOGGER_METHODS

  private:
    Target target_;
};

}  // namespace ravelnet::log
