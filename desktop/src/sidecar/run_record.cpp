#include "ravelnet/desktop/run_record.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

namespace ravelnet::desktop {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string read_all(int fd) {
    std::string out;
    char buf[512];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || out.size() > 4096) {
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

AppResult<void> write_run_record(const fs::path& dir, const RunRecord& record) {
    Json j = {{"pid", record.pid},
              {"startTime", record.start_time},
              {"apiPort", record.api_port},
              {"key", record.key ? Json(*record.key) : Json(nullptr)}};
    const fs::path final_path = dir / std::string(kRunRecordName);
    const fs::path tmp = dir / (std::string(kRunRecordName) + ".tmp");
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return app_fail(AppError::io_errno(errno));
    }
    const bool written = write_all(fd, j.dump() + "\n") && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!written || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
        const int e = written ? errno : saved;
        ::unlink(tmp.c_str());
        return app_fail(AppError::io_errno(e));
    }
    return {};
}

std::optional<RunRecord> read_run_record(const fs::path& dir) {
    const fs::path p = dir / std::string(kRunRecordName);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    const auto text = read_all(fd);
    ::close(fd);
    try {
        const auto j = Json::parse(text);
        RunRecord r;
        r.pid = j.at("pid").get<pid_t>();
        r.start_time = j.at("startTime").get<std::uint64_t>();
        r.api_port = j.at("apiPort").get<std::uint16_t>();
        if (j.contains("key") && j["key"].is_string()) {
            r.key = j["key"].get<std::string>();
        }
        if (r.pid <= 0 || r.api_port == 0) {
            return std::nullopt;
        }
        return r;
    } catch (...) {
        return std::nullopt;
    }
}

void remove_run_record(const fs::path& dir) noexcept {
    const fs::path p = dir / std::string(kRunRecordName);
    ::unlink(p.c_str());
}

AppResult<ClientLock> ClientLock::acquire(const fs::path& dir) {
    const fs::path p = dir / std::string(kClientLockName);
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return app_fail(AppError::io_errno(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        std::string holder = read_all(fd);
        ::close(fd);
        if (e != EWOULDBLOCK) {
            return app_fail(AppError::io_errno(e));
        }
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) {
            holder.pop_back();
        }
        std::string text = "another client runs with the data folder " + display_path(dir);
        if (!holder.empty() && holder.find_first_not_of("0123456789") == std::string::npos) {
            text += " (pid " + holder + ")";
        }
        return app_fail(AppError::other(std::move(text)));
    }
    // The holder's pid, for the message of the next one.
    if (::ftruncate(fd, 0) == 0) {
        write_all(fd, std::to_string(::getpid()) + "\n");
    }
    return ClientLock(fd);
}

ClientLock::ClientLock(ClientLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ClientLock& ClientLock::operator=(ClientLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ClientLock::~ClientLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace ravelnet::desktop
