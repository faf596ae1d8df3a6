#include "daemon/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "daemon/debug_form.hpp"
#include "daemon/regular_file.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::daemon {

namespace {

constexpr log::Logger kLog{"ravelnetd"};

std::string os_error(int err) {
    return std::error_code(err, std::generic_category()).message();
}

std::string capitalised(std::string_view text) {
    std::string out(text);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') {
        out[0] = static_cast<char>(out[0] - 'a' + 'A');
    }
    return out;
}

// Closes the descriptor on every path out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

KeyBytes::~KeyBytes() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

Result<KeyBytes, Error> load_key_file(const std::filesystem::path& path, std::string_view what) {
    auto file = open_regular_file(path);
    if (!file) {
        return fail(
            fmt::format("Could not read {} {}: {}", what, debug_form(path), file.error().message));
    }
    // As ssh does with its keys: say so, but keep using the file (stored set-ups may rely on
    // it, and refusing would take the node off the network).
    if ((file->mode() & 0077) != 0) {
        kLog.warn(
            "{} {} is accessible by group or others (mode {:04o}); it holds a secret key, "
            "make it 0600",
            capitalised(what), debug_form(path), file->mode());
    }
    KeyBytes key;
    std::size_t have = 0;
    while (have < kKeyFileSize) {
        const auto n = ::read(file->fd(), key.bytes().data() + have, kKeyFileSize - have);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(
                fmt::format("Could not read {} {}: {}", what, debug_form(path), os_error(errno)));
        }
        if (n == 0) {
            return fail(fmt::format("{} {}: needs {} bytes, found {}", what, path.native(),
                                    kKeyFileSize, have));
        }
        have += static_cast<std::size_t>(n);
    }
    return key;
}

Result<void, Error> save_key_file(const SecretKey& key, const std::filesystem::path& path) {
    auto failed = [&](int err) {
        return fail(fmt::format("Could not save key file {}: {}", debug_form(path), os_error(err)));
    };
    // O_EXCL with O_NOFOLLOW: a file or link planted at the path is refused, not written
    // through.
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) {
        return failed(errno);
    }
    // The mode must not depend on the umask being narrower than 0600.
    if (::fchmod(file.fd, 0600) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return failed(err);
    }
    const auto& bytes = key.as_bytes();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::unlink(path.c_str());
            return failed(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(file.fd) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return failed(err);
    }
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return failed(err);
    }
    return {};
}

Result<std::optional<NodeKeys>, Error> get_node_keys(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::optional<NodeKeys>{};
    }
    auto bytes = load_key_file(path);
    if (!bytes) {
        return unexpected(bytes.error());
    }
    SecretKey secret(bytes->bytes());
    auto public_key = secret.public_key();
    kLog.debug("Loaded key file at {}", debug_form(path));
    return std::optional<NodeKeys>(NodeKeys{std::move(secret), public_key});
}

}  // namespace ravelnet::daemon
