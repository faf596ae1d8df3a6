#pragma once
// The command line of ravelnet-private: five general options, the sixteen node options and an
// optional client subcommand.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ravelnet/endpoint.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet::daemon {

inline constexpr std::string_view kProgramName = "ravelnetd-private";
inline constexpr std::string_view kVersion = "0.6.1";

enum class LoggingFormat { Compact, Logfmt };

// Defaults of the node options; the configuration merge compares against exactly these.
inline constexpr std::uint16_t kDefaultTcpListenPort = 9651;
inline constexpr std::uint16_t kDefaultQuicListenPort = 9651;
inline constexpr std::uint16_t kDefaultPeerDiscoveryPort = 9650;
inline constexpr std::uint64_t kDefaultUpdateWorkers = 1;
// The router's defaults (ravelnet/router/router.hpp), kept here as the options show them.
inline constexpr std::uint64_t kDefaultMaxRoutesPerPeer = 250'000;
inline constexpr std::uint64_t kDefaultMaxRoutes = 250'000;
SocketAddr default_api_addr();      // 127.0.0.1:8989
SocketAddr default_jsonrpc_addr();  // 127.0.0.1:8990

struct NodeArguments {
    std::vector<Endpoint> static_peers;
    std::uint16_t tcp_listen_port = kDefaultTcpListenPort;
    bool disable_quic = false;
    std::uint16_t quic_listen_port = kDefaultQuicListenPort;
    std::uint16_t peer_discovery_port = kDefaultPeerDiscoveryPort;
    bool disable_peer_discovery = false;
    SocketAddr api_addr = default_api_addr();
    SocketAddr jsonrpc_addr = default_jsonrpc_addr();
    bool no_tun = false;
    std::optional<std::string> tun_name;
    std::optional<std::string> network_name;
    std::optional<std::filesystem::path> network_key_file;
    std::optional<SocketAddr> metrics_api_address;
    std::optional<std::uint32_t> firewall_mark;
    std::uint64_t update_workers = kDefaultUpdateWorkers;
    std::uint64_t max_routes_per_peer = kDefaultMaxRoutesPerPeer;
    std::uint64_t max_routes = kDefaultMaxRoutes;
    std::optional<std::filesystem::path> topic_config;
};

struct InspectCommand {
    bool json = false;
    std::optional<std::string> key;
};

struct MessageSendCommand {
    bool wait = false;
    std::optional<std::uint64_t> timeout;
    std::optional<std::string> topic;
    std::optional<std::filesystem::path> msg_path;
    std::optional<std::string> reply_to;
    std::string destination;
    std::optional<std::string> message;
};

struct MessageReceiveCommand {
    std::optional<std::uint64_t> timeout;
    std::optional<std::string> topic;
    std::optional<std::filesystem::path> msg_path;
    bool raw = false;
};

using MessageCommand = std::variant<MessageSendCommand, MessageReceiveCommand>;

struct PeersListCommand {
    bool json = false;
};
struct PeersAddCommand {
    std::vector<std::string> peers;
};
struct PeersRemoveCommand {
    std::vector<std::string> peers;
};
using PeersCommand = std::variant<PeersListCommand, PeersAddCommand, PeersRemoveCommand>;

struct RoutesSelectedCommand {
    bool json = false;
};
struct RoutesFallbackCommand {
    bool json = false;
};
struct RoutesQueriedCommand {
    bool json = false;
};
struct RoutesNoRouteCommand {
    bool json = false;
};
using RoutesCommand = std::variant<RoutesSelectedCommand, RoutesFallbackCommand,
                                   RoutesQueriedCommand, RoutesNoRouteCommand>;

using Command = std::variant<InspectCommand, MessageCommand, PeersCommand, RoutesCommand>;

// How parsing ended when it did not give a command line: what to print where, and the exit
// status (0 for help and version on standard output, 2 for usage errors on standard error).
struct CliExit {
    int status = 0;
    std::string out;
    std::string err;
};

struct Cli {
    std::optional<std::filesystem::path> key_file;
    std::optional<std::filesystem::path> config_file;
    bool debug = false;
    bool silent = false;
    LoggingFormat logging_format = LoggingFormat::Compact;
    NodeArguments node;
    std::optional<Command> command;

    // args[0] is the program path, as in argv.
    static Result<Cli, CliExit> try_parse(const std::vector<std::string>& args);
    // Parses the process arguments; prints and exits on help, version and usage errors.
    static Cli parse(int argc, const char* const* argv);
};

// Value conversions shared with the configuration file; errors are the reason texts.
Result<std::uint16_t, Error> parse_port(std::string_view text);
Result<std::uint32_t, Error> parse_u32(std::string_view text);
Result<std::uint64_t, Error> parse_u64(std::string_view text);
Result<LoggingFormat, Error> parse_logging_format(std::string_view text);

}  // namespace ravelnet::daemon
