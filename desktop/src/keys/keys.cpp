/*
 * Keeps a 32-byte network key in one file under the application data directory and offers status,
 * generate, import, export and delete on it. These operations get the path from
 * network_key_path_for(), which creates the directory on the way. Generate and import refuse to
 * replace a present key unless told to, then both write through write_key_0600(), which narrows
 * the file's mode before any key byte goes in. Key bytes are held in Wiped buffers that are
 * cleansed on scope exit, and failures travel back as AppError values. default_key_path() stands
 * apart: it works out a different file name from the environment and touches no disk.
 */
#include "ravelnet/desktop/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "ravelnet/result.hpp"
#include "ravelnet/text.hpp"
#include "util/unicode.hpp"

namespace ravelnet::desktop {

namespace fs = std::filesystem;
using detail::decode_utf8;
using detail::is_white_space;

void to_json(Json& j, const NetworkKeyStatus& s) {
    j = Json::object();
    j["path"] = display_path(s.path);
    j["exists"] = s.exists;
}

namespace {

constexpr std::string_view kAlreadyExists =
    "network key already exists; pass overwrite=true to replace it";

// Wipes a key buffer when it goes out of scope.
struct Wiped {
    std::vector<std::uint8_t> bytes;
    ~Wiped() {
        if (!bytes.empty()) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    }
};

// The error_code overload keeps a failed lookup from throwing. Links are followed, so a symlink
// whose target is missing counts as absent here, unlike in network_key_delete().
bool exists_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// A byte shown as the character of that number, in single quotes with escapes.
std::string char_debug(unsigned char b) {
    if (b == '\'') {
        return "'\\''";
    }
    if (b == '\\') {
        return "'\\\\'";
    }
    if (b == '\n') {
        return "'\\n'";
    }
    if (b == '\r') {
        return "'\\r'";
    }
    if (b == '\t') {
        return "'\\t'";
    }
    if (b < 0x20 || b == 0x7F) {
        return fmt::format("'\\u{{{:x}}}'", b);
    }
    std::string out = "'";
    // ASCII is copied as it is. A higher byte is taken as the code point of the same number and
    // needs two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9, so the message stays valid UTF-8.
    if (b < 0x80) {
        out.push_back(static_cast<char>(b));
    } else {
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    out += "'";
    return out;
}

// Accepts upper or lower case as far as hex_digit_value() does, with no separators. The length is
// checked first, so "xyz" reports the odd length and not the bad character. Positions are
// zero-based byte offsets in the text passed in: "4g" reports 'g' at position 1. Empty text
// decodes to an empty vector, which the importer rejects by size.
Result<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return tl::unexpected<std::string>("Odd number of digits");
    }
    std::vector<std::uint8_t> out;
    // With the full size reserved, push_back does not reallocate and leave earlier key bytes
    // behind in freed memory.
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit_value(text[i]);
        if (hi < 0) {
            return tl::unexpected(fmt::format("Invalid character {} at position {}",
                                              char_debug(static_cast<unsigned char>(text[i])), i));
        }
        const int lo = hex_digit_value(text[i + 1]);
        if (lo < 0) {
            return tl::unexpected(fmt::format("Invalid character {} at position {}",
                                              char_debug(static_cast<unsigned char>(text[i + 1])),
                                              i + 1));
        }
        // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

}  // namespace

// Returns a view into the caller's text, which must outlive it. Characters vary in width, so both
// ends are found by decoding forwards from the front.
std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [c, n] = decode_utf8(text, begin);
        if (!is_white_space(c)) {
            break;
        }
        begin += n;
    }
    // The end moves past a character when that character is not white space, so inner spaces are
    // kept and trailing ones are left out. For "  ab c \n" begin is 2 and end stops at 6, giving
    // "ab c". For text that is all white space both stay equal and the result is empty.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        const auto [c, n] = decode_utf8(text, i);
        i += n;
        if (!is_white_space(c)) {
            end = i;
        }
    }
    return text.substr(begin, end - begin);
}

