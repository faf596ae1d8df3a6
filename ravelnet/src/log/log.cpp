// Dispatch of log events to the process-wide sink, and the two line formats.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "ravelnet/log.hpp"

namespace ravelnet::log {

namespace {

// Shared as const and replaced as a whole, so a reader gets a filter and a sink that were
// installed together.
struct State {
    Filter filter;
    std::shared_ptr<Sink> sink;
};

// One write(2) per line, straight to the descriptor: no stdio buffer can keep a failed line
// around for the next one. A line that cannot be written (the reader of a pipe is gone, the
// disk is full) is dropped; the program goes on.
class LineSink final : public Sink {
  public:
    // The descriptor is borrowed; nothing in this class closes it.
    LineSink(OutputFormat format, int fd) : format_(format), fd_(fd) {}

    void write(const Record& record) override {
        // The line is built before the lock is taken, so threads wait for each other only during
        // the write.
        auto line =
            format_ == OutputFormat::logfmt ? format_logfmt(record) : format_compact(record);
        line += '\n';
        // Held over the whole loop in write_all, so that a line written in several pieces is not
        // mixed with another line of this sink. A second sink on the same descriptor has its own
        // mutex.
        std::lock_guard lock(mutex_);
        write_all(line);
    }

  private:
    void write_all(std::string_view data) noexcept {
        while (!data.empty()) {
            const auto n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero also ends the loop; retrying on it could spin forever. Bytes already written
            // stay in the output as a partial line.
            if (n <= 0) {
                return;
            }
            // A short write goes on with the rest: 60 of 100 bytes written leaves 40 for the next
            // round.
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    OutputFormat format_;
    int fd_;
    std::mutex mutex_;
};

// In force until the first install(). Its level has to agree with the initial value of
// g_max_level.
std::shared_ptr<const State> initial_state() {
    return std::make_shared<const State>(
        State{Filter(LevelFilter::warn),
              std::make_shared<LineSink>(OutputFormat::compact, STDERR_FILENO)});
}

// A plain mutex around the pointer: libstdc++'s atomic<shared_ptr> hides its lock from
// ThreadSanitizer, and the lock is only taken for events that pass the level check.
class CurrentState {
  public:
    // Returns an owning copy, so a caller can use the filter and sink without the lock while
    // another thread stores a new state.
    std::shared_ptr<const State> load() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void store(std::shared_ptr<const State> next) {
        std::lock_guard lock(mutex_);
        state_.swap(next);
        // The previous state is released after the lock, outside of any sink call.
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const State> state_ = initial_state();
};

// Built on first use, so logging from another file's static initializer finds a constructed state;
// C++ makes that first call thread-safe.
CurrentState& state() {
    static CurrentState current;
    return current;
}

// Appends UTC time with six fractional digits.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    // floor rather than a truncating cast keeps the fraction non-negative before 1970 too: -0.25 s
    // becomes second -1 plus 750000 microseconds.
    const auto secs = floor<seconds>(since);
    const auto micros = duration_cast<microseconds>(since - secs).count();
    const std::time_t t = secs.count();
    std::tm tm{};
    gmtime_r(&t, &tm);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   micros);
}

// Bytes from 0x80 up are not counted as control characters, so UTF-8 text passes unchanged.
bool is_control(unsigned char c) noexcept {
    return c < 0x20 || c == 0x7f;
}

void append_escaped_char(std::string& out, char c) {
    switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(c));
    }
}

// Control characters written out as escapes, so that text from the network cannot start a
// new line that looks like an event of its own.
void append_one_line(std::string& out, std::string_view text) {
    for (char c : text) {
        if (is_control(static_cast<unsigned char>(c))) {
            append_escaped_char(out, c);
        } else {
            out += c;
        }
    }
}

// Keys cannot be quoted, so bytes that would end or split them become '_': "a b=c" turns into
// "a_b_c". An empty key becomes "_" so that the pair still has a name. Different keys may thus end
// up equal.
void append_logfmt_key(std::string& out, std::string_view key) {
    if (key.empty()) {
        out += '_';
        return;
    }
    for (char c : key) {
        const auto u = static_cast<unsigned char>(c);
        out += (u <= 0x20 || u == 0x7f || c == '=' || c == '"') ? '_' : c;
    }
}

}  // namespace

std::string Target::to_string() const {
    std::string out(head);
    if (!room.empty()) {
        out += "::";
        out += room;
    }
    return out;
}

std::string Field::value() const {
    fmt::memory_buffer buf;
    format_value(buf);
    return fmt::to_string(buf);
}

