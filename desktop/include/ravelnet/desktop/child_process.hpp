#pragma once
// A child process with piped standard output and standard error, ended by the kill signal when
// dropped while it still runs.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ravelnet/result.hpp"

namespace ravelnet::desktop {

class ChildProcess {
  public:
    // Starts `program` (looked up in PATH when it has no slash) with `args` after it. Standard
    // input, the environment and the working directory are the caller's.
    static Result<ChildProcess, std::error_code> spawn(const std::string& program,
                                                       const std::vector<std::string>& args);

    // A process of an earlier run of the client that still runs (no longer its child, so no
    // pipes): named by its pid and start time, so that a reused pid is not taken for it. It
    // counts as ended once no process with both is there (or only its zombie); it is never
    // signalled on drop, and its exit code is unknown (-1).
    static ChildProcess adopt(pid_t pid, std::uint64_t start_time);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Sends the kill signal when the child has not been seen to end, and leaves a background
    // reaper so that no zombie stays behind.
    ~ChildProcess();

    pid_t id() const noexcept { return pid_; }

    // The read ends of the pipes, handed over once (the caller owns them afterwards); -1 when
    // already taken.
    int take_stdout() noexcept;
    int take_stderr() noexcept;

    // Without blocking: the exit code when the child has ended (-1 when a signal ended it),
    // none while it runs; an error when the query fails.
    Result<std::optional<int>, std::error_code> try_wait();
    // Blocks until the child ends.
    Result<int, std::error_code> wait();
    // Sends SIGKILL; an error when the signal cannot be sent (or the child was reaped).
    std::error_code kill();
    // Sends `signal`; an error when it cannot be sent (EPERM for a child that runs with other
    // rights), or no_such_process once the child was reaped.
    std::error_code signal(int signal);

  private:
    ChildProcess() = default;
    void release() noexcept;

    // Whether the adopted process is still the one named.
    bool adopted_alive() const;

    pid_t pid_ = -1;
    std::optional<std::uint64_t> adopted_start_;
    bool reaped_ = false;
    int exit_code_ = 0;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
};

}  // namespace ravelnet::desktop
