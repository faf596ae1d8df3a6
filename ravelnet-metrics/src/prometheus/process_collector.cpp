/*
 * Builds one family per process value from /proc and a few system calls, keeping nothing between
 * collections. Collect reads /proc/self/stat as one text, parse_proc_stat picks the fields out of
 * it, and the tick rate and page size from sysconf turn them into seconds and bytes. The start
 * time also needs /proc/stat, since the kernel gives it relative to boot. Failures travel up as
 * nullopt or false and drop just the families that depend on that value.
 */
#include "process_collector.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

namespace ravelnet::detail {

namespace {

// These names serve both family_names and Collect, so what is registered and what is produced
// cannot drift apart in spelling. A new metric has to be added to both.
constexpr std::string_view kCpuSeconds = "process_cpu_seconds_total";
constexpr std::string_view kOpenFds = "process_open_fds";
constexpr std::string_view kMaxFds = "process_max_fds";
constexpr std::string_view kVirtualMemory = "process_virtual_memory_bytes";
constexpr std::string_view kResidentMemory = "process_resident_memory_bytes";
constexpr std::string_view kStartTime = "process_start_time_seconds";
constexpr std::string_view kThreads = "process_threads";

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Reads up to the end instead of asking for a size first, because files under /proc commonly
    // report size 0. The extra parentheses keep this from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

// Accepts a word only if the number fills it completely: "12x", an empty word and a value too
// large for T all fail. "12x" still leaves 12 in the output, so callers must ignore it on false.
template <class T>
bool parse_number(std::string_view word, T& out) {
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
    return ec == std::errc() && end == word.data() + word.size();
}

prometheus::MetricFamily family(std::string_view name, std::string_view help,
                                prometheus::MetricType type, double value) {
    prometheus::MetricFamily f;
    f.name = std::string(name);
    f.help = std::string(help);
    f.type = type;
    prometheus::ClientMetric m;
    if (type == prometheus::MetricType::Counter) {
        m.counter.value = value;
    } else {
        m.gauge.value = value;
    }
    f.metric.push_back(std::move(m));
    return f;
}

std::optional<double> open_fds() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec) {
        return std::nullopt;
    }
    double count = 0;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return std::nullopt;
        }
        ++count;
    }
    return count;
}

}  // namespace

bool parse_proc_stat(std::string_view text, ProcStat& out) {
    // For "7 (a b) c) S 1" the search from the right finds the bracket before S, so S becomes
    // field 3 at index 0.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) {
        return false;
    }
    // Fields after the command name, numbered as in proc(5): the first one here is field 3.
    std::vector<std::string_view> fields;
    std::size_t pos = close + 1;
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) {
            ++pos;
        }
        const auto start = pos;
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '\n') {
            ++pos;
        }
        if (pos > start) {
            fields.push_back(text.substr(start, pos - start));
        }
    }
    // Field 14 is thus index 11. There is no bounds check inside, so the size test must come
    // before the first call; it asks for 22 entries because fields 1 and 2 were cut off, which
    // puts field 24 at index 21.
    auto field = [&](std::size_t number) { return fields[number - 3]; };
    if (fields.size() < 24 - 2) {
        return false;
    }
    // Stops at the first bad number, so the output may be partly filled when this returns false.
    return parse_number(field(14), out.utime_ticks) && parse_number(field(15), out.stime_ticks) &&
           parse_number(field(20), out.threads) && parse_number(field(22), out.start_ticks) &&
           parse_number(field(23), out.vsize_bytes) && parse_number(field(24), out.rss_pages);
}

bool parse_boot_time(std::string_view text, unsigned long long& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const auto line = text.substr(pos, end - pos);
        constexpr std::string_view kPrefix = "btime ";
        // On a line shorter than the prefix, substr returns what there is, and the comparison
        // simply fails.
        if (line.substr(0, kPrefix.size()) == kPrefix) {
            return parse_number(line.substr(kPrefix.size()), out);
        }
        pos = end + 1;
    }
    return false;
}

// Claims all seven names at registration, even though a single collection may yield fewer.
std::vector<std::string> ProcessCollector::family_names() {
    return {std::string(kCpuSeconds),    std::string(kOpenFds),        std::string(kMaxFds),
            std::string(kVirtualMemory), std::string(kResidentMemory), std::string(kStartTime),
            std::string(kThreads)};
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> out;
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const long page_size = ::sysconf(_SC_PAGESIZE);

    ProcStat stat;
    const auto stat_text = read_file("/proc/self/stat");
    // One flag for the CPU, memory, start time and thread values, which come from the same read
    // and are left out together. sysconf gives -1 on failure, hence the tests for a positive tick
    // rate and page size.
    const bool have_stat =
        stat_text && parse_proc_stat(*stat_text, stat) && ticks_per_second > 0 && page_size > 0;
    if (have_stat) {
        const double ticks = static_cast<double>(ticks_per_second);
        // With 150 user and 50 system ticks at 100 ticks per second, this gives 2 seconds.
        out.push_back(family(kCpuSeconds, "Total user and system CPU time spent in seconds.",
                             MetricType::Counter,
                             static_cast<double>(stat.utime_ticks + stat.stime_ticks) / ticks));
    }
    if (auto fds = open_fds()) {
        out.push_back(
            family(kOpenFds, "Number of open file descriptors.", MetricType::Gauge, *fds));
    }
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        out.push_back(family(kMaxFds, "Maximum number of open file descriptors.", MetricType::Gauge,
                             static_cast<double>(limit.rlim_cur)));
    }
    if (have_stat) {
        out.push_back(family(kVirtualMemory, "Virtual memory size in bytes.", MetricType::Gauge,
                             static_cast<double>(stat.vsize_bytes)));
        out.push_back(family(kResidentMemory, "Resident memory size in bytes.", MetricType::Gauge,
                             static_cast<double>(stat.rss_pages) * static_cast<double>(page_size)));
        unsigned long long boot_time = 0;
        const auto proc_stat = read_file("/proc/stat");
        if (proc_stat && parse_boot_time(*proc_stat, boot_time)) {
            // Boot time 1000 and 250 start ticks at 100 per second give 1002.5; dividing as double
            // keeps the fraction.
            out.push_back(
                family(kStartTime, "Start time of the process since unix epoch in seconds.",
                       MetricType::Gauge,
                       static_cast<double>(boot_time) + static_cast<double>(stat.start_ticks) /
                                                            static_cast<double>(ticks_per_second)));
        }
        out.push_back(family(kThreads, "Number of OS threads in the process.", MetricType::Gauge,
                             static_cast<double>(stat.threads)));
    }
    return out;
}

}  // namespace ravelnet::detail
