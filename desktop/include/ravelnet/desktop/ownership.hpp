#pragma once
// Who owns what the client hands administrator rights to or trusts: the program the elevator
// runs, the socket the daemon's API listens on, and the process a record names.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ravelnet/desktop/error.hpp"

namespace ravelnet::desktop {

// The resolved form of `path` when no user but root and `user` can change what runs: the file
// and every folder above it are owned by root or `user`, and neither group nor others may
// write them. A folder that others may write is accepted only with the sticky bit (others then
// cannot rename or remove what root or `user` put there). Anything else is an error naming the
// file and the reason.
AppResult<std::filesystem::path> trusted_for_root(const std::filesystem::path& path, uid_t user);

// The process's start time (clock ticks since boot, field 22 of its stat file), or none when no
// such process is there. With the pid it names one process for good: a pid is reused, the pair
// is not.
std::optional<std::uint64_t> process_start_time(pid_t pid,
                                                const std::filesystem::path& proc = "/proc");

// Whether the process with this pid and start time is there and has not ended (a zombie has).
bool process_alive(pid_t pid, std::uint64_t start_time,
                   const std::filesystem::path& proc = "/proc");

// The state of a loopback port the daemon's API is meant to listen on.
struct ListenerCheck {
    enum class State : std::uint8_t {
        // Nothing listens there yet.
        None,
        // Every socket that would take a connection to 127.0.0.1:port belongs to the process.
        Own,
        // One of them belongs to someone else; `reason` says which and why.
        Foreign,
    };
    State state = State::None;
    std::string reason;
};

// Checks the sockets listening on `port` that a connection to 127.0.0.1 could reach (bound to
// 127.0.0.1 or to any address, IPv4 or IPv6) against the process `pid` and its descendants (an
// elevator may start the program as its child): each must be owned by uid 0 or by one of their
// uids, and its inode must be among their descriptors. Where their descriptors cannot be read
// (a root daemon seen by an unprivileged client), a socket owned by uid 0 of a process that
// runs as uid 0 is taken: no other user can create one.
ListenerCheck check_listener(std::uint16_t port, pid_t pid,
                             const std::filesystem::path& proc = "/proc");

}  // namespace ravelnet::desktop
