#pragma once
// The standard process metrics, read from /proc/self at every collection. A value that cannot
// be read is left out of that collection; collecting never fails.
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace ravelnet::detail {

class ProcessCollector final : public prometheus::Collectable {
  public:
    std::vector<prometheus::MetricFamily> Collect() const override;
    static std::vector<std::string> family_names();
};

// The fields of /proc/<pid>/stat the collector uses, in their natural units.
struct ProcStat {
    unsigned long long utime_ticks = 0;
    unsigned long long stime_ticks = 0;
    long long threads = 0;
    unsigned long long start_ticks = 0;  // since boot
    unsigned long long vsize_bytes = 0;
    long long rss_pages = 0;
};

// Parses the text of /proc/<pid>/stat; false if it is malformed. The command name may hold
// spaces and parentheses, so fields are counted from its last ')'.
bool parse_proc_stat(std::string_view text, ProcStat& out);

// The "btime" line of /proc/stat: boot time in seconds since the epoch; false if absent.
bool parse_boot_time(std::string_view proc_stat_text, unsigned long long& out);

}  // namespace ravelnet::detail
