/*
 * Starts a program with its output on pipes, or takes charge of a process that is already running,
 * and gives both the same wait and signal interface. A spawned child is reaped with waitpid, while
 * an adopted one is watched by pid and start time, because only a parent can collect an exit
 * status. Once an end has been seen it is cached in reaped_ and exit_code_, and later waits and
 * signals rely on that instead of the pid. Destroying or overwriting the object kills a spawned
 * child but leaves an adopted one running.
 */
#include "ravelnet/desktop/child_process.hpp"

#include "ravelnet/desktop/ownership.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

extern char** environ;

namespace ravelnet::desktop {
namespace {

// Must be called right after the failing call, before anything else can change errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// A child that calls exit(3) gives 3; one ended by a signal has no exit code and gives -1.
int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Resetting to -1 makes a second call do nothing, so a number reused by another file is not closed
// by mistake.
void close_fd(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

// The program is looked up in PATH when its name has no slash. The child inherits standard input
// and the environment; its standard output and error go to the two pipes.
Result<ChildProcess, std::error_code> ChildProcess::spawn(const std::string& program,
                                                          const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return tl::unexpected(last_error());
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const auto e = last_error();
        ::close(out[0]);
        ::close(out[1]);
        return tl::unexpected(e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the target; every other pipe end closes at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    // These pointers borrow from `program` and `args`, which both outlive the spawn call. The list
    // must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's write ends are closed straight after this, on success as well as failure. If
    // they stayed open, a reader would not see end of file when the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        // posix_spawnp returns the error number and does not report it through errno, so
        // last_error() would not fit here.
        return tl::unexpected(std::error_code(rc, std::system_category()));
    }
    ChildProcess child;
    child.pid_ = pid;
    child.stdout_fd_ = out[0];
    child.stderr_fd_ = err[0];
    return child;
}

// The start time, as process_start_time() gives it, tells this process from a later one with the
// same pid. No pipes are attached.
ChildProcess ChildProcess::adopt(pid_t pid, std::uint64_t start_time) {
    ChildProcess p;
    p.pid_ = pid;
    p.adopted_start_ = start_time;
    return p;
}

bool ChildProcess::adopted_alive() const {
    return process_alive(pid_, *adopted_start_);
}

// The source is left with pid -1 and no descriptors, so its destructor neither kills the child nor
// closes the pipes now owned here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      adopted_start_(std::exchange(other.adopted_start_, std::nullopt)),
      reaped_(other.reaped_),
      exit_code_(other.exit_code_),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Assigning over a live spawned child kills it, since nothing would be left to own it.
        release();
        pid_ = std::exchange(other.pid_, -1);
        adopted_start_ = std::exchange(other.adopted_start_, std::nullopt);
        reaped_ = other.reaped_;
        exit_code_ = other.exit_code_;
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() noexcept {
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    // A reaped pid may have been given to someone else, and an adopted process is meant to outlive
    // this object, so neither is killed.
    if (pid_ > 0 && !reaped_ && !adopted_start_) {
        ::kill(pid_, SIGKILL);
        // WNOHANG keeps the destructor from blocking; 0 means the child has not ended yet.
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            // Still there (the signal may take a moment, or be refused for an elevated child):
            // collect it in the background.
            try {
                std::thread([pid = pid_] {
                    int s = 0;
                    while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
                    }
                }).detach();
            } catch (...) {
                // No thread: the child stays a zombie until the client exits.
            }
        }
    }
    pid_ = -1;
}

// Hands the read end to the caller, who must close it; later calls return -1.
int ChildProcess::take_stdout() noexcept {
    return std::exchange(stdout_fd_, -1);
}
int ChildProcess::take_stderr() noexcept {
    return std::exchange(stderr_fd_, -1);
}

// An empty optional means still running, a number is the exit code, and an error means waitpid
// itself failed. Repeated calls after the end return the cached code.
Result<std::optional<int>, std::error_code> ChildProcess::try_wait() {
    if (reaped_) {
        return std::optional<int>(exit_code_);
    }
    if (adopted_start_) {
        if (adopted_alive()) {
            return std::optional<int>();
        }
        // The real exit status goes to the process's own parent, so -1 stands in for it, the same
        // value as for death by signal.
        reaped_ = true;
        exit_code_ = -1;
        return std::optional<int>(exit_code_);
    }
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0) {
        return tl::unexpected(last_error());
    }
    if (r == 0) {
        return std::optional<int>();
    }
    reaped_ = true;
    exit_code_ = exit_code_of(status);
    return std::optional<int>(exit_code_);
}

Result<int, std::error_code> ChildProcess::wait() {
    if (reaped_) {
        return exit_code_;
    }
    if (adopted_start_) {
        while (adopted_alive()) {
            // There is nothing to block on for a process that is not a child, so its end is
            // noticed within about 20 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        reaped_ = true;
        exit_code_ = -1;
        return exit_code_;
    }
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &status, 0);
        if (r >= 0) {
            break;
        }
        // An interrupted wait says nothing about the child and is repeated.
        if (errno != EINTR) {
            return tl::unexpected(last_error());
        }
    }
    reaped_ = true;
    exit_code_ = exit_code_of(status);
    return exit_code_;
}

std::error_code ChildProcess::kill() {
    return signal(SIGKILL);
}

// Success means the signal was sent, not that the process has ended; wait() or try_wait() shows
// that.
std::error_code ChildProcess::signal(int signal) {
    // A reaped pid may already belong to another process.
    if (reaped_ || pid_ <= 0 || (adopted_start_ && !adopted_alive())) {
        return std::make_error_code(std::errc::no_such_process);
    }
    if (::kill(pid_, signal) != 0) {
        return last_error();
    }
    return {};
}

}  // namespace ravelnet::desktop