// Returns plain words as they are and quotes the rest, so a value stays one token. An empty value
// becomes a pair of quotes. A backslash forces quoting too, because it is doubled inside quotes;
// this keeps a literal backslash followed by n distinct from an escaped newline.
std::string logfmt_value(std::string_view value) {
    bool quote = value.empty();
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '=' || c == '"' || c == '\\') {
            quote = true;
            break;
        }
    }
    if (!quote) {
        return std::string(value);
    }
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (is_control(static_cast<unsigned char>(c))) {
            append_escaped_char(out, c);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Target is appended as it stands, while message, keys and values go through append_one_line.
// Values are not quoted, so one with spaces cannot be split off reliably; format_logfmt is the
// form for parsing.
std::string format_compact(const Record& record) {
    std::string out;
    out.reserve(64 + record.message.size());
    append_timestamp(out, record.time);
    fmt::format_to(std::back_inserter(out), " {:>5} ", [&] {
        std::string upper(to_string(record.level));
        for (auto& c : upper) {
            // Holds only for 'a' to 'z', which is all that to_string(Level) returns; a name with a
            // digit or dash would be garbled.
            c = static_cast<char>(c - 'a' + 'A');
        }
        return upper;
    }());
    out += record.target;
    out += ": ";
    append_one_line(out, record.message);
    for (const auto& [key, value] : record.fields) {
        out += ' ';
        append_one_line(out, key);
        out += '=';
        append_one_line(out, value);
    }
    return out;
}

std::string format_logfmt(const Record& record) {
    std::string out = "ts=";
    append_timestamp(out, record.time);
    out += " level=";
    // Needs no quoting, being one of the fixed lowercase words.
    out += to_string(record.level);
    out += " target=";
    out += logfmt_value(record.target);
    out += " message=";
    out += logfmt_value(record.message);
    for (const auto& [key, value] : record.fields) {
        out += ' ';
        append_logfmt_key(out, key);
        out += '=';
        out += logfmt_value(value);
    }
    return out;
}

std::shared_ptr<Sink> make_stdout_sink(OutputFormat format) {
    // Text printed through stdio before the first event keeps its place before it.
    std::fflush(stdout);
    return std::make_shared<LineSink>(format, STDOUT_FILENO);
}

std::shared_ptr<Sink> make_stderr_sink(OutputFormat format) {
    return std::make_shared<LineSink>(format, STDERR_FILENO);
}

// Replaces filter and sink for the whole process. The sink must not be null, since dispatch()
// calls it without a check.
void install(Filter filter, std::shared_ptr<Sink> sink) {
    RAVELNET_EXPECT(sink != nullptr, "a log sink is always given; qed");
    // Read before the filter is moved into the new state below.
    const auto max = static_cast<std::uint8_t>(filter.max_level());
    state().store(std::make_shared<const State>(State{std::move(filter), std::move(sink)}));
    // Relaxed order is enough because the number guards no other data; the state itself is handed
    // over under its mutex. For a moment another thread may pair the new state with the old limit.
    detail::g_max_level.store(max, std::memory_order_relaxed);
}

namespace detail {

std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(LevelFilter::warn)};

// Asks the installed filter about the exact target, at the cost of the state mutex. The temporary
// pointer keeps the state alive until the call returns.
bool enabled_slow(Level level, const Target& target) noexcept {
    return state().load()->filter.enabled(level, target);
}

// Formats the event and passes it to the current sink. The filter is not consulted here, so the
// decision to log must already have been made.
void dispatch(Level level, const Target& target, Fields fields, fmt::string_view format,
              fmt::format_args args) noexcept {
    try {
        // Loaded once and held to the end: an install() during formatting neither destroys the
        // sink in use nor switches sinks midway.
        const auto current = state().load();
        Record record{level, {}, {}, {}, std::chrono::system_clock::now()};
        // The record holds views of this string and of the message buffer, so both must outlive
        // the write() call. A sink that keeps an event has to copy them, as CaptureSink does.
        const auto target_text = target.to_string();
        record.target = target_text;
        fmt::memory_buffer message;
        try {
            fmt::vformat_to(std::back_inserter(message), format, args);
        } catch (const fmt::format_error& e) {
            // Drops what was formatted before the error, so the line carries only the notice. The
            // event still goes out with its target and fields.
            message.clear();
            fmt::format_to(std::back_inserter(message), "<format error: {}>", e.what());
        }
        record.message = std::string_view(message.data(), message.size());
        record.fields.reserve(fields.size());
        for (const auto& field : fields) {
            record.fields.emplace_back(field.key(), field.value());
        }
        current->sink->write(record);
    } catch (...) {
        // Logging never takes the program down; an event that cannot be written is lost.
    }
}

}  // namespace detail

// ---- Capture ----

class Capture::CaptureSink final : public Sink {
  public:
    void write(const Record& record) override {
        // Makes owned copies, since the views in the record end with dispatch(). The lock is
        // needed only for the append.
        Event event{record.level, std::string(record.target), std::string(record.message), {}};
        for (const auto& [key, value] : record.fields) {
            event.fields.emplace_back(std::string(key), value);
        }
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    // Returns a snapshot by value, as other threads may append while the caller reads.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// Both halves of what install() sets, so that the destructor can put them back together.
struct Capture::Previous {
    std::shared_ptr<const State> state;
    std::uint8_t max_level;
};

// With duplicate keys the first field wins.
std::optional<std::string> Capture::Event::field(std::string_view key) const {
    for (const auto& [k, v] : fields) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

// The previous state is saved in the initializer list, before install() in the body replaces it.
Capture::Capture(Filter filter)
    : sink_(std::make_shared<CaptureSink>()),
      previous_(std::make_unique<Previous>(
          Previous{state().load(), detail::g_max_level.load(std::memory_order_relaxed)})) {
    install(std::move(filter), sink_);
}

// Restores what was in force at construction, dropping any install() made since. Nested captures
// must therefore end in reverse order, or an outer capture's sink comes back after its end.
Capture::~Capture() {
    state().store(previous_->state);
    detail::g_max_level.store(previous_->max_level, std::memory_order_relaxed);
}

std::vector<Capture::Event> Capture::events() const {
    return sink_->events();
}

// Compares the whole formatted message, not a part of it, and ignores level, target and fields.
bool Capture::contains(std::string_view message) const {
    for (const auto& e : sink_->events()) {
        if (e.message == message) {
            return true;
        }
    }
    return false;
}

}  // namespace ravelnet::log
