#include "daemon/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace ravelnet::daemon {

SocketAddr default_api_addr() {
    return SocketAddr(boost::asio::ip::make_address_v4("127.0.0.1"), 8989);
}

SocketAddr default_jsonrpc_addr() {
    return SocketAddr(boost::asio::ip::make_address_v4("127.0.0.1"), 8990);
}

namespace {

// Unsigned decimal with an optional leading '+', as the integer parsers of the original tools
// accept it; the reasons are the texts users see.
Result<std::uint64_t, Error> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    auto digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) {
            return fail("invalid digit found in string");
        }
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return fail("invalid digit found in string");
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            overflow = true;
        } else {
            value = value * 10 + digit;
        }
    }
    if (overflow) {
        return fail(max == std::numeric_limits<std::uint64_t>::max()
                        ? std::string("number too large to fit in target type")
                        : fmt::format("{} is not in 0..={}", text, max));
    }
    if (value > max) {
        return fail(fmt::format("{} is not in 0..={}", text, max));
    }
    return value;
}

class HelpFormatter final : public CLI::Formatter {
  public:
    void set_long_help(const CLI::Option* option, std::string paragraph) {
        long_help_[option] = std::move(paragraph);
    }

    // `--help` asks for the detailed screen (the "all" mode); it differs only in the long
    // help paragraphs, subcommands are not expanded.
    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override {
        long_mode_ = mode == CLI::AppFormatMode::All;
        return CLI::Formatter::make_help(app, std::move(name), CLI::AppFormatMode::Normal);
    }

    std::string make_option_desc(const CLI::Option* option) const override {
        auto description = option->get_description();
        if (long_mode_) {
            if (auto it = long_help_.find(option); it != long_help_.end()) {
                return description + ".\n\n" + it->second;
            }
        }
        return description;
    }

  private:
    std::map<const CLI::Option*, std::string> long_help_;
    mutable bool long_mode_ = false;
};

// A usage error found after CLI11 accepted the words.
struct UsageError {
    std::string message;
};

using Reason = std::function<Result<void, Error>(const std::string&)>;

CLI::Validator reason_check(Reason check) {
    return CLI::Validator(
        [check](std::string& value) -> std::string {
            auto r = check(value);
            return r ? std::string{}
                     : fmt::format("invalid value '{}': {}", value, r.error().message);
        },
        "");
}

Result<void, Error> check_port(const std::string& v) {
    auto r = parse_port(v);
    return r ? Result<void, Error>{} : fail(r.error().message);
}
Result<void, Error> check_u32(const std::string& v) {
    auto r = parse_u32(v);
    return r ? Result<void, Error>{} : fail(r.error().message);
}
Result<void, Error> check_u64(const std::string& v) {
    auto r = parse_u64(v);
    return r ? Result<void, Error>{} : fail(r.error().message);
}
Result<void, Error> check_socket_addr(const std::string& v) {
    auto r = SocketAddr::parse(v);
    return r ? Result<void, Error>{} : fail(r.error().to_string());
}
Result<void, Error> check_endpoint(const std::string& v) {
    auto r = Endpoint::parse(v);
    return r ? Result<void, Error>{} : fail(r.error().to_string());
}
Result<void, Error> check_logging_format(const std::string& v) {
    auto r = parse_logging_format(v);
    return r ? Result<void, Error>{} : fail(r.error().message);
}

// Every string the parser fills, before conversion to the typed record.
struct Raw {
    std::string key_file;
    std::string config_file;
    bool debug = false;
    bool silent = false;
    std::string logging_format = "compact";

    std::vector<std::string> peers;
    std::string tcp_listen_port = std::to_string(kDefaultTcpListenPort);
    bool disable_quic = false;
    std::string quic_listen_port = std::to_string(kDefaultQuicListenPort);
    std::string peer_discovery_port = std::to_string(kDefaultPeerDiscoveryPort);
    bool disable_peer_discovery = false;
    std::string api_addr = default_api_addr().to_string();
    std::string jsonrpc_addr = default_jsonrpc_addr().to_string();
    bool no_tun = false;
    std::string tun_name;
    std::string network_name;
    std::string network_key_file;
    std::string metrics_api_address;
    std::string firewall_mark;
    std::string update_workers = std::to_string(kDefaultUpdateWorkers);
    std::string topic_config;

