/*
 * Answers two questions about processes and files from file metadata and /proc: whether a program
 * may be run with administrator rights, and whether the daemon really holds the port being talked
 * to. trusted_for_root() checks the owner and mode of the resolved file and of the folders above
 * it. check_listener() matches listening sockets by inode against the descriptors of the daemon
 * and its descendants. The pid and start-time helpers let a process be recognized even after its
 * pid has been reused. Callers can pass a different proc root, and unreadable or malformed entries
 * are generally skipped or reported as an empty optional.
 */
#include "ravelnet/desktop/ownership.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

namespace ravelnet::desktop {

namespace fs = std::filesystem;

namespace {

AppError refused(const fs::path& file, const std::string& reason) {
    return AppError::other("refusing to run " + display_path(file) +
                           " with administrator rights: " + reason);
}

// Why the entry at `at` lets someone other than root and `user` change what runs, or none.
std::optional<std::string> untrusted_entry(const fs::path& at, const struct stat& st, uid_t user,
                                           bool is_file) {
    // The text opens the sentence that refused() completes, so each reason below continues it with
    // a verb.
    const std::string what = (is_file ? "the file " : "the folder ") + display_path(at);
    // The owner is checked whatever the mode says, because an owner can change the mode at will.
    if (st.st_uid != 0 && st.st_uid != user) {
        return what + " is owned by uid " + std::to_string(st.st_uid);
    }
    // Mode 0755 gives zero here, while 0775 keeps the group bit 0020 and counts as writable.
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (is_file) {
        if (!S_ISREG(st.st_mode)) {
            return what + " is not a regular file";
        }
        if (others_write) {
            return what + " is writable by group or others";
        }
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        return what + " is not a folder";
    }
    // In a sticky folder only the owner of an entry (or of the folder) may rename or remove
    // it, and the entry below is checked in turn.
    if (others_write && (st.st_mode & S_ISVTX) == 0) {
        return what + " is writable by group or others";
    }
    return std::nullopt;
}

// Reads to the end without asking for the size first, since files in /proc report a size of zero.
// No value means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The results are views into `line`, which must outlive them. Runs of spaces and tabs count as one
// separator, so the column padding in /proc tables yields no empty words.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const std::size_t begin = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (begin < i) {
            out.push_back(line.substr(begin, i - begin));
        }
    }
    return out;
}

// The whole text must be a number that fits T: empty text, "12a" and an overflowing value all give
// no value. That also lets process_tree() tell pid folders from other names in /proc.
template <class T>
std::optional<T> number(std::string_view text, int base = 10) {
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return v;
}

// The fields of a stat file after the command name (the first is the state, field 3).
std::optional<std::vector<std::string>> stat_fields(pid_t pid, const fs::path& proc) {
    const auto text = read_text(proc / std::to_string(pid) / "stat");
    if (!text) {
        return std::nullopt;
    }
    // The command name may hold spaces and parentheses; it ends at the last ')'.
    const auto close = text->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    // The index is the field number minus 3. "7 (a) b) S 1 ..." gives "S" at 0 and the parent pid
    // 1 at 1; the start time, field 22, is at 19.
    for (const auto w : words(std::string_view(*text).substr(close + 1))) {
        out.emplace_back(w);
    }
    return out;
}

// The effective uid from the status file.
std::optional<uid_t> process_uid(pid_t pid, const fs::path& proc) {
    const auto text = read_text(proc / std::to_string(pid) / "status");
    if (!text) {
        return std::nullopt;
    }
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            // The line lists the real uid and then the effective one: "Uid: 1000 0 0 0" gives 0.
            const auto w = words(std::string_view(line).substr(4));
            if (w.size() >= 2) {
                return number<uid_t>(w[1]);
            }
        }
    }
    return std::nullopt;
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root, const fs::path& proc) {
    // Maps a parent to its children, built in one pass over /proc so that the tree can be walked
    // without reading it again.
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        const auto pid = number<pid_t>(name);
        if (!pid) {
            continue;
        }
        // A process may end between the listing and this read; it then has no fields and is left
        // out.
        if (auto f = stat_fields(*pid, proc); f && f->size() > 1) {
            if (auto parent = number<pid_t>((*f)[1])) {
                children.emplace(*parent, *pid);
            }
        }
    }
    std::vector<pid_t> tree{root};
    // The vector is both result and work queue: children appended here are visited later in the
    // same loop. An index is used because push_back may invalidate iterators.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [lo, hi] = children.equal_range(tree[i]);
        for (auto it = lo; it != hi; ++it) {
            // Processes come and go during the scan, so the recorded parents may not form a proper
            // tree. Skipping known pids guarantees that the walk ends.
            if (std::find(tree.begin(), tree.end(), it->second) == tree.end()) {
                tree.push_back(it->second);
            }
        }
    }
    return tree;
}

// Who owns a listening socket, and the inode by which it can be found among a process's
// descriptors.
struct Listener {
    uid_t uid = 0;
    std::uint64_t inode = 0;
};

