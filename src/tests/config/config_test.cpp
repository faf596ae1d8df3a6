/*
 * Drives the daemon's configuration path from text to final settings. TOML text goes through
 * RavelnetConfig::from_toml into a struct of mostly optional values, merge_config then lays it
 * under the parsed command line to give NodeArguments, and load_config adds the choice of file and
 * the file name in errors. The parse and merge tests work on strings alone, while the load tests
 * need real files and change XDG_CONFIG_HOME and HOME. Those variables belong to the whole
 * process, so a fixture saves them before each load test and puts them back afterwards.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/parse_cli.hpp"

#include "daemon/cli.hpp"
#include "daemon/config.hpp"

namespace ravelnet::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Parses text that is expected to be valid. A parse error is recorded as a non-fatal failure with
// its message, and an empty config is returned, so the calling test goes on and may report further
// mismatches that stem from the same error.
RavelnetConfig read_ok(const std::string& text) {
    auto config = RavelnetConfig::from_toml(text);
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message);
    return config ? std::move(*config) : RavelnetConfig{};
}

TEST(ConfigFile, EveryKeyIsRead) {
    const auto c = read_ok(R"(
peers = ["tcp://192.0.2.10:9651", "quic://[2001:db8::1]:9651"]
tcp_listen_port = 9000
disable_quic = true
quic_listen_port = 9001
no_tun = false
tun_name = "rv0"
disable_peer_discovery = true
peer_discovery_port = 9002
api_addr = "127.0.0.1:7000"
jsonrpc_addr = "[::1]:8990"
metrics_api_address = "127.0.0.1:9090"
network_name = "net"
network_key_file = "/etc/ravelnet/net.key"
firewall_mark = 4294967295
update_workers = 4
max_routes_per_peer = 500
max_routes = 2000
topic_config = "topics.toml"
)");
    ASSERT_TRUE(c.peers);
    ASSERT_EQ(c.peers->size(), 2u);
    EXPECT_EQ((*c.peers)[1].proto(), Protocol::Quic);
    EXPECT_EQ(c.tcp_listen_port, 9000);
    EXPECT_EQ(c.disable_quic, true);
    EXPECT_EQ(c.quic_listen_port, 9001);
    EXPECT_EQ(c.no_tun, false);
    EXPECT_EQ(c.tun_name, "rv0");
    EXPECT_EQ(c.disable_peer_discovery, true);
    EXPECT_EQ(c.peer_discovery_port, 9002);
    EXPECT_EQ(c.api_addr->to_string(), "127.0.0.1:7000");
    EXPECT_EQ(c.jsonrpc_addr->to_string(), "[::1]:8990");
    EXPECT_EQ(c.metrics_api_address->to_string(), "127.0.0.1:9090");
    EXPECT_EQ(c.network_name, "net");
    EXPECT_EQ(c.network_key_file, std::filesystem::path("/etc/ravelnet/net.key"));
    // 4294967295 is 2^32 - 1, the largest value 32 unsigned bits can hold. ErrorTexts has the
    // other side of the limit, where 4294967296 is refused.
    EXPECT_EQ(c.firewall_mark, 4294967295u);
    EXPECT_EQ(c.update_workers, 4u);
    EXPECT_EQ(c.max_routes_per_peer, 500u);
    EXPECT_EQ(c.max_routes, 2000u);
    EXPECT_EQ(c.topic_config, std::filesystem::path("topics.toml"));
}

TEST(ConfigFile, PeersForms) {
    // A bare string is accepted in place of a list and gives a list of one peer.
    const auto one = read_ok(R"(peers = "tcp://192.0.2.10:9651")");
    ASSERT_TRUE(one.peers);
    ASSERT_EQ(one.peers->size(), 1u);
    EXPECT_EQ((*one.peers)[0].address().to_string(), "192.0.2.10:9651");

    // The key itself is required but its list may be empty, which is why many texts below start
    // with "peers = []" just to be valid. The port on the next line shows that parsing goes on
    // after the empty list.
    const auto empty = read_ok("peers = []\ntcp_listen_port = 9000");
    ASSERT_TRUE(empty.peers);  // present, not absent
    EXPECT_TRUE(empty.peers->empty());
    EXPECT_EQ(empty.tcp_listen_port, 9000);

    // Unknown keys and tables are skipped; absent keys stay absent.
    const auto extra = read_ok("colour = \"blue\"\npeers = []\n[extra]\nx = 1\n");
    EXPECT_FALSE(extra.tcp_listen_port);
    EXPECT_FALSE(extra.tun_name);
    EXPECT_FALSE(extra.api_addr);

    // A null node stands for a key that is not in the file. The call itself succeeds, which is the
    // outer layer reached through the arrow, and the value inside it is empty.
    EXPECT_FALSE(deserialize_optional_endpoint_str_from_toml(nullptr)->has_value());
}

// Feeds one faulty text per row to from_toml and compares the message. The rows cover a missing or
// wrongly typed peers, endpoints that do not parse, numbers outside their range, wrong types for
// other keys and text that is not TOML.
TEST(ConfigFile, ErrorTexts) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // exact, or a part when `exact` is false
        // With false, `error` only has to occur somewhere in the message. For "tcp_listen_port =
        // 65536" that is the key name, so the wording around it may change without breaking the
        // row.
        bool exact;
    };
    // One wrong element spoils the whole list: a 2 after a valid peer gives the same message as
    // "peers = 5", and a udp peer after a tcp one refuses both. The numeric rows sit just past a
    // limit, with 65536 for a 16-bit port, 4294967296 for a 32-bit mark and -1 for an unsigned
    // value.
    const Case cases[] = {
        {"peers missing", "tcp_listen_port = 9000", "missing field `peers`", true},
        {"empty file", "", "missing field `peers`", true},
        {"peers an integer", "peers = 5",
         "data did not match any variant of untagged enum StringOrVec", true},
        {"peers a table", "[peers]\na = 1",
         "data did not match any variant of untagged enum StringOrVec", true},
        {"peers with a non-string", "peers = [\"tcp://192.0.2.1:1\", 2]",
         "data did not match any variant of untagged enum StringOrVec", true},
        {"peers with udp", "peers = [\"tcp://192.0.2.10:9651\", \"udp://192.0.2.10:9651\"]",
         "protocol for endpoint is not supported", true},
        {"peer without protocol", "peers = \"192.0.2.10:9651\"",
         "missing leading protocol identifier", true},
        {"peer with bad address", "peers = \"tcp://host:1\"",
         "failed to parse address: invalid socket address syntax", true},
        {"port out of range", "peers = []\ntcp_listen_port = 65536", "tcp_listen_port", false},
        {"negative port", "peers = []\nquic_listen_port = -1", "quic_listen_port", false},
        {"port as string", "peers = []\npeer_discovery_port = \"9000\"", "peer_discovery_port",
         false},
        {"flag as string", "peers = []\nno_tun = \"true\"", "no_tun", false},
        {"mark out of range", "peers = []\nfirewall_mark = 4294967296", "firewall_mark", false},
        {"negative workers", "peers = []\nupdate_workers = -1", "update_workers", false},
        {"route limit as text", "peers = []\nmax_routes = \"many\"", "max_routes", false},
        {"negative route limit", "peers = []\nmax_routes_per_peer = -5", "max_routes_per_peer",
         false},
        {"bad socket address", "peers = []\napi_addr = \"localhost:80\"",
         "invalid socket address syntax", false},
        {"address as integer", "peers = []\njsonrpc_addr = 80", "jsonrpc_addr", false},
        {"not TOML", "peers = [", "TOML parse error", false},
        {"duplicate key", "peers = []\npeers = []", "TOML parse error", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = RavelnetConfig::from_toml(c.text);
        // The error may only be read once the parse is known to have failed. ASSERT leaves the
        // whole test here, so a row that parses by mistake also keeps the rows after it from
        // running.
        ASSERT_FALSE(config.has_value());
        if (c.exact) {
            EXPECT_EQ(config.error().message, c.error);
        } else {
            EXPECT_THAT(config.error().message, HasSubstr(c.error));
        }
    }
}

// Stored files may hold keys of other versions: an unknown key is no error, but it is named so
// that the entry can warn about a typo.
TEST(ConfigFile, UnknownKeysAreKeptInFileOrder) {
    // The misspelt tcp_listen_prot parses without error, and its 9000 must not end up in
    // tcp_listen_port.
    auto config = RavelnetConfig::from_toml(
        "peers = []\ntcp_listen_prot = 9000\ncolour = \"blue\"\n[extra]\nx = 1\n");
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_FALSE(config->tcp_listen_port);
    // ElementsAre checks order as well as content. The table is listed once by its own name,
    // "extra", and the key x inside it is not reported.
    EXPECT_THAT(config->unknown_keys, ::testing::ElementsAre("tcp_listen_prot", "colour", "extra"));
    // from_toml sees only text, so it has no file to name. load_config fills in source, as
    // ExplicitFileMustExist checks.
    EXPECT_TRUE(config->source.empty());
}

// When several keys are wrong, the one reported is decided by position in the file, not by name,
// so an operator can correct a file from top to bottom.
TEST(ConfigFile, FirstBadKeyInFileOrderIsReported) {
    // Alphabetically api_addr comes first; in the file tcp_listen_port does.
    auto config = RavelnetConfig::from_toml("peers = []\ntcp_listen_port = \"x\"\napi_addr = 5");
    ASSERT_FALSE(config);
    EXPECT_THAT(config.error().message, HasSubstr("tcp_listen_port"));
    // An endpoint error in peers comes before a wrong later key.
    config = RavelnetConfig::from_toml("peers = \"udp://192.0.2.1:1\"\napi_addr = 5");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "protocol for endpoint is not supported");
}

// Each row parses a command line, merges it with a file text and checks the result. For settings
// with a built-in default, a command line value equal to that default counts as not given:
// "--tcp-listen-port 9651" loses to 9000 from the file, while 9100 wins over it.
TEST(ConfigMerge, Rules) {
    struct Case {
        const char* name;
        // Refers to an array that lives as long as `cases`, because the rows are brace-initialised
        // in place. A Case built in a helper function and returned from it would be left pointing
        // at an array that is gone.
        std::initializer_list<const char*> cli;
        const char* file;
        std::function<void(const NodeArguments&)> check;
    };
    const Case cases[] = {
        {"file port used when cli gives the default explicitly",
         {"--tcp-listen-port", "9651"},
         "peers = []\ntcp_listen_port = 9000",
         [](const NodeArguments& n) { EXPECT_EQ(n.tcp_listen_port, 9000); }},
        {"cli port wins when not default",
         {"--tcp-listen-port", "9100"},
         "peers = []\ntcp_listen_port = 9000",
         [](const NodeArguments& n) { EXPECT_EQ(n.tcp_listen_port, 9100); }},
        {"quic and discovery ports from file",
         {},
         "peers = []\nquic_listen_port = 1\npeer_discovery_port = 2",
         [](const NodeArguments& n) {
             // Nothing is given on the command line, so both ports still have their defaults there
             // and the file's 1 and 2 replace them.
             EXPECT_EQ(n.quic_listen_port, 1);
             EXPECT_EQ(n.peer_discovery_port, 2);
         }},
        {"file flag cannot be switched off",
         {},
         "peers = []\ndisable_quic = true\nno_tun = true\ndisable_peer_discovery = true",
         [](const NodeArguments& n) {
             // Flags combine as a logical or. The command line can only switch them on, so a true
             // from the file stays true.
             EXPECT_TRUE(n.disable_quic);
             EXPECT_TRUE(n.no_tun);
             EXPECT_TRUE(n.disable_peer_discovery);
         }},
        {"cli flag on while file says false",
         {"--disable-quic", "--no-tun", "--disable-peer-discovery"},
         "peers = []\ndisable_quic = false\nno_tun = false\ndisable_peer_discovery = false",
         [](const NodeArguments& n) {
             // The other half of the or: an explicit false in the file does not undo a flag given
             // on the command line.
             EXPECT_TRUE(n.disable_quic);
             EXPECT_TRUE(n.no_tun);
             EXPECT_TRUE(n.disable_peer_discovery);
         }},
        {"cli peers replace file peers",
         {"--peers", "tcp://192.0.2.1:1", "tcp://192.0.2.2:2"},
         "peers = [\"tcp://192.0.2.3:3\", \"tcp://192.0.2.4:4\", \"tcp://192.0.2.5:5\"]",
         [](const NodeArguments& n) {
             // The lists are not joined. Two peers on the command line and three in the file give
             // 2, not 5.
             ASSERT_EQ(n.static_peers.size(), 2u);
             EXPECT_EQ(n.static_peers[0].address().to_string(), "192.0.2.1:1");
         }},
        {"file peers when cli has none",
         {},
         "peers = [\"tcp://192.0.2.3:3\"]",
         [](const NodeArguments& n) { EXPECT_EQ(n.static_peers.size(), 1u); }},
        {"tun name defaults to ravelnet",
         {},
         "peers = []",
         [](const NodeArguments& n) { EXPECT_EQ(n.tun_name, "ravelnet"); }},
        {"tun name cli over file",
         {"--tun-name", "a"},
         "peers = []\ntun_name = \"b\"",
         [](const NodeArguments& n) { EXPECT_EQ(n.tun_name, "a"); }},
        {"tun name from file",
         {},
         "peers = []\ntun_name = \"b\"",
         [](const NodeArguments& n) { EXPECT_EQ(n.tun_name, "b"); }},
        {"network name and key file merged apart",
         {"--network-name", "cli-net", "--network-key-file", "cli.key"},
         "peers = []",
         [](const NodeArguments& n) {
             // The file names no network here, so both values come from the command line and each
             // must land in its own field.
             EXPECT_EQ(n.network_name, "cli-net");
             EXPECT_EQ(n.network_key_file, std::filesystem::path("cli.key"));
         }},
        {"update workers from file even when cli gives 1",
         {"--update-workers", "1"},
         "peers = []\nupdate_workers = 4",
         [](const NodeArguments& n) { EXPECT_EQ(n.update_workers, 4u); }},
        {"update workers from cli",
         {"--update-workers", "8"},
         "peers = []\nupdate_workers = 4",
         [](const NodeArguments& n) { EXPECT_EQ(n.update_workers, 8u); }},
        {"route limits from file when cli gives the defaults",
         {"--max-routes-per-peer", "250000", "--max-routes", "250000"},
         "peers = []\nmax_routes_per_peer = 7\nmax_routes = 9",
         [](const NodeArguments& n) {
             // 250000 is the default of both limits, so giving it on the command line leaves the
             // file's 7 and 9 in force. The two limits get different numbers so that a mix-up
             // between them would show.
             EXPECT_EQ(n.max_routes_per_peer, 7u);
             EXPECT_EQ(n.max_routes, 9u);
         }},
        {"route limits from cli",
         {"--max-routes-per-peer", "70", "--max-routes", "90"},
         "peers = []\nmax_routes_per_peer = 7\nmax_routes = 9",
         [](const NodeArguments& n) {
             EXPECT_EQ(n.max_routes_per_peer, 70u);
             EXPECT_EQ(n.max_routes, 90u);
         }},
        {"route limits default without either",
         {},
         "peers = []",
         [](const NodeArguments& n) {
             // The same 250000 is the result when neither source sets a limit, so the rows that
             // give it on the command line depend on this default.
             EXPECT_EQ(n.max_routes_per_peer, 250'000u);
             EXPECT_EQ(n.max_routes, 250'000u);
         }},
        {"ipv6 api addr on cli is never the default",
         {"--api-addr", "[::1]:8989"},
         "peers = []\napi_addr = \"127.0.0.1:7000\"",
         [](const NodeArguments& n) { EXPECT_EQ(n.api_addr.to_string(), "[::1]:8989"); }},
        {"api addr from file when cli is default",
         {"--api-addr", "127.0.0.1:8989"},
         "peers = []\napi_addr = \"127.0.0.1:7000\"\njsonrpc_addr = \"127.0.0.1:7001\"",
         [](const NodeArguments& n) {
             EXPECT_EQ(n.api_addr.to_string(), "127.0.0.1:7000");
             EXPECT_EQ(n.jsonrpc_addr.to_string(), "127.0.0.1:7001");
         }},
        {"optional values cli over file",
         {"--metrics-api-address", "127.0.0.1:1", "--firewall-mark", "7", "--topic-config", "a"},
         "peers = []\nmetrics_api_address = \"127.0.0.1:2\"\nfirewall_mark = 8\ntopic_config = "
         "\"b\"",
         [](const NodeArguments& n) {
             // Both sources set all three values to different ones, and the command line wins each
             // time, such as mark 7 over 8.
             EXPECT_EQ(n.metrics_api_address->to_string(), "127.0.0.1:1");
             EXPECT_EQ(n.firewall_mark, 7u);
             EXPECT_EQ(n.topic_config, std::filesystem::path("a"));
         }},
        {"optional values from file",
         {},
         "peers = []\nmetrics_api_address = \"127.0.0.1:2\"\nfirewall_mark = 8\ntopic_config = "
         "\"b\"\nnetwork_name = \"n\"\nnetwork_key_file = \"k\"",
         [](const NodeArguments& n) {
             // With no value on the command line each optional setting is taken from the file, the
             // network name and its key file included.
             EXPECT_EQ(n.metrics_api_address->to_string(), "127.0.0.1:2");
             EXPECT_EQ(n.firewall_mark, 8u);
             EXPECT_EQ(n.topic_config, std::filesystem::path("b"));
             EXPECT_EQ(n.network_name, "n");
             EXPECT_EQ(n.network_key_file, std::filesystem::path("k"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cli = testing::parse_ok(c.cli);
        // An ASSERT inside a check leaves only that lambda, so the remaining rows still run. The
        // order of the arguments matters: command line first, file second.
        c.check(merge_config(cli.node, read_ok(c.file)));
    }
}

TEST(ConfigMerge, NetworkNameFromFileAndKeyFileFromCli) {
    // A private network is given whole in one place. Half of it on the command line is a
    // usage error before any file is read, so the name from the file and the key file from
    // the command line never meet (half of it in the file alone is refused at start).
    auto refused = Cli::try_parse(
        testing::argv_of({"--config-file", "ravelnet.toml", "--network-key-file", "cli.key"}));
    // Only the parser is involved here. No ravelnet.toml is created for this test, so the refusal
    // has to come from the arguments alone.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 2);
    EXPECT_THAT(refused.error().err, HasSubstr("--network-key-file requires --network-name"));

    // Both on the command line replace the file's pair, both of them.
    auto cli = testing::parse_ok({"--network-name", "cli-net", "--network-key-file", "cli.key"});
    auto merged = merge_config(
        cli.node, read_ok("peers = []\nnetwork_name = \"file-net\"\nnetwork_key_file = \"f.key\""));
    EXPECT_EQ(merged.network_name, "cli-net");
    EXPECT_EQ(merged.network_key_file, std::filesystem::path("cli.key"));
}

// A default-constructed config has no values, which is also what load_config returns when there is
// no default file. Merging it must leave the command line as it was, with the built-in defaults
// for the rest.
TEST(ConfigMerge, NoFileGivesTheCommandLine) {
    auto cli =
        testing::parse_ok({"-t", "1", "--peers", "tcp://192.0.2.1:1", "--firewall-mark", "3"});
    auto merged = merge_config(cli.node, RavelnetConfig{});
    // The argument -t is the short form of the TCP listen port. The value 1 differs from the
    // default, so it counts as given.
    EXPECT_EQ(merged.tcp_listen_port, 1);
    EXPECT_EQ(merged.static_peers, cli.node.static_peers);
    EXPECT_EQ(merged.firewall_mark, 3u);
    EXPECT_EQ(merged.tun_name, "ravelnet");
    EXPECT_EQ(merged.api_addr, default_api_addr());
    EXPECT_EQ(merged.update_workers, 1u);
    EXPECT_FALSE(merged.network_name);
}

// Gives each test an empty directory and puts the two environment variables that steer the default
// path back afterwards. Tests may therefore set or unset XDG_CONFIG_HOME and HOME freely, but a
// test that changes another variable has to call save for it first.
class ConfigLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart. Tests within one
        // process share the path in turn, and clearing it first removes what an aborted run may
        // have left.
        dir_ = std::filesystem::temp_directory_path() /
               ("ravelnet-config-test-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // Has to happen before the test body runs, since that may overwrite the values.
        save("XDG_CONFIG_HOME");
        save("HOME");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            // A variable that was unset must be unset again. Setting it to an empty string would
            // leave it present, which is a different state for the code that reads it.
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::filesystem::remove_all(dir_);
    }
    void save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        // The value is copied into a string because the pointer from getenv may become invalid
        // with a later setenv or unsetenv.
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before a test loads it. An existing file is overwritten.
        std::ofstream(path) << text;
    }

    std::filesystem::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A path that was asked for by name must exist. With std::nullopt, by contrast, a missing default
// file is accepted, as DefaultFileUsedOnlyWhenPresent shows.
TEST_F(ConfigLoad, ExplicitFileMustExist) {
    const auto missing = dir_ / "missing.toml";
    auto config = load_config(missing);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "Config file \"" + missing.string() + "\" not found");

    write(dir_ / "r.toml", "peers = []\ntcp_listen_port = 9000");
    config = load_config(dir_ / "r.toml");
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->tcp_listen_port, 9000);

    EXPECT_EQ(config->source, dir_ / "r.toml");

    // Every error of a file that was read names the file.
    write(dir_ / "bad.toml", "tcp_listen_port = 9000");
    config = load_config(dir_ / "bad.toml");
    ASSERT_FALSE(config);
    // The part after the path is the same text that from_toml gives. The path is put in front of
    // it with a colon and without quotes, unlike in the "not found" message.
    EXPECT_EQ(config.error().message, (dir_ / "bad.toml").string() + ": missing field `peers`");
    write(dir_ / "syntax.toml", "peers = [[");
    config = load_config(dir_ / "syntax.toml");
    ASSERT_FALSE(config);
    EXPECT_THAT(config.error().message,
                StartsWith((dir_ / "syntax.toml").string() + ": TOML parse error at line 1"));

    // A directory exists but cannot be read as a file.
    config = load_config(dir_);
    ASSERT_FALSE(config);
    EXPECT_THAT(config.error().message, HasSubstr("Could not read config file"));
}

// A FIFO would block the read before the first log line: refused with the reason. The null
// device reads as an empty file (which lacks `peers`).
TEST_F(ConfigLoad, OnlyARegularFileOrTheNullDeviceIsRead) {
    const auto fifo = dir_ / "fifo.toml";
    // Mode 0600 lets the owner read the FIFO, so the refusal is due to its type and not to its
    // permissions. No writer ever opens it, so a plain blocking open would hang this test instead
    // of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto config = load_config(fifo);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message,
              "Could not read config file \"" + fifo.string() + "\": not a regular file (a FIFO)");
    config = load_config(std::filesystem::path("/dev/null"));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "/dev/null: missing field `peers`");
}

TEST_F(ConfigLoad, DefaultFileUsedOnlyWhenPresent) {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
    // Only the path is worked out here. The file does not exist yet, and a path is returned all
    // the same.
    EXPECT_EQ(default_config_file(), dir_ / "xdg" / "ravelnet" / "ravelnet.toml");
    auto config = load_config(std::nullopt);
    ASSERT_TRUE(config);
    // Even peers is absent, though a file that exists must have it. That separates "no file" from
    // a file with an empty list.
    EXPECT_FALSE(config->peers);
    EXPECT_FALSE(config->tcp_listen_port);

    write(dir_ / "xdg" / "ravelnet" / "ravelnet.toml", "peers = []\nupdate_workers = 3");
    config = load_config(std::nullopt);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->update_workers, 3u);

    // A relative XDG_CONFIG_HOME is ignored in favour of HOME.
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    EXPECT_EQ(default_config_file(), dir_ / "home" / ".config" / "ravelnet" / "ravelnet.toml");
    write(dir_ / "home" / ".config" / "ravelnet" / "ravelnet.toml", "not = [toml");
    config = load_config(std::nullopt);
    // A default file that exists but does not parse stops the load. It is not skipped as if it
    // were missing.
    ASSERT_FALSE(config);
    // The default file is named too: an operator may not know that it is read.
    EXPECT_THAT(config.error().message,
                StartsWith((dir_ / "home" / ".config" / "ravelnet" / "ravelnet.toml").string() +
                           ": TOML parse error"));

    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    // Without either variable there is no place to look, so no path is returned, and loading still
    // succeeds with an empty config.
    EXPECT_FALSE(default_config_file());
    EXPECT_TRUE(load_config(std::nullopt));
}

}  // namespace
}  // namespace ravelnet::daemon