// Replaces the file in place and not through a temporary file, so a write that fails midway leaves
// a file with part of the new key and without the old one.
AppResult<void> write_key_0600(const fs::path& path, std::span<const std::uint8_t> bytes) {
    // O_EXCL makes this open succeed only for a new file. If the last path component is a symlink
    // it fails with EEXIST, and the second open then refuses the link because of O_NOFOLLOW, so
    // the key is not written through a link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Not truncated on open: the old key stays until the file's mode is narrowed.
        fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        return app_fail(AppError::io_errno(errno));
    }
    // Whatever mode an existing file had (or the umask left a new one), a key file is for its
    // owner only.
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
        // errno is saved first because close() may overwrite it.
        const int e = errno;
        ::close(fd);
        return app_fail(AppError::io_errno(e));
    }
    std::size_t done = 0;
    // write() may take fewer bytes than asked, so the loop resumes at the first unwritten one. An
    // interrupted call wrote nothing and is repeated.
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int e = errno;
            ::close(fd);
            return app_fail(AppError::io_errno(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // close() can report a delayed write error, so its result counts. After EINTR Linux has
    // already released the descriptor, and a second close could hit one reused by another thread.
    if (::close(fd) != 0 && errno != EINTR) {
        return app_fail(AppError::io_errno(errno));
    }
    return {};
}

AppResult<fs::path> app_data_dir(const ShellPaths& paths) {
    if (paths.app_data_dir.empty()) {
        return app_fail(AppError::shell_path("unknown path: the application data directory"));
    }
    std::error_code ec;
    fs::create_directories(paths.app_data_dir, ec);
    if (ec) {
        return app_fail(AppError::io(ec));
    }
    return paths.app_data_dir;
}

// Asking for the path creates the directory as a side effect, so even a status query or a delete
// can fail with an io error.
AppResult<fs::path> network_key_path_for(const ShellPaths& paths) {
    auto dir = app_data_dir(paths);
    if (!dir) {
        return app_fail(std::move(dir.error()));
    }
    return *dir / "network_key.bin";
}

// XDG_DATA_HOME wins over HOME; with neither set there is no path. Nothing is created or checked
// for existence.
std::optional<fs::path> default_key_path() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME")) {
        return fs::path(xdg) / kAppIdentifier / "priv_key.bin";
    }
    if (const char* home = std::getenv("HOME")) {
        return fs::path(home) / ".local/share" / kAppIdentifier / "priv_key.bin";
    }
    return std::nullopt;
}

AppResult<NetworkKeyStatus> network_key_status(const ShellPaths& paths) {
    auto path = network_key_path_for(paths);
    if (!path) {
        return app_fail(std::move(path.error()));
    }
    return NetworkKeyStatus{*path, exists_at(*path)};
}

AppResult<NetworkKeyStatus> network_key_generate(const ShellPaths& paths, bool overwrite) {
    auto path = network_key_path_for(paths);
    if (!path) {
        return app_fail(std::move(path.error()));
    }
    if (exists_at(*path) && !overwrite) {
        return app_fail(AppError::invalid_argument(std::string(kAlreadyExists)));
    }
    Wiped key{std::vector<std::uint8_t>(32)};
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
        return app_fail(AppError::other("the random generator failed"));
    }
    // Key bytes exist before the old file is touched, so a failing random generator leaves a
    // present key intact.
    if (auto w = write_key_0600(*path, key.bytes); !w) {
        return app_fail(std::move(w.error()));
    }
    return NetworkKeyStatus{*path, true};
}

// The text is decoded and measured before the path is asked for, so malformed input neither
// creates the directory nor reaches the existing key.
AppResult<NetworkKeyStatus> network_key_import(const ShellPaths& paths, std::string_view hex_key,
                                               bool overwrite) {
    auto decoded = decode_hex(trim_unicode(hex_key));
    if (!decoded) {
        return app_fail(AppError::invalid_argument("invalid hex string: " + decoded.error()));
    }
    // The move hands over the decoded buffer itself, so the same memory is wiped on each return
    // below, including the wrong-size one.
    Wiped key{std::move(*decoded)};
    // 32 bytes means exactly 64 hex digits after trimming.
    if (key.bytes.size() != 32) {
        return app_fail(AppError::invalid_argument(
            fmt::format("network key must decode to exactly 32 bytes, got {}", key.bytes.size())));
    }
    auto path = network_key_path_for(paths);
    if (!path) {
        return app_fail(std::move(path.error()));
    }
    if (exists_at(*path) && !overwrite) {
        return app_fail(AppError::invalid_argument(std::string(kAlreadyExists)));
    }
    if (auto w = write_key_0600(*path, key.bytes); !w) {
        return app_fail(std::move(w.error()));
    }
    return NetworkKeyStatus{*path, true};
}

// Returns the whole file as lower-case hex, whatever its length; the 32-byte rule is applied at
// import, not here.
AppResult<std::string> network_key_export(const ShellPaths& paths) {
    auto path = network_key_path_for(paths);
    if (!path) {
        return app_fail(std::move(path.error()));
    }
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return app_fail(AppError::io_errno(errno));
    }
    Wiped content;
    std::uint8_t buf[4096];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int e = errno;
            ::close(fd);
            OPENSSL_cleanse(buf, sizeof buf);
            return app_fail(AppError::io_errno(e));
        }
        if (n == 0) {
            break;
        }
        content.bytes.insert(content.bytes.end(), buf, buf + n);
    }
    ::close(fd);
    OPENSSL_cleanse(buf, sizeof buf);
    // The high half of a byte is written first, the order decode_hex() expects: 0xA7 becomes "a7".
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(content.bytes.size() * 2);
    for (const auto b : content.bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

// Deleting a key that is not there succeeds, so callers need no check beforehand.
AppResult<void> network_key_delete(const ShellPaths& paths) {
    auto path = network_key_path_for(paths);
    if (!path) {
        return app_fail(std::move(path.error()));
    }
    std::error_code ec;
    // The entry itself is examined, not what it points to, so a dangling symlink is still found;
    // remove() then takes away the link and leaves its target.
    const auto st = fs::symlink_status(*path, ec);
    if (!fs::exists(st)) {
        return {};
    }
    fs::remove(*path, ec);
    if (ec) {
        return app_fail(AppError::io(ec));
    }
    return {};
}

}  // namespace ravelnet::desktop