    // inspect
    bool inspect_json = false;
    std::string inspect_key;
    // message send / receive
    bool send_wait = false;
    std::string send_timeout, send_topic, send_msg_path, send_reply_to, send_destination,
        send_message;
    std::string recv_timeout, recv_topic, recv_msg_path;
    bool recv_raw = false;
    // peers
    bool peers_list_json = false;
    std::vector<std::string> peers_add, peers_remove;
    // routes
    bool routes_selected_json = false, routes_fallback_json = false, routes_queried_json = false,
         routes_no_route_json = false;
};

// The global options may also follow a subcommand name; each command gets its own copy and
// the copies are joined after parsing.
struct GlobalCopies {
    std::vector<std::pair<CLI::Option*, std::string*>> key_file;
    std::vector<std::pair<CLI::Option*, std::string*>> config_file;
    std::vector<std::unique_ptr<std::string>> storage;
};

constexpr const char* kKeyFileHelp =
    "Path to the private key file. This will be created if it does not exist. Default "
    "[priv_key.bin]";

void add_global_copies(CLI::App& app, GlobalCopies& copies) {
    auto& key = copies.storage.emplace_back(std::make_unique<std::string>());
    auto* k = app.add_option("-k,--key-file", *key, kKeyFileHelp)
                  ->type_name("KEY_FILE")
                  ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    copies.key_file.emplace_back(k, key.get());
    auto& config = copies.storage.emplace_back(std::make_unique<std::string>());
    auto* c = app.add_option("-c,--config-file", *config)
                  ->type_name("CONFIG_FILE")
                  ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    copies.config_file.emplace_back(c, config.get());
}

// `flag_names` collects the long name of every flag: a flag given a value ("--no-tun=true") is
// a usage error, which CLI11 alone lets through.
CLI::Option* add_flag(CLI::App& app, std::vector<std::string>& flag_names, const std::string& name,
                      bool& value, const std::string& help) {
    flag_names.push_back(name.substr(name.find("--")));
    return app.add_flag(name, value, help)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
}

CLI::App* add_help_subcommand(CLI::App& app) {
    auto* help = app.add_subcommand("help",
                                    "Print this message or the help of the given "
                                    "subcommand(s)");
    // Everything after "help" names the command whose help is wanted.
    help->prefix_command();
    return help;
}

std::optional<std::string> joined_global(
    const std::vector<std::pair<CLI::Option*, std::string*>>& copies, const std::string& name,
    const std::string& placeholder) {
    std::optional<std::string> value;
    for (const auto& [option, storage] : copies) {
        if (option->count() == 0) {
            continue;
        }
        if (value) {
            throw UsageError{fmt::format("the argument '--{} <{}>' cannot be used multiple times",
                                         name, placeholder)};
        }
        value = *storage;
    }
    return value;
}

std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
    return option->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
}

template <class T, class E>
T value_or_usage(Result<T, E> r) {
    if (!r) {
        if constexpr (std::is_same_v<E, Error>) {
            throw UsageError{r.error().message};
        } else {
            throw UsageError{r.error().to_string()};
        }
    }
    return std::move(*r);
}

}  // namespace

Result<std::uint16_t, Error> parse_port(std::string_view text) {
    auto v = parse_unsigned(text, std::numeric_limits<std::uint16_t>::max());
    if (!v) {
        return unexpected(v.error());
    }
    return static_cast<std::uint16_t>(*v);
}

