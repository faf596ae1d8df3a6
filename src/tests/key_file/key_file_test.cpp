/*
 * Checks how secret keys are written to and read from disk, using real files in a directory made
 * anew for each test. save_key_file creates a new 32-byte file with mode 0600 and refuses a name
 * that is already taken, be it by a file or a link. load_key_file reads a key and fails with a
 * message that names the file, and get_node_keys also tells a missing file, which is a success
 * without a key, from one that cannot be used.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/key_file.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::daemon {
namespace {

using ::testing::HasSubstr;

class KeyFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id separates test processes that run at the same time, and clearing the
        // directory removes leftovers, which matters because saving refuses a file that exists.
        dir_ = std::filesystem::temp_directory_path() /
               ("ravelnet-key-test-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes n consecutive byte values starting at `first`, so 32 bytes from 7 are 7 to 38 and a
    // shifted or cut read shows up in the values. With n = 0 an empty file is still created.
    void write_bytes(const std::filesystem::path& p, std::size_t n, std::uint8_t first = 1) {
        std::vector<char> bytes(n);
        for (std::size_t i = 0; i < n; ++i) {
            bytes[i] = static_cast<char>(first + i);
        }
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(n));
    }
    // Returns an empty vector for a file that cannot be opened as well as for an empty one, so a
    // test that needs to prove absence has to use exists instead.
    std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path dir_;
};

TEST_F(KeyFile, SaveCreatesMode0600WithThe32Bytes) {
    const auto path = dir_ / "priv_key.bin";
    const SecretKey key;
    ASSERT_TRUE(save_key_file(key, path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and keeps only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto bytes = read_all(path);
    // The size is settled first because std::equal below takes its length from the file's bytes
    // alone and would run past the key if there were more than 32.
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), key.as_bytes().begin()));

    // Read back unchanged on the next start.
    auto keys = get_node_keys(path);
    ASSERT_TRUE(keys) << keys.error().message;
    // There are two layers: the outer one says that reading went well, the inner one that a key
    // was found.
    ASSERT_TRUE(keys->has_value());
    EXPECT_EQ((*keys)->secret.as_bytes(), key.as_bytes());
    EXPECT_EQ((*keys)->public_key, key.public_key());
}

TEST_F(KeyFile, ModeIsExactDespiteAWideOrNarrowUmask) {
    // A mask of 0 clears nothing. 0277 clears the owner's write bit, so a file created with 0600
    // would end up as 0400, and getting 0600 means that the mode cannot rest on the creation call
    // alone.
    for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        const auto path = dir_ / std::string("k").append(std::to_string(mask));
        const auto old = ::umask(mask);
        auto saved = save_key_file(SecretKey{}, path);
        ::umask(old);
        // The umask applies to the whole process, so the result is checked only after the old one
        // is back. An ASSERT before that would leave the test with the changed mask still set.
        ASSERT_TRUE(saved) << saved.error().message;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(KeyFile, SaveKeepsAnExistingKey) {
    const auto path = dir_ / "priv_key.bin";
    write_bytes(path, 32, 7);
    const auto before = read_all(path);
    auto saved = save_key_file(SecretKey{}, path);
    ASSERT_FALSE(saved);
    // "File exists" is the system's text for EEXIST. A node key must not be replaced by accident,
    // since the old identity could not be recovered.
    EXPECT_THAT(saved.error().message, HasSubstr("File exists"));
    EXPECT_EQ(read_all(path), before);
}

TEST_F(KeyFile, SaveRefusesSymbolicLinks) {
    const auto target = dir_ / "elsewhere";
    const auto link = dir_ / "priv_key.bin";
    // Dangling: the link must not be followed to create the target.
    std::filesystem::create_symlink(target, link);
    EXPECT_FALSE(save_key_file(SecretKey{}, link));
    EXPECT_FALSE(std::filesystem::exists(target));
    // Pointing at an existing file: the file stays as it was.
    write_bytes(target, 5);
    EXPECT_FALSE(save_key_file(SecretKey{}, link));
    // Writing through the link would have made this 32 bytes.
    EXPECT_EQ(read_all(target).size(), 5u);
}

// Missing parent directories are not created on the caller's behalf; the save fails instead.
TEST_F(KeyFile, SaveIntoAMissingDirectoryFailsAndLeavesNothing) {
    const auto path = dir_ / "no" / "such" / "key";
    auto saved = save_key_file(SecretKey{}, path);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().message, HasSubstr("Could not save key file"));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(KeyFile, LoadReadsExactly32Bytes) {
    struct Case {
        const char* name;
        std::size_t size;
        bool ok;
    };
    // The sizes sit on both sides of the limit. 33 bytes are accepted with the surplus ignored,
    // while 0 and 31 are refused.
    for (const Case c : {Case{"empty", 0, false}, Case{"31 bytes", 31, false},
                         Case{"32 bytes", 32, true}, Case{"33 bytes", 33, true}}) {
        SCOPED_TRACE(c.name);
        const auto path = dir_ / c.name;
        write_bytes(path, c.size, 10);
        auto key = load_key_file(path);
        ASSERT_EQ(key.has_value(), c.ok);
        if (c.ok) {
            for (std::size_t i = 0; i < 32; ++i) {
                // The file starts at 10, so byte i must be 10 + i, up to 41. In the 33-byte file
                // the last byte, 42, is not part of the key.
                EXPECT_EQ(key->bytes()[i], 10 + i);
            }
        } else {
            // Without a second argument the message calls the file a "key file", and it gives the
            // size that was found, 0 or 31 here.
            EXPECT_EQ(key.error().message,
                      fmt::format("key file {}: needs 32 bytes, found {}", path.native(), c.size));
        }
    }
}

TEST_F(KeyFile, GetNodeKeys) {
    // Missing: no key, no error.
    auto none = get_node_keys(dir_ / "missing");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // Short: an error, not a new key.
    write_bytes(dir_ / "short", 31);
    auto short_key = get_node_keys(dir_ / "short");
    ASSERT_FALSE(short_key);
    EXPECT_THAT(short_key.error().message, HasSubstr("needs 32 bytes, found 31"));

    // A directory exists: an error, not "no key".
    auto directory = get_node_keys(dir_);
    ASSERT_FALSE(directory);
    EXPECT_THAT(directory.error().message, HasSubstr("Could not read key file"));

    // An unreadable file (only meaningful without root's bypass of permissions).
    if (::geteuid() != 0) {
        write_bytes(dir_ / "locked", 32);
        // TearDown can still delete this file, because removal depends on the permissions of the
        // directory and not on those of the file.
        std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::none);
        EXPECT_FALSE(get_node_keys(dir_ / "locked"));
    }
}

TEST_F(KeyFile, LoadingLogsThePathInDebugForm) {
    // The capture has to exist before the calls whose log lines it is to collect.
    log::Capture capture;
    const auto path = dir_ / "priv_key.bin";
    ASSERT_TRUE(save_key_file(SecretKey{}, path));
    ASSERT_TRUE(get_node_keys(path));
    EXPECT_TRUE(capture.contains("Loaded key file at \"" + path.string() + "\""));
}

// Files that are not regular are refused before a read could wait: a FIFO without a writer
// would block start-up for ever.
TEST_F(KeyFile, LoadRefusesWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    struct Case {
        std::filesystem::path path;
        const char* reason;
    };
    // Unlike load_config, which reads the null device as an empty file, key loading refuses it by
    // type. The reason names the kind of file, so the three refusals can be told apart.
    for (const Case& c : {Case{dir_ / "fifo", "not a regular file (a FIFO)"},
                          Case{dir_, "not a regular file (a directory)"},
                          Case{"/dev/null", "not a regular file (a character device)"}}) {
        SCOPED_TRACE(c.path);
        auto key = load_key_file(c.path, "network key file");
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message,
                  "Could not read network key file \"" + c.path.string() + "\": " + c.reason);
        auto node = get_node_keys(c.path);
        ASSERT_FALSE(node);
        // Only the reason is compared, since get_node_keys does not take the "network key file"
        // label that the message above contains.
        EXPECT_THAT(node.error().message, HasSubstr(c.reason));
    }
}

TEST_F(KeyFile, ShortNetworkKeyNamesBothSizes) {
    const auto path = dir_ / "net.key";
    write_bytes(path, 31);
    auto key = load_key_file(path, "network key file");
    ASSERT_FALSE(key);
    // The label passed by the caller replaces the default one, which tells an operator which of
    // the two keys is too short.
    EXPECT_EQ(key.error().message,
              "network key file " + path.string() + ": needs 32 bytes, found 31");
}

// A key others may read is still used (stored set-ups rely on it), with one warning naming
// the file and its mode; a private one gives no warning.
TEST_F(KeyFile, KeyAccessibleByOthersIsUsedWithAWarning) {
    struct Case {
        std::filesystem::perms mode;
        const char* shown;
        bool warned;
    };
    using std::filesystem::perms;
    // What counts is whether a group or others bit is set: 0740 has 0040 and 0604 has 0004, while
    // 0600 and 0400 have none. The owner's own bits make no difference.
    for (const Case& c :
         {Case{perms::owner_read | perms::owner_write, "0600", false},
          Case{perms::owner_read, "0400", false},
          Case{perms::owner_all | perms::group_read, "0740", true},
          Case{perms::owner_read | perms::owner_write | perms::others_read, "0604", true}}) {
        SCOPED_TRACE(c.shown);
        const auto path = dir_ / (std::string("key-") + c.shown);
        write_bytes(path, 32);
        // The mode is set explicitly because that of a newly written file depends on the umask of
        // whoever runs the tests.
        std::filesystem::permissions(path, c.mode);
        // A new capture for each row keeps a warning from an earlier row out of the checks.
        log::Capture capture;
        ASSERT_TRUE(load_key_file(path, "network key file"));
        ASSERT_TRUE(get_node_keys(path));
        const auto warning = [&](const char* what) {
            return std::string(what) + " \"" + path.string() + "\" is accessible by group or " +
                   "others (mode " + c.shown + "); it holds a secret key, make it 0600";
        };
        // Comparing with `warned` tests both directions, so a private key that draws a warning
        // fails as well.
        EXPECT_EQ(capture.contains(warning("Network key file")), c.warned);
        // This line starts with a capital K, so its text does not occur inside the "Network key
        // file" warning and each loader has to give its own.
        EXPECT_EQ(capture.contains(warning("Key file")), c.warned);
    }
}

}  // namespace
}  // namespace ravelnet::daemon
