#pragma once
// Files the daemon reads at start: opened only when they are regular files, so that a FIFO or
// a device given by mistake cannot block start-up before the first log line.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "ravelnet/result.hpp"

namespace ravelnet::daemon {

// An open descriptor of a regular file, closed with the object.
class RegularFile {
  public:
    RegularFile() = default;
    RegularFile(int fd, mode_t mode, off_t size) : fd_(fd), mode_(mode), size_(size) {}
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    int fd() const noexcept { return fd_; }
    // The file's permission bits (0 for the null device).
    mode_t mode() const noexcept { return mode_; }
    off_t size() const noexcept { return size_; }

  private:
    int fd_ = -1;
    mode_t mode_ = 0;
    off_t size_ = 0;
};

enum class NullDevice { refused, allowed };

// Opens `path` for reading. The error is the reason alone ("No such file or directory", "not
// a regular file (a FIFO)"), for the caller to prefix with what the file is. The open itself
// does not wait: a FIFO without a writer is opened non-blocking and then refused.
Result<RegularFile, Error> open_regular_file(const std::filesystem::path& path,
                                             NullDevice null_device = NullDevice::refused);

// The whole content of a file opened as above.
Result<std::string, Error> read_regular_file(const std::filesystem::path& path,
                                             NullDevice null_device = NullDevice::refused);

// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so that a file or
// socket opened later cannot take their place (log lines written into an eventfd, say).
void open_null_on_closed_std_fds() noexcept;

}  // namespace ravelnet::daemon