Result<std::uint32_t, Error> parse_u32(std::string_view text) {
    auto v = parse_unsigned(text, std::numeric_limits<std::uint32_t>::max());
    if (!v) {
        return unexpected(v.error());
    }
    return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t, Error> parse_u64(std::string_view text) {
    return parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

Result<LoggingFormat, Error> parse_logging_format(std::string_view text) {
    if (text == "compact") {
        return LoggingFormat::Compact;
    }
    if (text == "logfmt") {
        return LoggingFormat::Logfmt;
    }
    return fail("invalid logging format");
}

Result<Cli, CliExit> Cli::try_parse(const std::vector<std::string>& args) {
    Raw raw;
    GlobalCopies globals;
    std::vector<std::string> flag_names;
    CLI::App app{"", std::string(kProgramName)};
    auto formatter = std::make_shared<HelpFormatter>();
    app.formatter(formatter);
    app.set_help_flag("-h", "Print help (see more with '--help')");
    app.set_help_all_flag("--help", "Print help (see a summary with '-h')");
    app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion),
                         "Print version");

    // General options.
    add_global_copies(app, globals);
    add_flag(app, flag_names, "-d,--debug", raw.debug,
             "Enable debug logging. Does nothing if `--silent` is set");
    add_flag(app, flag_names, "--silent", raw.silent, "Disable all logs except error logs");
    app.add_option("--log-format", raw.logging_format,
                   "The logging format to use. `logfmt` and `compact` is supported")
        ->type_name("LOGGING_FORMAT")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->default_str("compact")
        ->check(reason_check(check_logging_format));

    // Node options, in the order of the record.
    auto long_help = [&](CLI::Option* option, const char* paragraph) {
        formatter->set_long_help(option, paragraph);
        return option;
    };
    app.add_option("--peers", raw.peers, "Peers to connect to")
        ->type_name("STATIC_PEERS")
        ->expected(1, CLI::detail::expected_max_vector_size)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(reason_check(check_endpoint));
    auto single = [&](const std::string& name, std::string& value, const std::string& help,
                      const char* placeholder) {
        return app.add_option(name, value, help)
            ->type_name(placeholder)
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    };
    single("-t,--tcp-listen-port", raw.tcp_listen_port, "Port to listen on for tcp connections",
           "TCP_LISTEN_PORT")
        ->default_str(raw.tcp_listen_port)
        ->check(reason_check(check_port));
    add_flag(app, flag_names, "--disable-quic", raw.disable_quic,
             "Disable quic protocol for connecting to peers");
    single("-q,--quic-listen-port", raw.quic_listen_port, "Port to listen on for quic connections",
           "QUIC_LISTEN_PORT")
        ->default_str(raw.quic_listen_port)
        ->check(reason_check(check_port));
    single("--peer-discovery-port", raw.peer_discovery_port,
           "Port to use for link local peer discovery. This uses the UDP protocol",
           "PEER_DISCOVERY_PORT")
        ->default_str(raw.peer_discovery_port)
        ->check(reason_check(check_port));
    long_help(add_flag(app, flag_names, "--disable-peer-discovery", raw.disable_peer_discovery,
                       "Disable peer discovery"),
              "If this flag is passed, the automatic link local peer discovery will not be "
              "enabled, and peers must be configured manually. If this is disabled on all local "
              "peers, communication between them will go over configured external peers.");
    single("--api-addr", raw.api_addr, "Address of the HTTP API server", "API_ADDR")
        ->default_str(raw.api_addr)
        ->check(reason_check(check_socket_addr));
    single("--jsonrpc-addr", raw.jsonrpc_addr, "Address of the JSON-RPC API server", "JSONRPC_ADDR")
        ->default_str(raw.jsonrpc_addr)
        ->check(reason_check(check_socket_addr));
    long_help(
        add_flag(app, flag_names, "--no-tun", raw.no_tun, "Run without creating a TUN interface"),
        "The system will participate in the network as usual, but won't be able to send "
        "out L3 packets. Inbound L3 traffic will be silently discarded. The message "
        "subsystem will still work however.");
    auto* tun_name =
        long_help(single("--tun-name", raw.tun_name,
                         "Name to use for the TUN interface, if one is created", "TUN_NAME"),
                  "Setting this only matters if a TUN interface is actually created, i.e. if the "
                  "`--no-tun` flag is **not** set. The name set here must be valid for the "
                  "current platform, e.g. on OSX, the name must start with `utun` and be "
                  "followed by digits.");
    auto* network_name = long_help(
        single("--network-name", raw.network_name, "Enable a private network, with this name",
               "NETWORK_NAME"),
        "If this flag is set, the system will run in \"private network mode\", and use Tls "
        "connections instead of plain Tcp connections. The name provided here is used as the "
        "network name, other nodes must use the same name or the connection will be rejected. "
        "Note that the name is public, and is communicated when connecting to a remote. Do not "
        "put confidential data here.");
    auto* network_key_file = long_help(
        single("--network-key-file", raw.network_key_file,
               "The path to the file with the key to use for the private network",
               "NETWORK_KEY_FILE"),
        "The key is expected to be exactly 32 bytes. The key must be shared between all nodes "
        "participating in the network, and is secret. If the key leaks, anyone can then join "
        "the network.");
    network_name->needs(network_key_file);
    network_key_file->needs(network_name);
    auto* metrics =
        long_help(single("--metrics-api-address", raw.metrics_api_address,
                         "The address on which to expose prometheus metrics, if desired",
                         "METRICS_API_ADDRESS"),
                  "Setting this flag will attempt to start an HTTP server on the provided "
                  "address, to serve prometheus metrics on the /metrics endpoint. If this flag "
                  "is not set, metrics are also not collected.");
    metrics->check(reason_check(check_socket_addr));
    auto* firewall_mark =
        long_help(single("--firewall-mark", raw.firewall_mark,
                         "The firewall mark to set on the ravelnet sockets", "FIREWALL_MARK"),
                  "This allows to identify packets that contain encapsulated ravelnet packets so "
                  "that different routing policies can be applied to them. This option only has "
                  "an effect on Linux.");
    firewall_mark->check(reason_check(check_u32));
    long_help(single("--update-workers", raw.update_workers,
                     "The amount of worker tasks to spawn to handle updates", "UPDATE_WORKERS"),
              "By default, updates are processed on a single task only. This is sufficient for "
              "most use cases. In case you notice that the node can't keep up with the incoming "
              "updates (typically because you are running a public node with a lot of "
              "connections), this value can be increased to process updates in parallel.")
        ->default_str(raw.update_workers)
        ->check(reason_check(check_u64));
    auto* topic_config = long_help(
        single("--topic-config", raw.topic_config, "The topic configuration", "TOPIC_CONFIG"),
        "A .toml file containing topic configuration. This is a default action in case "
        "the topic is not listed, and an explicit whitelist for allowed subnets/ips "
        "which are otherwise allowed to use a topic.");

    // Subcommands.
    std::vector<CLI::App*> help_commands;
    auto with_help = [&](CLI::App& parent) {
        help_commands.push_back(add_help_subcommand(parent));
    };
    auto sub_flag = [&](CLI::App* sub, const std::string& name, bool& value,
                        const std::string& help) {
        return add_flag(*sub, flag_names, name, value, help);
    };
    auto sub_option = [](CLI::App* sub, const std::string& name, std::string& value,
                         const std::string& help, const char* placeholder) {
        return sub->add_option(name, value, help)
            ->type_name(placeholder)
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    };

    auto* inspect = app.add_subcommand("inspect",
                                       "Inspect a public key provided in hex format, or export "
                                       "the local public key if no key is given");
    add_global_copies(*inspect, globals);
    sub_flag(inspect, "--json", raw.inspect_json, "Output in json format");
    auto* inspect_key = sub_option(inspect, "key", raw.inspect_key, "The key to inspect", "KEY");

    auto* message = app.add_subcommand("message", "Actions on the message subsystem");
    add_global_copies(*message, globals);
    auto* send = message->add_subcommand("send");
    add_global_copies(*send, globals);
    sub_flag(send, "-w,--wait", raw.send_wait, "Wait for a reply from the receiver");
    auto* send_timeout =
        sub_option(send, "--timeout", raw.send_timeout,
                   "An optional timeout to wait for. This does nothing if the `--wait` flag is "
                   "not set. If `--wait` is set and this flag isn't, wait forever for a reply",
                   "TIMEOUT")
            ->check(reason_check(check_u64));
    auto* send_topic = sub_option(send, "-t,--topic", raw.send_topic,
                                  "Optional topic of the message. Receivers can filter on this to "
                                  "only receive messages for a chosen topic",
                                  "TOPIC");
    auto* send_msg_path = sub_option(send, "--msg-path", raw.send_msg_path,
                                     "Optional file to use as message body", "MSG_PATH");
    auto* send_reply_to = sub_option(send, "--reply-to", raw.send_reply_to,
                                     "Optional message ID to reply to", "REPLY_TO");
    sub_option(send, "destination", raw.send_destination,
               "Destination of the message, either a hex encoded public key, or an IPv6 address "
               "in the 400::/7 range",
               "DESTINATION")
        ->required();
    auto* send_message =
        sub_option(send, "message", raw.send_message,
                   "The message to send. This is required if `--msg_path` is not set", "MESSAGE");
    auto* receive = message->add_subcommand("receive");
    add_global_copies(*receive, globals);
    auto* recv_timeout =
        sub_option(receive, "--timeout", raw.recv_timeout,
                   "An optional timeout to wait for a message. If this is not set, wait forever",
                   "TIMEOUT")
            ->check(reason_check(check_u64));
    auto* recv_topic = sub_option(receive, "-t,--topic", raw.recv_topic,
                                  "Optional topic of the message. Only messages with this topic "
                                  "will be received by this command",
                                  "TOPIC");
    auto* recv_msg_path =
        sub_option(receive, "--msg-path", raw.recv_msg_path,
                   "Optional file in which the message body will be saved", "MSG_PATH");
    sub_flag(receive, "--raw", raw.recv_raw, "Don't print the metadata");
    with_help(*message);

    auto* peers = app.add_subcommand("peers", "Actions related to peers (list, remove, add)");
    add_global_copies(*peers, globals);
    auto* peers_list = peers->add_subcommand("list", "List the connected peers");
    add_global_copies(*peers_list, globals);
    sub_flag(peers_list, "--json", raw.peers_list_json, "Print the peers list in JSON format");
    auto* peers_add = peers->add_subcommand("add", "Add peer(s)");
    add_global_copies(*peers_add, globals);
    peers_add->add_option("peers", raw.peers_add)->type_name("PEERS");
    auto* peers_remove = peers->add_subcommand("remove", "Remove peer(s)");
    add_global_copies(*peers_remove, globals);
    peers_remove->add_option("peers", raw.peers_remove)->type_name("PEERS");
    with_help(*peers);

    auto* routes = app.add_subcommand("routes", "Actions related to routes (selected, fallback)");
    add_global_copies(*routes, globals);
    struct RouteSub {
        const char* name;
        const char* description;
        const char* json_help;
        bool* json;
        CLI::App* app = nullptr;
    };
    RouteSub route_subs[] = {
        {"selected", "Print all selected routes", "Print selected routes in JSON format",
         &raw.routes_selected_json},
        {"fallback", "Print all fallback routes", "Print fallback routes in JSON format",
         &raw.routes_fallback_json},
        {"queried", "Print the currently queried subnets", "Print queried subnets in JSON format",
         &raw.routes_queried_json},
        {"no-route", "Print all subnets which are explicitly marked as not having a route",
         "Print subnets in JSON format", &raw.routes_no_route_json},
    };
    for (auto& r : route_subs) {
        r.app = routes->add_subcommand(r.name, r.description);
        add_global_copies(*r.app, globals);
        sub_flag(r.app, "--json", *r.json, r.json_help);
    }
    with_help(*routes);
    with_help(app);

    // "-q=9001" means the value 9001, as "--quic-listen-port=9001" does.
    std::vector<std::string> words;
    words.reserve(args.size() + 4);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (i > 0 && a == "--") {
            words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (i > 0 && a.size() > 2 && a[0] == '-' && a[1] != '-' && a[2] == '=') {
            words.push_back(a.substr(0, 2));
            words.push_back(a.substr(3));
            continue;
        }
        if (i > 0 && a.starts_with("--")) {
            const auto eq = a.find('=');
            if (eq != std::string::npos && std::find(flag_names.begin(), flag_names.end(),
                                                     a.substr(0, eq)) != flag_names.end()) {
                return unexpected(
                    CliExit{2, "",
                            fmt::format("error: unexpected value '{}' for '{}' found; no more were "
                                        "expected\n\nFor more information, try '--help'.\n",
                                        a.substr(eq + 1), a.substr(0, eq))});
            }
            // "--tun-name=" is an empty value; CLI11 would take the next word for it.
            if (eq != std::string::npos && eq + 1 == a.size()) {
                words.push_back(a.substr(0, eq));
                words.emplace_back();
                continue;
            }
        }
        words.push_back(a);
    }
    std::vector<const char*> argv;
    argv.reserve(words.size());
    for (const auto& a : words) {
        argv.push_back(a.c_str());
    }
    if (argv.empty()) {
        argv.push_back(kProgramName.data());
    }

    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        return unexpected(CliExit{0, app.help("", CLI::AppFormatMode::Normal), ""});
    } catch (const CLI::CallForAllHelp&) {
        return unexpected(CliExit{0, app.help("", CLI::AppFormatMode::All), ""});
    } catch (const CLI::CallForVersion& e) {
        return unexpected(CliExit{0, std::string(e.what()) + "\n", ""});
    } catch (const CLI::ParseError& e) {
        return unexpected(CliExit{
            2, "", fmt::format("error: {}\n\nFor more information, try '--help'.\n", e.what())});
    }

    // The help subcommand prints the help of the command it names, from the command it
    // belongs to.
    for (const CLI::App* help : help_commands) {
        if (!help->parsed()) {
            continue;
        }
        // CLI11 reads the names that are subcommands as such: follow what it parsed, then
        // whatever words are left.
        const CLI::App* target = help->get_parent();
        for (bool deeper = true; deeper;) {
            deeper = false;
            for (const CLI::App* sub : target->get_subcommands()) {
                if (sub != help && sub->get_name() != "help") {
                    target = sub;
                    deeper = true;
                    break;
                }
            }
        }
        for (const auto& name : help->remaining()) {
            const CLI::App* next = nullptr;
            try {
                next = target->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
            }
            if (next == nullptr || next->get_name() == "help") {
                return unexpected(CliExit{
                    2, "",
                    fmt::format("error: unrecognized subcommand '{}'\n\nFor more information, "
                                "try '--help'.\n",
                                name)});
            }
            target = next;
        }
        std::string full_name = target->get_name();
        for (const CLI::App* p = target->get_parent(); p != nullptr; p = p->get_parent()) {
            full_name = p->get_name() + " " + full_name;
        }
        return unexpected(
            CliExit{0, formatter->make_help(target, full_name, CLI::AppFormatMode::Normal), ""});
    }

    // A command with subcommands given alone shows its help as the error.
    for (CLI::App* parent : {message, peers, routes}) {
        if (parent->parsed() && parent->get_subcommands().empty()) {
            return unexpected(CliExit{2, "", parent->help(std::string(kProgramName))});
        }
    }

    try {
        Cli cli;
        if (auto k = joined_global(globals.key_file, "key-file", "KEY_FILE")) {
            cli.key_file = std::filesystem::path(*k);
        }
        if (auto c = joined_global(globals.config_file, "config-file", "CONFIG_FILE")) {
            cli.config_file = std::filesystem::path(*c);
        }
        cli.debug = raw.debug;
        cli.silent = raw.silent;
        cli.logging_format = value_or_usage(parse_logging_format(raw.logging_format));

        auto& node = cli.node;
        for (const auto& p : raw.peers) {
            node.static_peers.push_back(value_or_usage(Endpoint::parse(p)));
        }
        node.tcp_listen_port = value_or_usage(parse_port(raw.tcp_listen_port));
        node.disable_quic = raw.disable_quic;
        node.quic_listen_port = value_or_usage(parse_port(raw.quic_listen_port));
        node.peer_discovery_port = value_or_usage(parse_port(raw.peer_discovery_port));
        node.disable_peer_discovery = raw.disable_peer_discovery;
        node.api_addr = value_or_usage(SocketAddr::parse(raw.api_addr));
        node.jsonrpc_addr = value_or_usage(SocketAddr::parse(raw.jsonrpc_addr));
        node.no_tun = raw.no_tun;
        node.tun_name = given(tun_name, raw.tun_name);
        node.network_name = given(network_name, raw.network_name);
        if (network_key_file->count() > 0) {
            node.network_key_file = std::filesystem::path(raw.network_key_file);
        }
        if (metrics->count() > 0) {
            node.metrics_api_address = value_or_usage(SocketAddr::parse(raw.metrics_api_address));
        }
        if (firewall_mark->count() > 0) {
            node.firewall_mark = value_or_usage(parse_u32(raw.firewall_mark));
        }
        node.update_workers = value_or_usage(parse_u64(raw.update_workers));
        if (topic_config->count() > 0) {
            node.topic_config = std::filesystem::path(raw.topic_config);
        }

        auto path_of = [](const CLI::Option* o, const std::string& v) {
            return o->count() > 0 ? std::optional<std::filesystem::path>(v) : std::nullopt;
        };
        auto u64_of = [](const CLI::Option* o, const std::string& v) {
            return o->count() > 0 ? std::optional<std::uint64_t>(value_or_usage(parse_u64(v)))
                                  : std::nullopt;
        };
        if (inspect->parsed()) {
            cli.command = InspectCommand{raw.inspect_json, given(inspect_key, raw.inspect_key)};
        } else if (send->parsed()) {
            cli.command = MessageCommand{MessageSendCommand{
                raw.send_wait, u64_of(send_timeout, raw.send_timeout),
                given(send_topic, raw.send_topic), path_of(send_msg_path, raw.send_msg_path),
                given(send_reply_to, raw.send_reply_to), raw.send_destination,
                given(send_message, raw.send_message)}};
        } else if (receive->parsed()) {
            cli.command = MessageCommand{MessageReceiveCommand{
                u64_of(recv_timeout, raw.recv_timeout), given(recv_topic, raw.recv_topic),
                path_of(recv_msg_path, raw.recv_msg_path), raw.recv_raw}};
        } else if (peers_list->parsed()) {
            cli.command = PeersCommand{PeersListCommand{raw.peers_list_json}};
        } else if (peers_add->parsed()) {
            cli.command = PeersCommand{PeersAddCommand{raw.peers_add}};
        } else if (peers_remove->parsed()) {
            cli.command = PeersCommand{PeersRemoveCommand{raw.peers_remove}};
        } else if (route_subs[0].app->parsed()) {
            cli.command = RoutesCommand{RoutesSelectedCommand{raw.routes_selected_json}};
        } else if (route_subs[1].app->parsed()) {
            cli.command = RoutesCommand{RoutesFallbackCommand{raw.routes_fallback_json}};
        } else if (route_subs[2].app->parsed()) {
            cli.command = RoutesCommand{RoutesQueriedCommand{raw.routes_queried_json}};
        } else if (route_subs[3].app->parsed()) {
            cli.command = RoutesCommand{RoutesNoRouteCommand{raw.routes_no_route_json}};
        }
        return cli;
    } catch (const UsageError& e) {
        return unexpected(CliExit{
            2, "", fmt::format("error: {}\n\nFor more information, try '--help'.\n", e.message)});
    }
}

Cli Cli::parse(int argc, const char* const* argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto cli = try_parse(args);
    if (cli) {
        return std::move(*cli);
    }
    std::fputs(cli.error().out.c_str(), stdout);
    std::fputs(cli.error().err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(cli.error().status);
}

}  // namespace ravelnet::daemon
