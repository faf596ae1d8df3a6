#include "ravelnet/desktop/child_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ravelnet::desktop {
namespace {

std::string read_all(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

TEST(ChildProcess, PipesBothStreamsAndReportsTheExitCode) {
    auto c = ChildProcess::spawn("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(read_all(c->take_stdout()), "out\n");
    EXPECT_EQ(read_all(c->take_stderr()), "err\n");
    EXPECT_EQ(c->take_stdout(), -1);
    auto code = c->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3);
    EXPECT_EQ(*c->try_wait(), std::optional<int>(3));
}

TEST(ChildProcess, TryWaitDoesNotBlockAndKillEndsWithMinusOne) {
    auto c = ChildProcess::spawn("sleep", {"30"});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(*c->try_wait(), std::nullopt);
    EXPECT_FALSE(c->kill());
    EXPECT_EQ(*c->wait(), -1);
    EXPECT_TRUE(c->kill());  // nothing left to signal
}

TEST(ChildProcess, AMissingProgramIsASpawnError) {
    auto c = ChildProcess::spawn("/nonexistent/program", {});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().value(), ENOENT);
}

TEST(ChildProcess, DroppingARunningChildKillsIt) {
    pid_t pid = -1;
    {
        auto c = ChildProcess::spawn("sleep", {"30"});
        ASSERT_TRUE(c);
        pid = c->id();
    }
    // The background reaper collects it; then the pid is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace ravelnet::desktop
