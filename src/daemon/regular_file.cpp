#include "daemon/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ravelnet::daemon {

namespace {

std::string os_error(int err) {
    return std::error_code(err, std::generic_category()).message();
}

const char* kind_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR:
            return "a directory";
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        default:
            return "not a plain file";
    }
}

bool is_null_device(const struct stat& st) {
    struct stat null {};
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           st.st_rdev == null.st_rdev;
}

}  // namespace

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(other.fd_), mode_(other.mode_), size_(other.size_) {
    other.fd_ = -1;
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        mode_ = other.mode_;
        size_ = other.size_;
        other.fd_ = -1;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Result<RegularFile, Error> open_regular_file(const std::filesystem::path& path,
                                             NullDevice null_device) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes
    // nothing for a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return fail(os_error(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(os_error(err));
    }
    if (S_ISREG(st.st_mode)) {
        return RegularFile(fd, st.st_mode & 07777, st.st_size);
    }
    if (null_device == NullDevice::allowed && is_null_device(st)) {
        return RegularFile(fd, 0, 0);
    }
    ::close(fd);
    return fail(std::string("not a regular file (") + kind_of(st.st_mode) + ")");
}

Result<std::string, Error> read_regular_file(const std::filesystem::path& path,
                                             NullDevice null_device) {
    auto file = open_regular_file(path, null_device);
    if (!file) {
        return unexpected(file.error());
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const auto n = ::read(file->fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(os_error(errno));
        }
        if (n == 0) {
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

void open_null_on_closed_std_fds() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open() takes the lowest free number, which is `fd` itself while the ones below it
        // are open (they are: the loop goes upwards).
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace ravelnet::daemon
