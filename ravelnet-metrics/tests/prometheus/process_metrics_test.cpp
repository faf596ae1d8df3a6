/*
 * Tests the process metrics at two levels. The parsers for the text of /proc are fed fixed
 * strings, broken ones included, and the registered families are then scraped from the running
 * test process and compared with what it does itself, such as starting threads or opening a file.
 * The parsers report failure through their return value and deliver results through an output
 * argument.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../src/prometheus/process_collector.hpp"
#include "exposition.hpp"
#include "ravelnet/metrics/registry.hpp"

namespace ravelnet {
namespace {

using detail::parse_boot_time;
using detail::parse_proc_stat;
using detail::ProcStat;

// Fields 3 to 52 of proc(5), with utime 14 = 250, stime 15 = 50, threads 20 = 7,
// starttime 22 = 12345, vsize 23 = 1000000, rss 24 = 300.
constexpr const char* kTail =
    " S 1 2 3 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 7 0 12345 1000000 300 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

TEST(ProcStat, FieldsAreCountedFromTheLastParenthesis) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // The truncated row ends after stime, so the thread count and the later fields are missing.
    // The "2x0" row starts with a digit, so a parser that stops at the first bad character and
    // takes 2 would wrongly accept it.
    const std::vector<Case> cases = {
        {"plain name", std::string("42 (ravelnet)") + kTail, true},
        // A command name may hold spaces and parentheses; splitting at the first ')' or at
        // spaces would shift every field.
        {"name with spaces and parentheses", std::string("42 (a) (b c)") + kTail, true},
        {"no parenthesis", std::string("42 ravelnet") + kTail, false},
        {"truncated", "42 (ravelnet) S 1 2 3 0 -1 4194560 100 0 0 0 250 50", false},
        {"not a number",
         std::string("42 (x) S 1 2 3 0 -1 4194560 100 0 0 0 2x0 50 0 0 20 0 7 0 "
                     "12345 1000000 300 0\n"),
         false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcStat stat;
        ASSERT_EQ(parse_proc_stat(c.text, stat), c.ok);
        // After a failed parse the contents of stat are not part of what is tested, so only the
        // return value counts.
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(stat.utime_ticks, 250u);
        EXPECT_EQ(stat.stime_ticks, 50u);
        EXPECT_EQ(stat.threads, 7);
        EXPECT_EQ(stat.start_ticks, 12345u);
        EXPECT_EQ(stat.vsize_bytes, 1000000u);
        EXPECT_EQ(stat.rss_pages, 300);
    }
}

// The btime line must be found among other lines. "btimex" shares its first letters and must not
// match, and a value that is not a number must fail.
TEST(ProcStat, BootTimeLine) {
    unsigned long long boot = 0;
    EXPECT_TRUE(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n", boot));
    EXPECT_EQ(boot, 1700000000u);
    EXPECT_FALSE(parse_boot_time("cpu  1 2 3\nbtimex 5\n", boot));
    EXPECT_FALSE(parse_boot_time("btime soon\n", boot));
}

class ProcessMetricsTest : public ::testing::Test {
  protected:
    testing::Exposition scrape() {
        // A new registry for each call, because registering the process metrics twice in the same
        // one is refused and a test may scrape more than once.
        MetricsRegistry registry;
        EXPECT_TRUE(register_process_metrics(registry).has_value());
        return testing::parse_exposition(render_metrics(registry));
    }
    static double value(const testing::Exposition& shown, const std::string& name) {
        // An ASSERT cannot be used in a function that returns a value, so a missing family is
        // recorded as a failure and -1 is returned instead of letting at() throw.
        EXPECT_EQ(shown.count(name), 1u) << name;
        if (shown.count(name) == 0) {
            return -1;
        }
        return std::stod(shown.at(name).samples.at(""));
    }
};

TEST_F(ProcessMetricsTest, FamiliesAndTypes) {
    const auto shown = scrape();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"process_cpu_seconds_total", "counter"},
        {"process_open_fds", "gauge"},
        {"process_max_fds", "gauge"},
        {"process_virtual_memory_bytes", "gauge"},
        {"process_resident_memory_bytes", "gauge"},
        {"process_start_time_seconds", "gauge"},
        {"process_threads", "gauge"},
    };
    EXPECT_EQ(shown.size(), expected.size());
    for (const auto& [name, type] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(shown.count(name), 1u);
        EXPECT_EQ(shown.at(name).type, type);
        EXPECT_FALSE(shown.at(name).help.empty());
        EXPECT_EQ(shown.at(name).samples.size(), 1u);
    }
}

TEST_F(ProcessMetricsTest, ValuesFollowTheProcess) {
    // Taken before the threads and the descriptor exist, as the later checks compare differences
    // and not absolute numbers, which depend on the test runner.
    const auto before = scrape();
    // Two more threads and one more descriptor must show in the next scrape.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    auto park = [&] {
        std::unique_lock lock(m);
        // The predicate is checked under the lock before waiting, so a thread that arrives after
        // notify_all sees release set and does not sleep forever.
        cv.wait(lock, [&] { return release; });
    };
    std::thread a(park);
    std::thread b(park);
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Has to happen while both threads are parked and fd is open. Descriptors that a scrape opens
    // for itself would count in both snapshots alike and cancel out.
    const auto during = scrape();
    ::close(fd);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    a.join();
    b.join();

    EXPECT_EQ(value(during, "process_threads"), value(before, "process_threads") + 2);
    EXPECT_EQ(value(during, "process_open_fds"), value(before, "process_open_fds") + 1);

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The expected value is the soft limit, rlim_cur, not the hard one.
    EXPECT_EQ(value(before, "process_max_fds"), static_cast<double>(limit.rlim_cur));

    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double start = value(before, "process_start_time_seconds");
    EXPECT_LE(start, now + 1);
    // The bound is loose, but a start time counted from boot instead of from the epoch, or left in
    // clock ticks, would fall far below it.
    EXPECT_GT(start, now - 24 * 3600.0) << "this test process started just now";

    EXPECT_GT(value(before, "process_resident_memory_bytes"), 0);
    EXPECT_GE(value(before, "process_virtual_memory_bytes"),
              value(before, "process_resident_memory_bytes"));
    // Equality is allowed, since little CPU time may pass between the two scrapes; the counter
    // just must not go back.
    EXPECT_GE(value(during, "process_cpu_seconds_total"),
              value(before, "process_cpu_seconds_total"));
}

}  // namespace
}  // namespace ravelnet
