/*
 * Checks the start-up half of the daemon: how parsed options and configuration values turn into a
 * log level, a key path, an `inspect` report or a prepared daemon. The tests call these functions
 * directly, so errors come back as values and output lands in a string stream. Tests that need
 * files share a fixture, which gives each of them an empty scratch directory. Log lines are
 * checked through a capture object, created before the call whose lines it is to see. Many cases
 * compare complete error texts, so rewording a message in the daemon means changing it here too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/parse_cli.hpp"

#include "daemon/main_body.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(MainBody, DefaultLogLevel) {
    // No option gives info, `-d` lowers the threshold to debug and `--silent` raises it to error.
    // With both given, `--silent` wins, so the order of the checks in default_log_level matters.
    EXPECT_EQ(default_log_level(testing::parse_ok({})), log::LevelFilter::info);
    EXPECT_EQ(default_log_level(testing::parse_ok({"-d"})), log::LevelFilter::debug);
    EXPECT_EQ(default_log_level(testing::parse_ok({"--silent"})), log::LevelFilter::error);
    EXPECT_EQ(default_log_level(testing::parse_ok({"--silent", "--debug"})),
              log::LevelFilter::error);
}

TEST(MainBody, KeyFilePath) {
    // The default is a relative path, so it depends on the working directory of the process. A
    // path given with `-k` replaces it whole and is not joined to anything.
    EXPECT_EQ(key_file_path(testing::parse_ok({})), std::filesystem::path("priv_key.bin"));
    EXPECT_EQ(key_file_path(testing::parse_ok({"-k", "/x/k.bin"})),
              std::filesystem::path("/x/k.bin"));
}

// Gives each test an empty directory of its own. The process id in the name keeps test processes
// that run at the same time out of each other's files.
class MainBodyFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("ravelnet-main-test-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left behind if it ended before
        // TearDown. A leftover priv_key.bin would break the tests that expect no key file.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::filesystem::path& p, const std::string& text) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the code under test sees the complete file. Binary mode keeps the byte count equal to
        // text.size(), which the size checks rely on.
        std::ofstream(p, std::ios::binary) << text;
    }

    std::filesystem::path dir_;
};

TEST_F(MainBodyFiles, InspectTheKeyFile) {
    const auto key_file = dir_ / "priv_key.bin";
    // The expected text below is computed from this same key, so the test holds whatever its value
    // is.
    const SecretKey secret;
    ASSERT_TRUE(save_key_file(secret, key_file));
    std::ostringstream out;
    // The first member of InspectCommand selects JSON output when true, and the second is the key
    // to show. With no key given, the public key comes from the key file.
    ASSERT_TRUE(run_inspect(InspectCommand{false, std::nullopt}, key_file, out));
    EXPECT_EQ(out.str(), "Public key: " + secret.public_key().to_string() +
                             "\nAddress: " + secret.public_key().address().to_string() + "\n");
}

TEST_F(MainBodyFiles, InspectWithoutKeyOrKeyFile) {
    // The failure is reported twice: the returned error is short and leaves out the path, while
    // the log line names the file that was looked for. JSON was asked for, yet nothing may reach
    // the output stream.
    log::Capture capture;
    std::ostringstream out;
    auto r = run_inspect(InspectCommand{true, std::nullopt}, dir_ / "missing.bin", out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no key to inspect and key file not found");
    EXPECT_TRUE(out.str().empty());
    EXPECT_TRUE(capture.contains("No key to inspect provided and no key found at \"" +
                                 (dir_ / "missing.bin").string() + "\""));
}

TEST_F(MainBodyFiles, InspectAGivenKeyStillReadsTheKeyFileFirst) {
    // 64 hex digits are the 32 bytes of a public key, so this string is well formed.
    const std::string hex(64, 'a');
    std::ostringstream out;
    // No key file: the given key is shown.
    ASSERT_TRUE(run_inspect(InspectCommand{true, hex}, dir_ / "missing.bin", out));
    EXPECT_THAT(out.str(), HasSubstr("\"publicKey\": \"" + hex + "\""));
    // A short key file fails even with a key given.
    write(dir_ / "short.bin", std::string(31, 'x'));
    // The given key is the valid one from above, so the error can only come from the key file,
    // which is one byte short of 32. A missing file is tolerated when a key is given, a damaged
    // one is not.
    auto r = run_inspect(InspectCommand{false, hex}, dir_ / "short.bin", out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "key file " + (dir_ / "short.bin").string() + ": needs 32 bytes, found 31");
    // A malformed key is the parse error.
    auto bad = run_inspect(InspectCommand{false, "xyz"}, dir_ / "missing.bin", out);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "public key needs 64 hex digits (32 bytes), found 3");
}

TEST_F(MainBodyFiles, PrepareGeneratesAndThenKeepsTheNodeKey) {
    const auto key_file = dir_ / "priv_key.bin";
    log::Capture capture;
    // The key path is a separate argument, so the empty command line does not lead to priv_key.bin
    // in the working directory.
    auto first = prepare_daemon(testing::parse_ok({}), RavelnetConfig{}, key_file);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(capture.contains("Node key file \"" + key_file.string() +
                                 "\" not found, generating new keys"));
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. The file holds the secret key,
    // so group and others must get no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file is the 32 raw key bytes, with no header, hex text or line end.
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(first->keys.public_key, first->keys.secret.public_key());

    // The second start finds the file written by the first. Were the key generated again, the
    // public keys would differ and the node would change its identity at each restart.
    auto second = prepare_daemon(testing::parse_ok({}), RavelnetConfig{}, key_file);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->keys.public_key, first->keys.public_key);
    // With neither options nor configuration, the interface name falls back to its default and
    // both optional parts stay unset.
    EXPECT_EQ(second->args.tun_name, "ravelnet");
    EXPECT_FALSE(second->private_network);
    EXPECT_FALSE(second->topic_config);
}

TEST_F(MainBodyFiles, PrepareFailsOnAShortNodeKey) {
    // An existing file of the wrong size is an error and not a reason to generate a new key. The
    // five letters give `found 5` in the message.
    write(dir_ / "priv_key.bin", "short");
    auto r = prepare_daemon(testing::parse_ok({}), RavelnetConfig{}, dir_ / "priv_key.bin");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("priv_key.bin: needs 32 bytes, found 5"));
}

TEST_F(MainBodyFiles, PrivateNetworkNeedsBothNameAndKeyFile) {
    const auto key_file = dir_ / "priv_key.bin";
    const auto net_key = dir_ / "net.key";
    // 32 bytes is the exact size a network key needs, so the refusals below are about the missing
    // name or key file and not about the key's content.
    write(net_key, std::string(32, '\x05'));

    // Half a private network in the file would start a public node: it is refused, naming the
    // file, as the command line refuses it.
    RavelnetConfig name_only;
    name_only.network_name = "net";
    // Only the path is set and no such file is written: `source` serves to name the origin of the
    // values in the error message.
    name_only.source = dir_ / "ravelnet.toml";
    auto r = prepare_daemon(testing::parse_ok({}), name_only, key_file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, (dir_ / "ravelnet.toml").string() +
                                     ": `network_name` is set without `network_key_file`; a "
                                     "private network needs both");
    RavelnetConfig key_only;
    key_only.network_key_file = net_key;
    key_only.source = dir_ / "ravelnet.toml";
    r = prepare_daemon(testing::parse_ok({}), key_only, key_file);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("`network_key_file` is set without `network_name`"));
    // Both refusals must come before the node key is generated. If the check moved behind that
    // step, a failed start would leave a new priv_key.bin behind.
    EXPECT_FALSE(std::filesystem::exists(key_file)) << "nothing is created before the refusal";

    // Name from the file, key file from the command line.
    const auto path = net_key.string();
    auto cli = testing::parse_ok({});
    // The two halves may come from different places, so the check for completeness has to follow
    // the merge of command line and file.
    cli.node.network_key_file = net_key;
    r = prepare_daemon(cli, name_only, key_file);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->private_network);
    EXPECT_EQ(r->private_network->name, "net");
    // The last of the 32 bytes is 5, so the file was taken as raw bytes up to its end.
    EXPECT_EQ(r->private_network->key.bytes()[31], 5);

    // A missing network key file ends the start.
    cli.node.network_key_file = dir_ / "missing.key";
    r = prepare_daemon(cli, name_only, key_file);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("missing.key"));
}

// An access list never turns itself off: a topic file that cannot be used stops the start with
// the file and the parser's reason. Without a topic file nothing changes.
TEST_F(MainBodyFiles, TopicConfigurationThatCannotBeUsedStopsTheStart) {
    const auto key_file = dir_ / "priv_key.bin";
    struct Case {
        const char* name;
        const char* text;  // nullptr: the file does not exist; "|fifo": a FIFO
        const char* reason;
    };
    // Each row makes one file, and `reason` is only a part of the expected message. In the row
    // that is not TOML, column 6 is the `i` of `is`: after the bare key `this` and a space, an
    // equals sign was due. In the subnet row the first entry is valid and the second is not, so
    // one bad entry is enough to refuse the list.
    const Case cases[] = {
        {"missing", nullptr, "could not read the file: No such file or directory"},
        // A FIFO would block the start before the first log line.
        {"fifo", "|fifo", "could not read the file: not a regular file (a FIFO)"},
        {"not TOML", "this is = = not toml", "TOML parse error at line 1, column 6: "},
        {"default in lower case", "default = \"reject\"",
         "invalid value for `default`: \"reject\", expected \"Accept\" or \"Reject\""},
        {"default misspelt", "default = \"Rejct\"", "invalid value for `default`: \"Rejct\""},
        {"bad subnet", "default = \"Reject\"\n[chat]\nsubnets = [\"400::/7\", \"400::x/64\"]",
         "invalid value in `chat.subnets`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir_ / (std::string(c.name) + ".toml");
        // The null check has to come first, as building a std::string from a null pointer is
        // undefined. For the missing file neither branch runs and nothing is created.
        if (c.text != nullptr && std::string(c.text) == "|fifo") {
            // Opening a FIFO for reading waits until a writer appears, and there is none here. If
            // the file type were not checked before the open, this test would hang instead of
            // failing.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else if (c.text != nullptr) {
            write(path, c.text);
        }
        log::Capture capture;
        auto cli = testing::parse_ok({});
        cli.node.topic_config = path;
        auto r = prepare_daemon(cli, RavelnetConfig{}, key_file);
        ASSERT_FALSE(r);
        // The prefix shows which file is meant and the reason is matched apart from it, as the
        // parser may add more text.
        EXPECT_THAT(r.error().message,
                    StartsWith("topic configuration \"" + path.string() + "\": "));
        EXPECT_THAT(r.error().message, HasSubstr(c.reason));
        EXPECT_FALSE(capture.contains("Loaded topic cofig"));
    }

    // No topic file: none is loaded, and the start goes on.
    auto r = prepare_daemon(testing::parse_ok({}), RavelnetConfig{}, key_file);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->topic_config);
}

TEST_F(MainBodyFiles, TopicConfigurationIsLoadedAndLogged) {
    const auto key_file = dir_ / "priv_key.bin";
    // An empty file is a valid topic configuration: topic_config is set, unlike in a start without
    // a topic file.
    write(dir_ / "topics.toml", "");
    log::Capture capture;
    auto cli = testing::parse_ok({});
    cli.node.topic_config = dir_ / "topics.toml";
    auto r = prepare_daemon(cli, RavelnetConfig{}, key_file);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->topic_config);
    // The events are searched instead of using contains(), because the level and the `path` field
    // are checked as well.
    const auto events = capture.events();
    auto it = std::find_if(events.begin(), events.end(),
                           [](const auto& e) { return e.message == "Loaded topic cofig"; });
    ASSERT_NE(it, events.end());
    EXPECT_EQ(it->level, log::Level::info);
    EXPECT_EQ(it->field("path"), (dir_ / "topics.toml").string());
}

// A key inside a topic table that names nothing is skipped with a warning, as in the main
// file: `subnet = [...]` for `subnets` would otherwise leave the topic open to nobody, unsaid.
TEST_F(MainBodyFiles, UnknownKeyInATopicTableIsWarnedAbout) {
    const auto path = dir_ / "topics.toml";
    // `subnet` and `colour` are both unknown keys, and each needs its own warning with the table
    // name in front, such as `chat.subnet`.
    write(path, "default = \"Reject\"\n[chat]\nsubnet = [\"400::/7\"]\ncolour = 1\n");
    log::Capture capture;
    auto cli = testing::parse_ok({});
    cli.node.topic_config = path;
    auto r = prepare_daemon(cli, RavelnetConfig{}, dir_ / "priv_key.bin");
    ASSERT_TRUE(r) << r.error().message;
    for (const char* key : {"chat.subnet", "chat.colour"}) {
        EXPECT_TRUE(capture.contains(fmt::format(
            "Ignoring unknown key `{}` in topic configuration \"{}\"", key, path.string())))
            << key;
    }
    ASSERT_TRUE(r->topic_config);
    // `chat` is the only topic in the file, so begin() is its entry. The entry exists with an
    // empty subnet list, since the misspelt key added nothing to it.
    EXPECT_TRUE(r->topic_config->whitelist().begin()->second.subnets().empty());
}

// The worker count must fit: out of range it is an error (exit 1) naming where it came from,
// not a fatal status.
TEST_F(MainBodyFiles, UpdateWorkersOutOfRangeNamesItsSource) {
    const auto key_file = dir_ / "priv_key.bin";
    // 0 and 256 are the nearest values on either side of the accepted range, 1 to 255.
    for (const std::uint64_t workers : {std::uint64_t{0}, std::uint64_t{256}}) {
        SCOPED_TRACE(workers);
        RavelnetConfig file;
        file.update_workers = workers;
        file.source = dir_ / "ravelnet.toml";
        auto r = prepare_daemon(testing::parse_ok({}), file, key_file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  fmt::format("{}: `update_workers` must be at least 1 and at most 255, got {}",
                              file.source.string(), workers));
    }
    // The parser accepts 300 and the range check happens in prepare_daemon, which names the option
    // here and the file above.
    auto cli = testing::parse_ok({"--update-workers", "300"});
    auto r = prepare_daemon(cli, RavelnetConfig{}, key_file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "--update-workers must be at least 1 and at most 255, got 300");
    RavelnetConfig fine;
    // The upper bound itself is accepted.
    fine.update_workers = 255;
    EXPECT_TRUE(prepare_daemon(testing::parse_ok({}), fine, key_file));
}

TEST_F(MainBodyFiles, ShortNetworkKeyNamesTheFileAndBothSizes) {
    const auto net_key = dir_ / "net.key";
    // One byte short of a full key. The message must name the network key file, as the node key
    // file has a size error of its own.
    write(net_key, std::string(31, 'k'));
    auto cli =
        testing::parse_ok({"--network-name", "ravel-net", "--network-key-file", net_key.c_str()});
    auto r = prepare_daemon(cli, RavelnetConfig{}, dir_ / "priv_key.bin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "network key file " + net_key.string() + ": needs 32 bytes, found 31");
}

}  // namespace
}  // namespace ravelnet::daemon
