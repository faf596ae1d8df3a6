// One client per data folder, the record of the daemon it started, and why a daemon ended.
#include <gtest/gtest.h>

#include <unistd.h>

#include "../support/fake_daemon.hpp"
#include "ravelnet/desktop/run_record.hpp"
#include "ravelnet/desktop/sidecar.hpp"

namespace ravelnet::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(ClientLock, OneClientPerDataFolder) {
    TempDir tmp;
    {
        auto first = ClientLock::acquire(tmp.path());
        ASSERT_TRUE(first) << first.error().to_string();
        // A second client (another open of the file, as another process would have) is told
        // who holds the folder.
        auto second = ClientLock::acquire(tmp.path());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().to_string(), "another client runs with the data folder " +
                                                  tmp.path().string() + " (pid " +
                                                  std::to_string(::getpid()) + ")");
        // Another folder is another client's.
        TempDir other;
        EXPECT_TRUE(ClientLock::acquire(other.path()));
    }
    // Released with its holder.
    EXPECT_TRUE(ClientLock::acquire(tmp.path()));
}

TEST(RunRecord, WrittenWholeAndReadBack) {
    TempDir tmp;
    EXPECT_FALSE(read_run_record(tmp.path()));
    const RunRecord r{4242, 987654321, 40123, std::string(64, 'a')};
    ASSERT_TRUE(write_run_record(tmp.path(), r));
    EXPECT_EQ(read_run_record(tmp.path()), r);
    EXPECT_EQ(testing::file_mode(tmp.path() / "daemon-run.json"), 0600u);
    const RunRecord without_key{7, 8, 9, std::nullopt};
    ASSERT_TRUE(write_run_record(tmp.path(), without_key));
    EXPECT_EQ(read_run_record(tmp.path()), without_key);
    EXPECT_FALSE(fs::exists(tmp.path() / "daemon-run.json.tmp"));
    for (const char* bad :
         {"", "{", "[]", R"({"pid":0,"startTime":1,"apiPort":2})", R"({"pid":1,"startTime":1})",
          R"({"pid":"1","startTime":1,"apiPort":2})"}) {
        SCOPED_TRACE(bad);
        write_file(tmp.path() / "daemon-run.json", bad);
        EXPECT_FALSE(read_run_record(tmp.path()));
    }
    remove_run_record(tmp.path());
    EXPECT_FALSE(fs::exists(tmp.path() / "daemon-run.json"));
}

TEST(ExitReason, TheLastErrorLineOfTheOutput) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::optional<std::string> reason;
    };
    const std::string long_line = "[stderr] Error: " + std::string(400, 'x');
    const Case cases[] = {
        {"no output", {}, std::nullopt},
        {"nothing that reports an error",
         {"[stdout] Router created. Pubkey: ab", "[stdout] fake daemon pid 7"},
         std::nullopt},
        {"the bind failure, colours and prefix removed",
         {"[stdout] \x1b[32m INFO\x1b[0m starting",
          "[stderr] \x1b[31mERROR\x1b[0m api: bind 127.0.0.1:4000: Address already in use",
          "[stdout] shutting down"},
         "ERROR api: bind 127.0.0.1:4000: Address already in use"},
        {"the last of several",
         {"[stderr] error: one", "[stderr] Permission denied"},
         "Permission denied"},
        {"cut to a bounded length", {long_line}, "Error: " + std::string(293, 'x') + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exit_reason(c.lines), c.reason);
    }
    // Only the last 20 lines are looked at: an old error is not the reason of this end.
    std::vector<std::string> old = {"[stderr] error: long ago"};
    old.resize(21, "[stdout] fine");
    EXPECT_EQ(exit_reason(old), std::nullopt);
}

}  // namespace
}  // namespace ravelnet::desktop
