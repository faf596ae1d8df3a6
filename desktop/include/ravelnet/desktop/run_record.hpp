#pragma once
// What ties a data folder to one client and one daemon: the client's lock, and the record of
// the daemon it started, so that a later client finds a daemon left running.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ravelnet/desktop/error.hpp"

namespace ravelnet::desktop {

inline constexpr std::string_view kRunRecordName = "daemon-run.json";
inline constexpr std::string_view kClientLockName = "client.lock";

// The daemon a client started: its pid with its start time (together they name one process),
// its API port, and its public key once the client has seen it on the API and in its output.
struct RunRecord {
    pid_t pid = 0;
    std::uint64_t start_time = 0;
    std::uint16_t api_port = 0;
    std::optional<std::string> key;
    friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

// Replaces the record in `dir` as a whole (a reader sees the old one or the new one).
AppResult<void> write_run_record(const std::filesystem::path& dir, const RunRecord& record);
// The record in `dir`; none when there is none or it cannot be read as one.
std::optional<RunRecord> read_run_record(const std::filesystem::path& dir);
void remove_run_record(const std::filesystem::path& dir) noexcept;

// The one client of a data folder: an exclusive lock on a file in it, held while the object
// lives (and released by the system when the client ends, however it ends).
class ClientLock {
  public:
    // Fails with "another client runs with the data folder <dir> (pid N)" while one holds it.
    static AppResult<ClientLock> acquire(const std::filesystem::path& dir);

    ClientLock(ClientLock&& other) noexcept;
    ClientLock& operator=(ClientLock&& other) noexcept;
    ClientLock(const ClientLock&) = delete;
    ClientLock& operator=(const ClientLock&) = delete;
    ~ClientLock();

  private:
    explicit ClientLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace ravelnet::desktop