// The listening sockets on `port` that take connections to 127.0.0.1.
std::vector<Listener> loopback_listeners(std::uint16_t port, const fs::path& proc) {
    static constexpr std::string_view kV4[] = {"0100007F", "00000000"};
    // The IPv6 wildcard and the IPv4-mapped form of 127.0.0.1. Plain ::1 is not listed because it
    // does not take connections made to 127.0.0.1.
    static constexpr std::string_view kV6[] = {"00000000000000000000000000000000",
                                               "0000000000000000FFFF00000100007F"};
    std::vector<Listener> out;
    for (const bool v6 : {false, true}) {
        const auto text = read_text(proc / "net" / (v6 ? "tcp6" : "tcp"));
        if (!text) {
            continue;
        }
        std::istringstream lines(*text);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            const auto w = words(line);
            // State 0A is LISTEN; connected sockets on the same port are passed over. Ten words
            // are needed because the inode is read from w[9].
            if (w.size() < 10 || w[3] != "0A") {
                continue;
            }
            const auto colon = w[1].find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            const auto addr = w[1].substr(0, colon);
            // The port is in hex: 1F90 is 8080.
            const auto p = number<std::uint16_t>(w[1].substr(colon + 1), 16);
            if (!p || *p != port) {
                continue;
            }
            const auto& wanted = v6 ? kV6 : kV4;
            if (std::find(std::begin(wanted), std::end(wanted), addr) == std::end(wanted)) {
                continue;
            }
            const auto uid = number<uid_t>(w[7]);
            const auto inode = number<std::uint64_t>(w[9]);
            if (uid && inode) {
                out.push_back({*uid, *inode});
            }
        }
    }
    return out;
}

}  // namespace

// Returns the resolved path, and that is the one to run: the checks apply to it, whereas a symlink
// in the original path could later lead elsewhere.
AppResult<fs::path> trusted_for_root(const fs::path& path, uid_t user) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    if (ec) {
        return app_fail(refused(path, "it cannot be resolved (" + ec.message() + ")"));
    }
    // From the file up to "/": a writable folder anywhere above would let its writer swap a
    // folder below it, and with it the file.
    fs::path at = resolved;
    bool is_file = true;
    for (;;) {
        // lstat looks at the entry itself, so a symlink put in place after canonical() shows up as
        // neither a regular file nor a folder and is refused.
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            return app_fail(refused(
                resolved, display_path(at) + ": " + std::generic_category().message(errno)));
        }
        if (auto why = untrusted_entry(at, st, user, is_file)) {
            return app_fail(refused(resolved, *why));
        }
        // Tested after the check, so the root folder is examined too; its parent is itself, and
        // the loop would otherwise not end.
        if (at == at.root_path()) {
            break;
        }
        at = at.parent_path();
        is_file = false;
    }
    return resolved;
}

// The value counts clock ticks since boot. Together with the pid it identifies one process, as a
// reused pid comes with a later start time.
std::optional<std::uint64_t> process_start_time(pid_t pid, const fs::path& proc) {
    const auto f = stat_fields(pid, proc);
    if (!f || f->size() < 20) {
        return std::nullopt;
    }
    return number<std::uint64_t>((*f)[19]);
}

// A zombie (Z) or dead (X) entry still has its pid and start time but no longer runs, so it counts
// as gone.
bool process_alive(pid_t pid, std::uint64_t start_time, const fs::path& proc) {
    const auto f = stat_fields(pid, proc);
    if (!f || f->size() < 20 || (*f)[0] == "Z" || (*f)[0] == "X") {
        return false;
    }
    // A start time that cannot be parsed is an empty optional, which equals no number, so the
    // answer is false.
    return number<std::uint64_t>((*f)[19]) == start_time;
}

// All matching listeners must belong to the daemon's process tree; the first that does not decides
// the result and supplies the reason.
ListenerCheck check_listener(std::uint16_t port, pid_t pid, const fs::path& proc) {
    const auto listeners = loopback_listeners(port, proc);
    // With no listener there is nothing to attribute, so a default result goes back without
    // walking the processes.
    if (listeners.empty()) {
        return {};
    }
    const auto tree = process_tree(pid, proc);
    std::set<uid_t> uids;
    std::set<std::uint64_t> inodes;
    // A process of the tree whose descriptors this client may not read, and that runs as root.
    bool unreadable_root = false;
    for (const pid_t p : tree) {
        const auto uid = process_uid(p, proc);
        if (uid) {
            uids.insert(*uid);
        }
        std::error_code ec;
        fs::directory_iterator it(proc / std::to_string(p) / "fd", ec);
        if (ec) {
            // The descriptors of a root process are normally hidden from an ordinary user. This is
            // remembered because a root-owned socket can then not be matched by inode.
            unreadable_root = unreadable_root || (uid && *uid == 0);
            continue;
        }
        for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code link_ec;
            const auto target = fs::read_symlink(it->path(), link_ec).string();
            constexpr std::string_view kSocket = "socket:[";
            // The prefix test comes before back(), so an empty target never reaches it.
            if (link_ec || target.rfind(kSocket, 0) != 0 || target.back() != ']') {
                continue;
            }
            // For "socket:[12345]" the length is 14 and the prefix 8, so 14 - 8 - 1 = 5 digits
            // remain.
            const auto digits =
                std::string_view(target).substr(kSocket.size(), target.size() - kSocket.size() - 1);
            if (auto inode = number<std::uint64_t>(digits)) {
                inodes.insert(*inode);
            }
        }
    }
    const std::string daemon = "the daemon (pid " + std::to_string(pid) + ")";
    for (const auto& l : listeners) {
        const std::string socket = "the socket listening on port " + std::to_string(port) +
                                   " (owned by uid " + std::to_string(l.uid) + ")";
        // A socket of an ordinary user whose uid no process in the tree has cannot be the
        // daemon's. Root-owned sockets go on to the next test, which also covers unreadable
        // descriptors.
        if (l.uid != 0 && !uids.contains(l.uid)) {
            return {ListenerCheck::State::Foreign, socket + " does not belong to " + daemon};
        }
        // An inode match is direct evidence. Without one, a root-owned socket is still accepted if
        // a root process of the tree hid its descriptors; a socket owned by another uid gets no
        // such allowance.
        if (inodes.contains(l.inode) || (l.uid == 0 && unreadable_root)) {
            continue;
        }
        return {ListenerCheck::State::Foreign, socket + " is not held by " + daemon};
    }
    return {ListenerCheck::State::Own, {}};
}

}  // namespace ravelnet::desktop
