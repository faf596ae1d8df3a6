/*
 * Feeds word lists to the command-line parser and checks one of two outcomes: a parsed Cli, or a
 * CliExit with a status and the text for each output stream. Accepted lines go through parse_ok,
 * and lines that must stop go through parse_exit or straight to Cli::try_parse. Help and version
 * count as stops too, with status 0 and text in out, while usage errors give status 2 and text in
 * err. The last test takes its input from the parser's own help screens, so a subcommand added
 * there must also be added to that test's fixed lists.
 */
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/parse_cli.hpp"

#include "daemon/cli.hpp"

namespace ravelnet::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::argv_of;
using testing::parse_ok;

// Returns the exit of a command line that must not parse. If it parses after all, the status is
// -1, which matches neither 0 nor 2, so the caller's status check fails as well and error() is not
// read from a successful result. EXPECT is used because the ASSERT macros return without a value
// and do not compile in a function that returns one.
CliExit parse_exit(std::initializer_list<const char*> words) {
    auto cli = Cli::try_parse(argv_of(words));
    EXPECT_FALSE(cli.has_value());
    return cli ? CliExit{-1, "", ""} : cli.error();
}

// Pins the defaults an operator gets. Options without a default stay unset rather than empty, so
// later code can tell "not given" from any given value.
TEST(Cli, NoArgumentsGivesEveryDefault) {
    const auto cli = parse_ok({});
    EXPECT_FALSE(cli.key_file);
    EXPECT_FALSE(cli.config_file);
    EXPECT_FALSE(cli.debug);
    EXPECT_FALSE(cli.silent);
    EXPECT_EQ(cli.logging_format, LoggingFormat::Compact);
    EXPECT_FALSE(cli.command);
    const auto& n = cli.node;
    EXPECT_TRUE(n.static_peers.empty());
    EXPECT_EQ(n.tcp_listen_port, 9651);
    EXPECT_FALSE(n.disable_quic);
    EXPECT_EQ(n.quic_listen_port, 9651);
    EXPECT_EQ(n.peer_discovery_port, 9650);
    EXPECT_FALSE(n.disable_peer_discovery);
    // Both management addresses default to loopback, so a plain start does not trigger the warning
    // run_node logs for addresses reachable from other hosts.
    EXPECT_EQ(n.api_addr.to_string(), "127.0.0.1:8989");
    EXPECT_EQ(n.jsonrpc_addr.to_string(), "127.0.0.1:8990");
    EXPECT_FALSE(n.no_tun);
    EXPECT_FALSE(n.tun_name);
    EXPECT_FALSE(n.network_name);
    EXPECT_FALSE(n.network_key_file);
    EXPECT_FALSE(n.metrics_api_address);
    EXPECT_FALSE(n.firewall_mark);
    EXPECT_EQ(n.update_workers, 1u);
    // run_node.cpp asserts at compile time that the option defaults equal the router's own, so
    // changing either limit means changing it there, in the options and here.
    EXPECT_EQ(n.max_routes_per_peer, 250'000u);
    EXPECT_EQ(n.max_routes, 250'000u);
    EXPECT_FALSE(n.topic_config);
}

// Gives every node option once and mixes the accepted spellings: value as the next word, value
// after "=" for long and short names ("-q=9001"), and a number with a leading plus ("+4"). The
// network name and key file appear together because either one alone is a usage error.
TEST(Cli, EveryOptionIsRead) {
    const auto cli = parse_ok({"-k",
                               "node.key",
                               "-c",
                               "r.toml",
                               "-d",
                               "--silent",
                               "--log-format",
                               "logfmt",
                               "--peers",
                               "tcp://192.0.2.10:9651",
                               "-t",
                               "9000",
                               "--disable-quic",
                               "-q=9001",
                               "--peer-discovery-port",
                               "9002",
                               "--disable-peer-discovery",
                               "--api-addr",
                               "[::1]:8000",
                               "--jsonrpc-addr=127.0.0.2:8001",
                               "--no-tun",
                               "--tun-name",
                               "rv0",
                               "--network-name",
                               "net",
                               "--network-key-file",
                               "net.key",
                               "--metrics-api-address",
                               "127.0.0.1:9090",
                               "--firewall-mark",
                               "4294967295",
                               "--update-workers",
                               "+4",
                               "--max-routes-per-peer",
                               "500",
                               "--max-routes",
                               "2000",
                               "--topic-config",
                               "topics.toml"});
    EXPECT_EQ(cli.key_file, std::filesystem::path("node.key"));
    EXPECT_EQ(cli.config_file, std::filesystem::path("r.toml"));
    EXPECT_TRUE(cli.debug);
    EXPECT_TRUE(cli.silent);
    EXPECT_EQ(cli.logging_format, LoggingFormat::Logfmt);
    const auto& n = cli.node;
    // ASSERT stops the test here if the list is empty; indexing element 0 would otherwise be
    // undefined.
    ASSERT_EQ(n.static_peers.size(), 1u);
    EXPECT_EQ(n.static_peers[0].proto(), Protocol::Tcp);
    EXPECT_EQ(n.tcp_listen_port, 9000);
    // Disabling QUIC does not erase its port: the parser keeps both values, and run_node is what
    // leaves the port out of the node's configuration. Peer discovery below works the same way.
    EXPECT_TRUE(n.disable_quic);
    EXPECT_EQ(n.quic_listen_port, 9001);
    EXPECT_EQ(n.peer_discovery_port, 9002);
    EXPECT_TRUE(n.disable_peer_discovery);
    EXPECT_EQ(n.api_addr.to_string(), "[::1]:8000");
    EXPECT_EQ(n.jsonrpc_addr.to_string(), "127.0.0.2:8001");
    EXPECT_TRUE(n.no_tun);
    EXPECT_EQ(n.tun_name, "rv0");
    EXPECT_EQ(n.network_name, "net");
    EXPECT_EQ(n.network_key_file, std::filesystem::path("net.key"));
    ASSERT_TRUE(n.metrics_api_address);
    EXPECT_EQ(n.metrics_api_address->to_string(), "127.0.0.1:9090");
    // 4294967295 is the largest 32-bit value. The next number, 4294967296, is among the usage
    // errors below.
    EXPECT_EQ(n.firewall_mark, 4294967295u);
    EXPECT_EQ(n.update_workers, 4u);
    EXPECT_EQ(n.max_routes_per_peer, 500u);
    EXPECT_EQ(n.max_routes, 2000u);
    EXPECT_EQ(n.topic_config, std::filesystem::path("topics.toml"));
}

// One --peers takes words until the next option, and a second --peers appends to the list instead
// of replacing it. Here the first gives two peers, --no-tun ends that run, and the second gives
// the third peer.
TEST(Cli, PeersAccumulateInOrder) {
    const auto cli = parse_ok({"--peers", "tcp://192.0.2.1:1", "QUIC://[2001:db8::1]:2", "--no-tun",
                               "--peers", "tls://192.0.2.3:3"});
    const auto& peers = cli.node.static_peers;
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0].proto(), Protocol::Tcp);
    // The protocol was written "QUIC", so its case does not matter, unlike the logging format,
    // where "COMPACT" is refused.
    EXPECT_EQ(peers[1].proto(), Protocol::Quic);
    EXPECT_EQ(peers[1].address().to_string(), "[2001:db8::1]:2");
    EXPECT_EQ(peers[2].proto(), Protocol::Tls);
    EXPECT_TRUE(cli.node.no_tun);
}

// The outer edges that must still be accepted: port 0, which lets the kernel choose, port 65535,
// and the largest 64-bit count. The table of usage errors holds the value just above each upper
// edge.
TEST(Cli, PortBoundaries) {
    EXPECT_EQ(parse_ok({"-t", "0"}).node.tcp_listen_port, 0);
    EXPECT_EQ(parse_ok({"-t", "65535"}).node.tcp_listen_port, 65535);
    EXPECT_EQ(parse_ok({"--update-workers", "18446744073709551615"}).node.update_workers,
              18446744073709551615u);
}

// One command line that must be refused. The name only labels a failure.
struct UsageCase {
    const char* name;
    // The words after the program name, which the loop puts in front.
    std::vector<std::string> words;
    const char* reason;  // part of the message, or "" for any
};

// Covers values out of range or malformed, options repeated, values missing or not wanted, options
// that need a partner, and words in the wrong place. Addresses must be numeric with a port, and
// IPv6 needs brackets, so "localhost:8989" and "::1:9090" both fail. A word that starts with a
// dash does not serve as a value: in "--peers --no-tun" the first option has none.
TEST(Cli, UsageErrorsExitWithStatusTwo) {
    const UsageCase cases[] = {
        {"unknown option", {"--bogus"}, "--bogus"},
        {"log format in capitals", {"--log-format", "COMPACT"}, "invalid logging format"},
        {"log format value named", {"--log-format", "json"}, "json"},
        {"port too large", {"--tcp-listen-port", "65536"}, "65536 is not in 0..=65535"},
        {"port not a number", {"-q", "abc"}, "invalid digit found in string"},
        {"negative port", {"--peer-discovery-port", "-1"}, ""},
        {"firewall mark too large", {"--firewall-mark", "4294967296"}, "4294967296"},
        {"update workers overflow",
         {"--update-workers", "18446744073709551616"},
         "number too large to fit in target type"},
        {"update workers negative", {"--update-workers", "x"}, "invalid digit"},
        {"route limit per peer not a number", {"--max-routes-per-peer", "1e5"}, "invalid digit"},
        {"route limit negative", {"--max-routes", "-1"}, ""},
        {"api addr with host name",
         {"--api-addr", "localhost:8989"},
         "invalid socket address syntax"},
        {"api addr without port", {"--api-addr", "127.0.0.1"}, "invalid socket address syntax"},
        {"metrics addr unbracketed v6",
         {"--metrics-api-address", "::1:9090"},
         "invalid socket address syntax"},
        {"peer without protocol",
         {"--peers", "192.0.2.1:9651"},
         "missing leading protocol identifier"},
        {"peer with udp",
         {"--peers", "udp://192.0.2.1:9651"},
         "protocol for endpoint is not supported"},
        {"peer with bad address", {"--peers", "tcp://nowhere:1"}, "failed to parse address"},
        {"peers without value", {"--peers", "--no-tun"}, ""},
        {"peers at the end", {"--peers"}, ""},
        {"network name alone", {"--network-name", "net"}, ""},
        {"network key file alone", {"--network-key-file", "k"}, ""},
        {"debug twice", {"-d", "--debug"}, ""},
        {"port twice", {"-t", "1", "-t", "2"}, ""},
        {"key file twice", {"-k", "a", "--key-file", "b"}, ""},
        {"config file twice after subcommand", {"inspect", "-c", "a", "-c", "b"}, ""},
        {"log format twice", {"--log-format", "logfmt", "--log-format", "compact"}, ""},
        {"send topic twice", {"message", "send", "-t", "a", "-t", "b", "400::1"}, ""},
        {"flag with a value", {"--no-tun=true"}, ""},
        // An empty value after "=" is empty, never the next word: a port cannot be empty.
        {"empty port after equals", {"--tcp-listen-port=", "9000"}, ""},
        {"empty short port after equals", {"-q=", "9000"}, ""},
        {"empty endpoint after equals", {"--peers=", "tcp://192.0.2.1:9651"}, ""},
        {"node option after subcommand", {"inspect", "--tcp-listen-port", "1"}, ""},
        {"key file before and after subcommand",
         {"-k", "a", "inspect", "-k", "b"},
         "cannot be used multiple times"},
        {"unknown subcommand", {"frobnicate"}, ""},
        {"send without destination", {"message", "send"}, ""},
        {"send timeout not a number", {"message", "send", "--timeout", "soon", "400::1"}, ""},
        {"receive timeout negative", {"message", "receive", "--timeout", "-5"}, ""},
        {"send flag with value", {"message", "send", "--wait=yes", "400::1"}, ""},
        {"inspect json twice", {"inspect", "--json", "--json"}, ""},
        {"extra word for peers", {"peers", "bogus"}, ""},
        {"routes json in wrong place", {"routes", "--json", "selected"}, ""},
        {"subcommand option on parent", {"--json"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"ravelnet-private"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        auto cli = Cli::try_parse(args);
        // Leaves the whole test at the first line that is wrongly accepted, because the checks
        // below read error(), which exists only on a refusal.
        ASSERT_FALSE(cli.has_value());
        EXPECT_EQ(cli.error().status, 2);
        // Error text belongs on standard error alone, so a script that captures standard output
        // does not take it for a result.
        EXPECT_TRUE(cli.error().out.empty());
        EXPECT_FALSE(cli.error().err.empty());
        // An empty reason is a substring of every string, so for those cases the check above, that
        // some message exists, is the one that counts.
        EXPECT_THAT(cli.error().err, HasSubstr(c.reason));
    }
}

// The short flag prints a summary and the long one the full text. The sentence on link local
// discovery tells them apart: it must be missing from the first and present in the second.
TEST(Cli, HelpAndVersionExitWithStatusZero) {
    const auto summary = parse_exit({"-h"});
    EXPECT_EQ(summary.status, 0);
    EXPECT_TRUE(summary.err.empty());
    // The printed name is "ravelnetd-private" although the tests pass "ravelnet-private" as the
    // first word in the argument lists they build themselves, so help does not echo the name it
    // was started under.
    EXPECT_THAT(summary.out, HasSubstr("ravelnetd-private"));
    EXPECT_THAT(summary.out, HasSubstr("Peers to connect to"));
    EXPECT_THAT(summary.out, HasSubstr("TCP_LISTEN_PORT"));
    EXPECT_THAT(summary.out,
                HasSubstr("Path to the private key file. This will be created if it does not "
                          "exist. Default [priv_key.bin]"));
    EXPECT_THAT(summary.out, HasSubstr("Disable peer discovery"));
    EXPECT_THAT(summary.out, Not(HasSubstr("automatic link local peer discovery")));

    const auto detailed = parse_exit({"--help"});
    EXPECT_EQ(detailed.status, 0);
    EXPECT_THAT(detailed.out, HasSubstr("Disable peer discovery."));
    EXPECT_THAT(detailed.out, HasSubstr("automatic link local peer discovery will not be"));
    EXPECT_THAT(detailed.out, HasSubstr("\"private network mode\""));

    const auto version = parse_exit({"--version"});
    EXPECT_EQ(version.status, 0);
    // Compared whole, newline included, so a version bump has to change this line and the next.
    EXPECT_EQ(version.out, "ravelnetd-private 0.6.1\n");
    EXPECT_EQ(parse_exit({"-V"}).out, "ravelnetd-private 0.6.1\n");
}

// Help for a subcommand can be reached by "-h" after it, by "help" followed by its path, or by
// "help" after its parent. Asking for help also lifts the need for required words: "message send
// -h" names no destination.
TEST(Cli, SubcommandHelp) {
    const auto send = parse_exit({"message", "send", "-h"});
    EXPECT_EQ(send.status, 0);
    EXPECT_THAT(send.out, HasSubstr("ravelnetd-private message send"));
    EXPECT_THAT(send.out, HasSubstr("Wait for a reply from the receiver"));

    const auto help_sub = parse_exit({"help", "routes", "no-route"});
    EXPECT_EQ(help_sub.status, 0);
    EXPECT_THAT(help_sub.out, HasSubstr("Print subnets in JSON format"));

    const auto peers_help = parse_exit({"peers", "help"});
    EXPECT_EQ(peers_help.status, 0);
    EXPECT_THAT(peers_help.out, HasSubstr("List the connected peers"));

    // Asking for help on an unknown name is a usage error, not a help request, hence status 2.
    EXPECT_EQ(parse_exit({"help", "nothing"}).status, 2);
    // A version option exists only at the top.
    EXPECT_EQ(parse_exit({"inspect", "--version"}).status, 2);
}

// A group name alone is incomplete, so the user sees the group's help, but as an error: status 2
// and nothing on standard output, unlike the same screen asked for with "-h".
TEST(Cli, ParentWithoutSubcommandShowsHelpOnStandardError) {
    for (const char* parent : {"message", "peers", "routes"}) {
        SCOPED_TRACE(parent);
        auto cli = Cli::try_parse({"ravelnet-private", parent});
        ASSERT_FALSE(cli.has_value());
        EXPECT_EQ(cli.error().status, 2);
        EXPECT_TRUE(cli.error().out.empty());
        EXPECT_THAT(cli.error().err, HasSubstr(std::string("ravelnetd-private ") + parent));
    }
    EXPECT_THAT(parse_exit({"peers"}).err, HasSubstr("Remove peer(s)"));
}

// The key file and config file options are global: they are accepted before or after the
// subcommand, as shown here with "-k" after inspect and "--key-file" before it. Giving one in both
// places is refused, as is a node option placed after the subcommand.
TEST(Cli, InspectAndGlobalOptions) {
    auto cli = parse_ok({"inspect", "--json", "-k", "other.key", "abcd"});
    ASSERT_TRUE(cli.command);
    const auto& inspect = std::get<InspectCommand>(*cli.command);
    EXPECT_TRUE(inspect.json);
    EXPECT_EQ(inspect.key, "abcd");
    EXPECT_EQ(cli.key_file, std::filesystem::path("other.key"));

    auto before = parse_ok({"--key-file", "k1", "inspect"});
    EXPECT_EQ(before.key_file, std::filesystem::path("k1"));
    // The key word of inspect is optional and stays unset when left out, separate from the key
    // file option.
    EXPECT_FALSE(std::get<InspectCommand>(*before.command).key);
    EXPECT_FALSE(std::get<InspectCommand>(*before.command).json);

    auto config_after = parse_ok({"peers", "list", "--config-file", "c.toml"});
    EXPECT_EQ(config_after.config_file, std::filesystem::path("c.toml"));
}

// "--tun-name= inspect KEY" once made "inspect" the TUN name and ran a daemon.
TEST(Cli, EmptyValueAfterEqualsNeverTakesTheNextWord) {
    // The equals sign ends the value, so the option counts as given with nothing in it. Parsing
    // then goes on with "inspect" as the subcommand and "abcd" as its key.
    auto cli = parse_ok({"--tun-name=", "inspect", "abcd"});
    EXPECT_EQ(cli.node.tun_name, std::optional<std::string>(""));
    ASSERT_TRUE(cli.command);
    EXPECT_EQ(std::get<InspectCommand>(*cli.command).key, "abcd");

    cli = parse_ok({"--key-file=", "--no-tun"});
    EXPECT_EQ(cli.key_file, std::filesystem::path());
    EXPECT_TRUE(cli.node.no_tun);

    cli = parse_ok({"--tun-name=tun7", "--topic-config=t.toml"});
    EXPECT_EQ(cli.node.tun_name, std::optional<std::string>("tun7"));
    EXPECT_EQ(cli.node.topic_config, std::filesystem::path("t.toml"));
}

// After "message send" or "message receive", "-t" is the topic, while at the top level it is the
// TCP port. The parser accepts a message file and message text together, and hands the reply id
// and destination on as plain text.
TEST(Cli, MessageSubcommands) {
    auto send = parse_ok({"message", "send", "-w", "--timeout", "0", "-t", "chat", "--msg-path",
                          "body.bin", "--reply-to", "0011223344556677", "400::1", "hello"});
    // Commands are nested variants: the outer one picks the group, the inner one the action.
    // std::get throws if the line parsed to another kind, which fails the test. The reference
    // points into send, so that result must stay a named variable.
    const auto& s = std::get<MessageSendCommand>(std::get<MessageCommand>(*send.command));
    EXPECT_TRUE(s.wait);
    // A timeout of 0 is a value in its own right. The bare command below leaves the timeout unset,
    // and the two must stay distinguishable.
    EXPECT_EQ(s.timeout, 0u);
    EXPECT_EQ(s.topic, "chat");
    EXPECT_EQ(s.msg_path, std::filesystem::path("body.bin"));
    EXPECT_EQ(s.reply_to, "0011223344556677");
    EXPECT_EQ(s.destination, "400::1");
    EXPECT_EQ(s.message, "hello");

    auto bare = parse_ok({"message", "send", "400::1"});
    const auto& b = std::get<MessageSendCommand>(std::get<MessageCommand>(*bare.command));
    EXPECT_FALSE(b.wait);
    EXPECT_FALSE(b.timeout);
    EXPECT_FALSE(b.message);
    EXPECT_FALSE(b.topic);

    auto receive = parse_ok(
        {"message", "receive", "-t", "news", "--timeout", "18446744073709551615", "--raw"});
    const auto& r = std::get<MessageReceiveCommand>(std::get<MessageCommand>(*receive.command));
    EXPECT_EQ(r.topic, "news");
    EXPECT_EQ(r.timeout, 18446744073709551615u);
    EXPECT_TRUE(r.raw);
    EXPECT_FALSE(r.msg_path);
}

// The API address is a node option, so it stands before the subcommand.
TEST(Cli, PeersAndRoutesSubcommands) {
    auto add = parse_ok({"--api-addr", "127.0.0.1:7000", "peers", "add", "tcp://192.0.2.1:1",
                         "quic://192.0.2.2:2", "garbage"});
    EXPECT_EQ(add.node.api_addr.to_string(), "127.0.0.1:7000");
    // Peer words are kept as text in the order given, and even "garbage" passes. Only the --peers
    // option of the daemon turns its words into endpoints while parsing and refuses bad ones.
    EXPECT_EQ(std::get<PeersAddCommand>(std::get<PeersCommand>(*add.command)).peers,
              (std::vector<std::string>{"tcp://192.0.2.1:1", "quic://192.0.2.2:2", "garbage"}));
    // An empty peer list is not a usage error, so the code that runs the command has to cope with
    // it.
    auto none = parse_ok({"peers", "add"});
    EXPECT_TRUE(std::get<PeersAddCommand>(std::get<PeersCommand>(*none.command)).peers.empty());
    auto remove = parse_ok({"peers", "remove", "tcp://192.0.2.1:1"});
    EXPECT_EQ(std::get<PeersRemoveCommand>(std::get<PeersCommand>(*remove.command)).peers.size(),
              1u);
    auto list = parse_ok({"peers", "list", "--json"});
    EXPECT_TRUE(std::get<PeersListCommand>(std::get<PeersCommand>(*list.command)).json);

    auto routes = parse_ok({"routes", "no-route", "--json"});
    EXPECT_TRUE(std::get<RoutesNoRouteCommand>(std::get<RoutesCommand>(*routes.command)).json);
    auto selected = parse_ok({"routes", "selected"});
    EXPECT_FALSE(std::get<RoutesSelectedCommand>(std::get<RoutesCommand>(*selected.command)).json);
    EXPECT_TRUE(std::holds_alternative<RoutesFallbackCommand>(
        std::get<RoutesCommand>(*parse_ok({"routes", "fallback"}).command)));
    EXPECT_TRUE(std::holds_alternative<RoutesQueriedCommand>(
        std::get<RoutesCommand>(*parse_ok({"routes", "queried"}).command)));
}

// Calls the converters directly. One leading plus is allowed but needs digits after it, spaces are
// not skipped, and leading zeros do not change the base: "007" is 7.
TEST(Cli, ValueConversions) {
    EXPECT_EQ(parse_port("+80"), 80);
    EXPECT_FALSE(parse_port(""));
    EXPECT_FALSE(parse_port("+"));
    EXPECT_FALSE(parse_port(" 80"));
    EXPECT_EQ(parse_u32("0"), 0u);
    EXPECT_EQ(parse_u64("007"), 7u);
    EXPECT_EQ(parse_logging_format("logfmt"), LoggingFormat::Logfmt);
    EXPECT_EQ(parse_logging_format("Logfmt").error().message, "invalid logging format");
}

// The subcommand names of a help screen, in order.
std::vector<std::string> subcommands_listed(const std::string& help) {
    std::vector<std::string> names;
    // The newline in front makes the heading match only at the start of a line, not inside running
    // text.
    const auto at = help.find("\nSubcommands:\n");
    if (at == std::string::npos) {
        return names;
    }
    // Skips the 14 characters of the heading just found: two newlines and the 12 characters of
    // "Subcommands:".
    std::istringstream lines(help.substr(at + 14));
    // The list ends at the first line not indented by two spaces, such as a blank line or the next
    // heading.
    for (std::string line; std::getline(lines, line) && line.starts_with("  ");) {
        // Takes the word between the indent and the next space. For "  list   List the peers" the
        // space is found at 6, so 4 characters are taken from position 2, giving "list". A name
        // with no space after it gives a huge count, which substr cuts to the rest of the line.
        names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

// Walks the help from the top: every subcommand it lists shows a help of its own, and every one
// that holds no others parses to a command of its own kind.
TEST(Cli, EverySubcommandTheHelpListsParses) {
    // The words a command needs besides its name.
    const std::map<std::string, std::vector<std::string>> required = {{"message send", {"400::1"}}};
    // Paths still to visit, starting with the empty one for the top level. Taking from the back
    // walks one branch down before the next.
    std::vector<std::vector<std::string>> pending{{}};
    std::set<std::string> seen;
    // The outer and inner variant index of each command parsed, so that two subcommands leading to
    // the same kind are noticed.
    std::set<std::pair<std::size_t, std::size_t>> kinds;
    while (!pending.empty()) {
        // Copied, not referenced, because pop_back destroys the element.
        const auto path = pending.back();
        pending.pop_back();
        std::string name = "ravelnetd-private";
        for (const auto& word : path) {
            name += " " + word;
        }
        SCOPED_TRACE(name);
        std::vector<std::string> words{"ravelnet-private"};
        words.insert(words.end(), path.begin(), path.end());
        words.push_back("-h");
        auto help = Cli::try_parse(words);
        ASSERT_FALSE(help);
        EXPECT_EQ(help.error().status, 0);
        // The space after the name keeps a longer word with the same beginning from matching.
        EXPECT_THAT(help.error().out, HasSubstr("Usage: " + name + " "));
        const auto subcommands = subcommands_listed(help.error().out);
        for (const auto& sub : subcommands) {
            // "help" is listed in each group but is no command of its own, so it is not followed.
            if (sub != "help") {
                auto longer = path;
                longer.push_back(sub);
                pending.push_back(longer);
            }
        }
        // The top level has no subcommand name. Its name is 17 characters long, so the substr from
        // position 18 below would throw.
        if (path.empty()) {
            continue;
        }
        // sizeof counts the terminating zero, so 18 skips the 17 letters of the program name and
        // the space after it: "ravelnetd-private peers add" becomes "peers add".
        seen.insert(name.substr(sizeof("ravelnetd-private")));
        // A group does not parse without a subcommand, so it stops here; its children are already
        // pending.
        if (!subcommands.empty()) {
            EXPECT_EQ(subcommands.back(), "help");
            continue;
        }
        // Drops "-h", which would otherwise stop the parser with help again.
        words.pop_back();
        const std::string key = name.substr(sizeof("ravelnetd-private"));
        if (auto it = required.find(key); it != required.end()) {
            words.insert(words.end(), it->second.begin(), it->second.end());
        }
        auto cli = Cli::try_parse(words);
        ASSERT_TRUE(cli) << cli.error().err;
        ASSERT_TRUE(cli->command);
        const auto inner = std::visit(
            [](const auto& group) -> std::size_t {
                // Groups are variants with an index of their own, while inspect is a plain struct
                // and counts as 0. That cannot clash with the first action of a group, because the
                // outer index differs.
                if constexpr (requires { group.index(); }) {
                    return group.index();
                } else {
                    return 0;
                }
            },
            *cli->command);
        EXPECT_TRUE(kinds.emplace(cli->command->index(), inner).second) << "a kind given twice";
    }
    // Keeps the walk from passing on nothing: if the heading changed, subcommands_listed would
    // return no names, the loop would end after the top level, and this set would be empty.
    EXPECT_EQ(seen, (std::set<std::string>{"inspect", "message", "message send", "message receive",
                                           "peers", "peers list", "peers add", "peers remove",
                                           "routes", "routes selected", "routes fallback",
                                           "routes queried", "routes no-route"}));
    // One for inspect, two for message, three for peers and four for routes. The 13 names above
    // also count the three groups.
    EXPECT_EQ(kinds.size(), 10u);
}

}  // namespace
}  // namespace ravelnet::daemon
