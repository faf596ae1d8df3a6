/*
 * Turns a command line into a Cli, or into a CliExit with the text and status to end the program
 * with. Options and subcommands are table rows; Parser registers them with CLI11 and binds each
 * option to a Given that CLI11 fills. The words are first rewritten where CLI11 would read them
 * differently, then parsed, then checked for help requests, and last converted by the rows'
 * handlers, which write into the Cli. The chosen command must be started before its handlers run.
 * Errors from CLI11 and from the conversion end in the same CliExit form.
 */
#include "daemon/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <type_traits>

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
    // Fails on empty text, a lone "+", a second sign and anything else that is not a digit, spaces
    // included.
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
    // An overflow is noted and the scan goes on, so a bad character further on is still reported
    // as an invalid digit rather than as a number out of range.
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return fail("invalid digit found in string");
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + digit against the 64-bit limit without computing it. With value
        // 1844674407370955161 a 5 still fits, as (max - 5) / 10 is the same number; a 6 gives
        // 1844674407370955160 and counts as overflow.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            overflow = true;
        } else {
            value = value * 10 + digit;
        }
    }
    if (overflow) {
        // Past 64 bits there is no value left to compare, so the message is chosen by the wanted
        // type: the narrower ones state their range, just as the check below does for a port of
        // 65536.
        return fail(max == std::numeric_limits<std::uint64_t>::max()
                        ? std::string("number too large to fit in target type")
                        : fmt::format("{} is not in 0..={}", text, max));
    }
    if (value > max) {
        return fail(fmt::format("{} is not in 0..={}", text, max));
    }
    return value;
}

// Adds the long paragraphs to CLI11's help. One instance serves the whole command tree; a
// paragraph is found by the address of its option, so it must be set before the help is made.
class HelpFormatter final : public CLI::Formatter {
  public:
    void set_long_help(const CLI::Option* option, std::string paragraph) {
        long_help_[option] = std::move(paragraph);
    }

    // `--help` asks for the detailed screen (the "all" mode); it differs only in the long
    // help paragraphs, subcommands are not expanded.
    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override {
        // Set on each call, so a short help after a long one does not keep the paragraphs. Mutable
        // because CLI11 calls its formatter through const methods.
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

// Adapts a check to CLI11, where an empty string means the value is accepted and any other text is
// the error. A port of 70000 reads "invalid value '70000': 70000 is not in 0..=65535".
CLI::Validator reason_check(Reason check) {
    return CLI::Validator(
        [check](std::string& value) -> std::string {
            auto r = check(value);
            return r ? std::string{}
                     : fmt::format("invalid value '{}': {}", value, r.error().message);
        },
        "");
}

// These checks parse the value and drop it, so that a bad one is refused while CLI11 still reads
// the words; the row's handler parses it again to get the value.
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

// The global options may also follow a subcommand name; each command gets its own copy and
// the copies are joined after parsing.
struct GlobalCopies {
    std::vector<std::pair<CLI::Option*, std::string*>> key_file;
    std::vector<std::pair<CLI::Option*, std::string*>> config_file;
    // CLI11 writes through the address of the bound string. The strings sit on the heap because
    // this vector grows with each command, and moving its elements must not move the strings.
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
    // `key` refers to an element of the vector and may dangle after the emplace_back below, so the
    // lasting pointer is taken out first.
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
    // Cuts "-d,--debug" down to "--debug". A name without a long form would make substr() throw
    // std::out_of_range, so each flag row needs one.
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
    // Stays empty if the option was given nowhere. With `-k a` before the command and `-k b` after
    // it, two copies have a count and the second one throws; CLI11 does not catch this, as to it
    // they are different options.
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

template <class T, class E>
T value_or_usage(Result<T, E> r) {
    // Two kinds of error occur: Error carries a `message`, the others are turned into text by
    // to_string(). The choice is made at compile time because the branch for the other kind would
    // not compile.
    if (!r) {
        if constexpr (std::is_same_v<E, Error>) {
            throw UsageError{r.error().message};
        } else {
            throw UsageError{r.error().to_string()};
        }
    }
    return std::move(*r);
}

// The command line as tables: one row per option or positional word (its names, how many values
// it takes, its help texts and the handler that puts what was given into the Cli), and one row
// per subcommand. The rows are declared in the order the help lists them.

enum class Arity {
    Flag,   // no value: "--no-tun"
    One,    // one value, "--tun-name NAME" or one positional word; given twice is an error
    Many,   // one or more values, also over repeats: "--peers A B --peers C"
    Words,  // any number of positional words
};

// What the parser filled for one row.
struct Given {
    // Set by Parser::add_option(), and present() must not be called before that. CLI11 keeps
    // references to `flag`, `text` or `texts`, so a Given must not move once its row is
    // registered.
    const CLI::Option* option = nullptr;
    bool flag = false;
    std::string text;                // Arity::One; starts as the row's default
    std::vector<std::string> texts;  // Arity::Many and Arity::Words

    // A default sits in `text` without the option being given, so the count is what tells the two
    // apart.
    bool present() const { return option->count() > 0; }
};

using Check = Result<void, Error> (*)(const std::string&);
using Apply = void (*)(const Given&, Cli&);

// The names follow CLI11: with dashes an option, without them a positional word. `apply` runs for
// each row of the top level and of the chosen command even if the option was not given, so the
// handler of a row with no default has to cope with an empty text. `check` sees just the words the
// user gave.
struct OptionRow {
    const char* names;
    Arity arity;
    const char* placeholder;  // the value's name in the help; null for a flag
    const char* help;
    Apply apply;
    Check check = nullptr;
    std::string (*default_text)() = nullptr;  // shown in the help; the value when not given
    const char* long_help = nullptr;          // the paragraph "--help" adds
    const char* needs = nullptr;              // an option of the same command it must come with
    bool required = false;
};

struct CommandRow {
    // The words are joined by one space. The row of a holder must come before the rows inside it,
    // because add_command() looks for the parent among the commands already added.
    const char* path;         // the words that name it: "message send"
    const char* description;  // null: none
    std::span<const OptionRow> options;
    // Starts the command when it was the one given; null for a command that only holds others,
    // which gets a "help" subcommand and, given alone, shows its help as the error.
    void (*start)(Cli&) = nullptr;
};

// Nullopt means not given; an empty value that was given, as with "--topic=", stays an empty
// string.
std::optional<std::string> text_if_given(const Given& g) {
    return g.present() ? std::optional<std::string>(g.text) : std::nullopt;
}

std::optional<std::filesystem::path> path_if_given(const Given& g) {
    return g.present() ? std::optional<std::filesystem::path>(g.text) : std::nullopt;
}

std::optional<std::uint64_t> u64_if_given(const Given& g) {
    return g.present() ? std::optional<std::uint64_t>(value_or_usage(parse_u64(g.text)))
                       : std::nullopt;
}

// The command being filled: `T` itself, or `T` inside its group.
template <class T, class Group = T>
T& command_of(Cli& cli) {
    // start_command() with the same T and Group must have run, or the command is unset or std::get
    // throws for the wrong alternative. For `message send` the MessageCommand is taken first and
    // the Send inside it second.
    auto& group = std::get<Group>(*cli.command);
    if constexpr (std::is_same_v<T, Group>) {
        return group;
    } else {
        return std::get<T>(group);
    }
}

template <class T, class Group = T>
void start_command(Cli& cli) {
    // Replaces what was there with a value-initialized T, so the handlers that follow fill a fresh
    // command.
    if constexpr (std::is_same_v<T, Group>) {
        cli.command = T{};
    } else {
        cli.command = Group{T{}};
    }
}

template <class T, class Group = T>
void apply_json(const Given& g, Cli& cli) {
    command_of<T, Group>(cli).json = g.flag;
}

// The defaults travel as text: add_option() puts it into the Given and the help, and the handler
// parses it like a word from the user, so the help shows the value that is used. They are
// functions so that a row can hold a plain pointer and the string is built with the parser.
std::string default_tcp_listen_port() {
    return std::to_string(kDefaultTcpListenPort);
}
std::string default_quic_listen_port() {
    return std::to_string(kDefaultQuicListenPort);
}
std::string default_peer_discovery_port() {
    return std::to_string(kDefaultPeerDiscoveryPort);
}
std::string default_api_addr_text() {
    return default_api_addr().to_string();
}
std::string default_jsonrpc_addr_text() {
    return default_jsonrpc_addr().to_string();
}
std::string default_update_workers() {
    return std::to_string(kDefaultUpdateWorkers);
}
std::string default_max_routes_per_peer() {
    return std::to_string(kDefaultMaxRoutesPerPeer);
}
std::string default_max_routes() {
    return std::to_string(kDefaultMaxRoutes);
}
// Has to be a name parse_logging_format() knows, since the default skips the check and is first
// parsed in the handler.
std::string default_logging_format() {
    return "compact";
}

// The general options, then the node options in the order of the record.
const OptionRow kTopOptions[] = {
    {.names = "-d,--debug",
     .arity = Arity::Flag,
     .placeholder = nullptr,
     .help = "Enable debug logging. Does nothing if `--silent` is set",
     .apply = [](const Given& g, Cli& c) { c.debug = g.flag; }},
    {.names = "--silent",
     .arity = Arity::Flag,
     .placeholder = nullptr,
     .help = "Disable all logs except error logs",
     .apply = [](const Given& g, Cli& c) { c.silent = g.flag; }},
    {.names = "--log-format",
     .arity = Arity::One,
     .placeholder = "LOGGING_FORMAT",
     .help = "The logging format to use. `logfmt` and `compact` is supported",
     .apply = [](const Given& g,
                 Cli& c) { c.logging_format = value_or_usage(parse_logging_format(g.text)); },
     .check = check_logging_format,
     .default_text = default_logging_format},
    {.names = "--peers",
     .arity = Arity::Many,
     .placeholder = "STATIC_PEERS",
     .help = "Peers to connect to",
     .apply =
         [](const Given& g, Cli& c) {
             // Keeps the order given, repeats included. Without the option there are no texts and
             // nothing is added.
             for (const auto& p : g.texts) {
                 c.node.static_peers.push_back(value_or_usage(Endpoint::parse(p)));
             }
         },
     .check = check_endpoint},
    {.names = "-t,--tcp-listen-port",
     .arity = Arity::One,
     .placeholder = "TCP_LISTEN_PORT",
     .help = "Port to listen on for tcp connections",
     .apply = [](const Given& g,
                 Cli& c) { c.node.tcp_listen_port = value_or_usage(parse_port(g.text)); },
     .check = check_port,
     .default_text = default_tcp_listen_port},
    {.names = "--disable-quic",
     .arity = Arity::Flag,
     .placeholder = nullptr,
     .help = "Disable quic protocol for connecting to peers",
     .apply = [](const Given& g, Cli& c) { c.node.disable_quic = g.flag; }},
    {.names = "-q,--quic-listen-port",
     .arity = Arity::One,
     .placeholder = "QUIC_LISTEN_PORT",
     .help = "Port to listen on for quic connections",
     .apply = [](const Given& g,
                 Cli& c) { c.node.quic_listen_port = value_or_usage(parse_port(g.text)); },
     .check = check_port,
     .default_text = default_quic_listen_port},
    {.names = "--peer-discovery-port",
     .arity = Arity::One,
     .placeholder = "PEER_DISCOVERY_PORT",
     .help = "Port to use for link local peer discovery. This uses the UDP protocol",
     .apply = [](const Given& g,
                 Cli& c) { c.node.peer_discovery_port = value_or_usage(parse_port(g.text)); },
     .check = check_port,
     .default_text = default_peer_discovery_port},
    {.names = "--disable-peer-discovery",
     .arity = Arity::Flag,
     .placeholder = nullptr,
     .help = "Disable peer discovery",
     .apply = [](const Given& g, Cli& c) { c.node.disable_peer_discovery = g.flag; },
     .long_help =
         "If this flag is passed, the automatic link local peer discovery will not be enabled, "
         "and peers must be configured manually. If this is disabled on all local peers, "
         "communication between them will go over configured external peers."},
    {.names = "--api-addr",
     .arity = Arity::One,
     .placeholder = "API_ADDR",
     .help = "Address of the HTTP API server",
     .apply = [](const Given& g,
                 Cli& c) { c.node.api_addr = value_or_usage(SocketAddr::parse(g.text)); },
     .check = check_socket_addr,
     .default_text = default_api_addr_text},
    {.names = "--jsonrpc-addr",
     .arity = Arity::One,
     .placeholder = "JSONRPC_ADDR",
     .help = "Address of the JSON-RPC API server",
     .apply = [](const Given& g,
                 Cli& c) { c.node.jsonrpc_addr = value_or_usage(SocketAddr::parse(g.text)); },
     .check = check_socket_addr,
     .default_text = default_jsonrpc_addr_text},
    {.names = "--no-tun",
     .arity = Arity::Flag,
     .placeholder = nullptr,
     .help = "Run without creating a TUN interface",
     .apply = [](const Given& g, Cli& c) { c.node.no_tun = g.flag; },
     .long_help = "The system will participate in the network as usual, but won't be able to "
                  "send out L3 packets. Inbound L3 traffic will be silently discarded. The "
                  "message subsystem will still work however."},
    {.names = "--tun-name",
     .arity = Arity::One,
     .placeholder = "TUN_NAME",
     .help = "Name to use for the TUN interface, if one is created",
     .apply = [](const Given& g, Cli& c) { c.node.tun_name = text_if_given(g); },
     .long_help = "Setting this only matters if a TUN interface is actually created, i.e. if "
                  "the `--no-tun` flag is **not** set. The name set here must be valid for the "
                  "current platform, e.g. on OSX, the name must start with `utun` and be "
                  "followed by digits."},
    {.names = "--network-name",
     .arity = Arity::One,
     .placeholder = "NETWORK_NAME",
     .help = "Enable a private network, with this name",
     .apply = [](const Given& g, Cli& c) { c.node.network_name = text_if_given(g); },
     .long_help =
         "If this flag is set, the system will run in \"private network mode\", and use Tls "
         "connections instead of plain Tcp connections. The name provided here is used as the "
         "network name, other nodes must use the same name or the connection will be rejected. "
         "Note that the name is public, and is communicated when connecting to a remote. Do "
         "not put confidential data here.",
     .needs = "--network-key-file"},
    {.names = "--network-key-file",
     .arity = Arity::One,
     .placeholder = "NETWORK_KEY_FILE",
     .help = "The path to the file with the key to use for the private network",
     .apply = [](const Given& g, Cli& c) { c.node.network_key_file = path_if_given(g); },
     .long_help = "The key is expected to be exactly 32 bytes. The key must be shared between "
                  "all nodes participating in the network, and is secret. If the key leaks, "
                  "anyone can then join the network.",
     .needs = "--network-name"},
    {.names = "--metrics-api-address",
     .arity = Arity::One,
     .placeholder = "METRICS_API_ADDRESS",
     .help = "The address on which to expose prometheus metrics, if desired",
     .apply =
         [](const Given& g, Cli& c) {
             // There is no default text, so without this test an absent option would hand an empty
             // string to the parser.
             if (g.present()) {
                 c.node.metrics_api_address = value_or_usage(SocketAddr::parse(g.text));
             }
         },
     .check = check_socket_addr,
     .long_help = "Setting this flag will attempt to start an HTTP server on the provided "
                  "address, to serve prometheus metrics on the /metrics endpoint. If this flag "
                  "is not set, metrics are also not collected."},
    {.names = "--firewall-mark",
     .arity = Arity::One,
     .placeholder = "FIREWALL_MARK",
     .help = "The firewall mark to set on the ravelnet sockets",
     .apply =
         [](const Given& g, Cli& c) {
             // An absent option leaves the text empty, which parse_u32() refuses with "cannot
             // parse integer from empty string"; parsing it would turn down any command line
             // without a firewall mark.
             if (g.present()) {
                 c.node.firewall_mark = value_or_usage(parse_u32(g.text));
             }
         },
     .check = check_u32,
     .long_help = "This allows to identify packets that contain encapsulated ravelnet packets "
                  "so that different routing policies can be applied to them. This option only "
                  "has an effect on Linux."},
    {.names = "--update-workers",
     .arity = Arity::One,
     .placeholder = "UPDATE_WORKERS",
     .help = "The amount of worker tasks to spawn to handle updates",
     .apply = [](const Given& g,
                 Cli& c) { c.node.update_workers = value_or_usage(parse_u64(g.text)); },
     .check = check_u64,
     .default_text = default_update_workers,
     .long_help = "By default, updates are processed on a single task only. This is sufficient "
                  "for most use cases. In case you notice that the node can't keep up with the "
                  "incoming updates (typically because you are running a public node with a "
                  "lot of connections), this value can be increased to process updates in "
                  "parallel."},
    {.names = "--max-routes-per-peer",
     .arity = Arity::One,
     .placeholder = "MAX_ROUTES_PER_PEER",
     .help = "The most routes learned through one peer; a peer that announces more is cut off",
     .apply = [](const Given& g,
                 Cli& c) { c.node.max_routes_per_peer = value_or_usage(parse_u64(g.text)); },
     .check = check_u64,
     .default_text = default_max_routes_per_peer,
     .long_help = "A peer that announces routes past this limit has its link closed, with a "
                  "warning. A configured peer is dialled again after a wait that doubles each "
                  "time; a discovered or inbound peer is forgotten. Must be at least 1."},
    {.names = "--max-routes",
     .arity = Arity::One,
     .placeholder = "MAX_ROUTES",
     .help = "The most subnets the routing table holds",
     .apply = [](const Given& g, Cli& c) { c.node.max_routes = value_or_usage(parse_u64(g.text)); },
     .check = check_u64,
     .default_text = default_max_routes,
     .long_help = "A full table refuses routes for new subnets (counted in the metric "
                  "ravelnet_router_update_table_full) and keeps serving the ones it has. "
                  "Each route costs about 0.6 KB. Must be at least 1."},
    {.names = "--topic-config",
     .arity = Arity::One,
     .placeholder = "TOPIC_CONFIG",
     .help = "The topic configuration",
     .apply = [](const Given& g, Cli& c) { c.node.topic_config = path_if_given(g); },
     .long_help = "A .toml file containing topic configuration. This is a default action in "
                  "case the topic is not listed, and an explicit whitelist for allowed "
                  "subnets/ips which are otherwise allowed to use a topic."},
};

const OptionRow kInspectOptions[] = {
    {.names = "--json",
     .arity = Arity::Flag,
     .placeholder = nullptr,
     .help = "Output in json format",
     .apply = apply_json<InspectCommand>},
    {.names = "key",
     .arity = Arity::One,
     .placeholder = "KEY",
     .help = "The key to inspect",
     .apply = [](const Given& g, Cli& c) { command_of<InspectCommand>(c).key = text_if_given(g); }},
};

using Send = MessageSendCommand;
using Receive = MessageReceiveCommand;

Send& send_of(Cli& cli) {
    return command_of<Send, MessageCommand>(cli);
}
Receive& receive_of(Cli& cli) {
    return command_of<Receive, MessageCommand>(cli);
}

// Each command has its own set of names: `-t` here is the topic, while before a command it is the
// TCP port. CLI11 is told to require the destination alone; whether a message or a file was given
// is left in two optionals.
const OptionRow kSendOptions[] = {
    {.names = "-w,--wait",
     .arity = Arity::Flag,
     .placeholder = nullptr,
     .help = "Wait for a reply from the receiver",
     .apply = [](const Given& g, Cli& c) { send_of(c).wait = g.flag; }},
    {.names = "--timeout",
     .arity = Arity::One,
     .placeholder = "TIMEOUT",
     .help = "An optional timeout to wait for. This does nothing if the `--wait` flag is not "
             "set. If `--wait` is set and this flag isn't, wait forever for a reply",
     .apply = [](const Given& g, Cli& c) { send_of(c).timeout = u64_if_given(g); },
     .check = check_u64},
    {.names = "-t,--topic",
     .arity = Arity::One,
     .placeholder = "TOPIC",
     .help = "Optional topic of the message. Receivers can filter on this to only receive "
             "messages for a chosen topic",
     .apply = [](const Given& g, Cli& c) { send_of(c).topic = text_if_given(g); }},
    {.names = "--msg-path",
     .arity = Arity::One,
     .placeholder = "MSG_PATH",
     .help = "Optional file to use as message body",
     .apply = [](const Given& g, Cli& c) { send_of(c).msg_path = path_if_given(g); }},
    {.names = "--reply-to",
     .arity = Arity::One,
     .placeholder = "REPLY_TO",
     .help = "Optional message ID to reply to",
     .apply = [](const Given& g, Cli& c) { send_of(c).reply_to = text_if_given(g); }},
    {.names = "destination",
     .arity = Arity::One,
     .placeholder = "DESTINATION",
     .help = "Destination of the message, either a hex encoded public key, or an IPv6 address "
             "in the 400::/7 range",
     .apply = [](const Given& g, Cli& c) { send_of(c).destination = g.text; },
     .required = true},
    {.names = "message",
     .arity = Arity::One,
     .placeholder = "MESSAGE",
     .help = "The message to send. This is required if `--msg_path` is not set",
     .apply = [](const Given& g, Cli& c) { send_of(c).message = text_if_given(g); }},
};

const OptionRow kReceiveOptions[] = {
    {.names = "--timeout",
     .arity = Arity::One,
     .placeholder = "TIMEOUT",
     .help = "An optional timeout to wait for a message. If this is not set, wait forever",
     .apply = [](const Given& g, Cli& c) { receive_of(c).timeout = u64_if_given(g); },
     .check = check_u64},
    {.names = "-t,--topic",
     .arity = Arity::One,
     .placeholder = "TOPIC",
     .help = "Optional topic of the message. Only messages with this topic will be received by "
             "this command",
     .apply = [](const Given& g, Cli& c) { receive_of(c).topic = text_if_given(g); }},
    {.names = "--msg-path",
     .arity = Arity::One,
     .placeholder = "MSG_PATH",
     .help = "Optional file in which the message body will be saved",
     .apply = [](const Given& g, Cli& c) { receive_of(c).msg_path = path_if_given(g); }},
    {.names = "--raw",
     .arity = Arity::Flag,
     .placeholder = nullptr,
     .help = "Don't print the metadata",
     .apply = [](const Given& g, Cli& c) { receive_of(c).raw = g.flag; }},
};

const OptionRow kPeersListOptions[] = {
    {.names = "--json",
     .arity = Arity::Flag,
     .placeholder = nullptr,
     .help = "Print the peers list in JSON format",
     .apply = apply_json<PeersListCommand, PeersCommand>},
};
// The words are passed on as typed, with no check at this stage; none at all gives an empty list.
const OptionRow kPeersAddOptions[] = {
    {.names = "peers",
     .arity = Arity::Words,
     .placeholder = "PEERS",
     .help = "",
     .apply = [](const Given& g,
                 Cli& c) { command_of<PeersAddCommand, PeersCommand>(c).peers = g.texts; }},
};
const OptionRow kPeersRemoveOptions[] = {
    {.names = "peers",
     .arity = Arity::Words,
     .placeholder = "PEERS",
     .help = "",
     .apply = [](const Given& g,
                 Cli& c) { command_of<PeersRemoveCommand, PeersCommand>(c).peers = g.texts; }},
};

// T picks the command whose `json` field the handler writes, so a row made for one routes command
// belongs in that command's table; with another one active std::get would throw. `help` is stored
// as a pointer and has to outlive the table, as a literal does.
template <class T>
constexpr OptionRow routes_json(const char* help) {
    return {.names = "--json",
            .arity = Arity::Flag,
            .placeholder = nullptr,
            .help = help,
            .apply = apply_json<T, RoutesCommand>};
}
const OptionRow kRoutesSelectedOptions[] = {
    routes_json<RoutesSelectedCommand>("Print selected routes in JSON format")};
const OptionRow kRoutesFallbackOptions[] = {
    routes_json<RoutesFallbackCommand>("Print fallback routes in JSON format")};
const OptionRow kRoutesQueriedOptions[] = {
    routes_json<RoutesQueriedCommand>("Print queried subnets in JSON format")};
const OptionRow kRoutesNoRouteOptions[] = {
    routes_json<RoutesNoRouteCommand>("Print subnets in JSON format")};

// A command given more than once picks the first one of this order.
const CommandRow kCommands[] = {
    {"inspect",
     "Inspect a public key provided in hex format, or export the local public key if no key "
     "is given",
     kInspectOptions, start_command<InspectCommand>},
    {"message", "Actions on the message subsystem", {}},
    {"message send", nullptr, kSendOptions, start_command<Send, MessageCommand>},
    {"message receive", nullptr, kReceiveOptions, start_command<Receive, MessageCommand>},
    {"peers", "Actions related to peers (list, remove, add)", {}},
    {"peers list", "List the connected peers", kPeersListOptions,
     start_command<PeersListCommand, PeersCommand>},
    {"peers add", "Add peer(s)", kPeersAddOptions, start_command<PeersAddCommand, PeersCommand>},
    {"peers remove", "Remove peer(s)", kPeersRemoveOptions,
     start_command<PeersRemoveCommand, PeersCommand>},
    {"routes", "Actions related to routes (selected, fallback)", {}},
    {"routes selected", "Print all selected routes", kRoutesSelectedOptions,
     start_command<RoutesSelectedCommand, RoutesCommand>},
    {"routes fallback", "Print all fallback routes", kRoutesFallbackOptions,
     start_command<RoutesFallbackCommand, RoutesCommand>},
    {"routes queried", "Print the currently queried subnets", kRoutesQueriedOptions,
     start_command<RoutesQueriedCommand, RoutesCommand>},
    {"routes no-route", "Print all subnets which are explicitly marked as not having a route",
     kRoutesNoRouteOptions, start_command<RoutesNoRouteCommand, RoutesCommand>},
};

CliExit usage_exit(const std::string& message) {
    return CliExit{2, "",
                   fmt::format("error: {}\n\nFor more information, try '--help'.\n", message)};
}

// The parser built from the tables, and what it fills.
class Parser {
  public:
    // The order matters: CLI11 subcommands take over the formatter and the help flags from their
    // parent when they are added, so both are set before the first command.
    Parser() {
        app_.formatter(formatter_);
        // Two flags rather than one with two names: "-h" ends the parse with CallForHelp and
        // "--help" with CallForAllHelp, which is how parse() tells the short screen from the long
        // one.
        app_.set_help_flag("-h", "Print help (see more with '--help')");
        app_.set_help_all_flag("--help", "Print help (see a summary with '-h')");
        app_.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion),
                              "Print version");
        add_global_copies(app_, globals_);
        add_options(app_, kTopOptions, top_);
        for (const auto& row : kCommands) {
            add_command(row);
        }
        // Each holder of commands answers "help", after its commands.
        for (auto& command : commands_) {
            // The handles are kept for help_subcommand_exit(), which looks through the ones of the
            // holders first and the top-level one last.
            if (command.row->start == nullptr) {
                help_commands_.push_back(add_help_subcommand(*command.app));
            }
        }
        help_commands_.push_back(add_help_subcommand(app_));
    }

    Result<Cli, CliExit> parse(const std::vector<std::string>& args) {
        // May already end in a usage error, for a flag with a value, before CLI11 sees a word.
        // Otherwise `words` owns the strings `argv` points to and must live until the parse is
        // done.
        auto words = prepared_words(args);
        if (!words) {
            return unexpected(std::move(words.error()));
        }
        std::vector<const char*> argv;
        argv.reserve(words->size());
        for (const auto& a : *words) {
            argv.push_back(a.c_str());
        }
        if (argv.empty()) {
            // CLI11 takes the first entry for the program name and parses those after it, so an
            // empty list still gets one.
            argv.push_back(kProgramName.data());
        }
        try {
            // The help and version exceptions derive from ParseError in CLI11, so their handlers
            // must stand before the one for ParseError, or asking for help would end as a usage
            // error with status 2.
            app_.parse(static_cast<int>(argv.size()), argv.data());
        } catch (const CLI::CallForHelp&) {
            // Asked at the top level, CLI11 passes the request on to the subcommand that was
            // parsed, so `message send -h` shows the help of `send`.
            return unexpected(CliExit{0, app_.help("", CLI::AppFormatMode::Normal), ""});
        } catch (const CLI::CallForAllHelp&) {
            return unexpected(CliExit{0, app_.help("", CLI::AppFormatMode::All), ""});
        } catch (const CLI::CallForVersion& e) {
            return unexpected(CliExit{0, std::string(e.what()) + "\n", ""});
        } catch (const CLI::ParseError& e) {
            return unexpected(usage_exit(e.what()));
        }
        // Must come before the check for a bare holder: `help message` can leave `message` parsed
        // with nothing below it, which that check would report as an error with status 2.
        if (auto help = help_subcommand_exit()) {
            return unexpected(std::move(*help));
        }
        // A command that holds others, given alone, shows its help as the error.
        for (const auto& command : commands_) {
            if (command.row->start == nullptr && command.app->parsed() &&
                command.app->get_subcommands().empty()) {
                // `peers` alone lands here. The program name is the prefix that CLI11 puts before
                // the command's own name in the usage line.
                return unexpected(CliExit{2, "", command.app->help(std::string(kProgramName))});
            }
        }
        try {
            return converted();
        } catch (const UsageError& e) {
            return unexpected(usage_exit(e.message));
        }
    }

  private:
    using Bound = std::deque<std::pair<const OptionRow*, Given>>;

    // One command added to CLI11. `app` is owned by its parent App; `given` holds one entry per
    // option row and stays empty for a holder.
    struct Sub {
        const CommandRow* row;
        CLI::App* app;
        Bound given;
    };

    CLI::Option* add_option(CLI::App& app, const OptionRow& row, Given& g) {
        CLI::Option* o = nullptr;
        // The default is put in before the parse: CLI11 overwrites it if the option is given and
        // otherwise leaves it for the handler.
        if (row.default_text != nullptr) {
            g.text = row.default_text();
        }
        switch (row.arity) {
            case Arity::Flag:
                o = add_flag(app, flag_names_, row.names, g.flag, row.help);
                break;
            case Arity::One:
                o = app.add_option(row.names, g.text, row.help)
                        ->type_name(row.placeholder)
                        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
                break;
            case Arity::Many:
                // Takes words up to the next one CLI11 knows as an option or a subcommand, and
                // repeats add to the list: "--peers A B --peers C" gives A, B, C in that order.
                o = app.add_option(row.names, g.texts, row.help)
                        ->type_name(row.placeholder)
                        ->expected(1, CLI::detail::expected_max_vector_size)
                        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
                break;
            case Arity::Words:
                o = app.add_option(row.names, g.texts, row.help)->type_name(row.placeholder);
                break;
        }
        if (row.default_text != nullptr) {
            // Feeds the help; the value used when the option is absent is the text set above.
            o->default_str(g.text);
        }
        if (row.required) {
            o->required();
        }
        if (row.check != nullptr) {
            o->check(reason_check(row.check));
        }
        if (row.long_help != nullptr) {
            formatter_->set_long_help(o, row.long_help);
        }
        g.option = o;
        return o;
    }

    void add_options(CLI::App& app, std::span<const OptionRow> rows, Bound& given) {
        for (const auto& row : rows) {
            // The Given is stored before its row is registered, as CLI11 keeps its address. A
            // deque leaves its elements in place when it grows at the end, which a vector would
            // not.
            add_option(app, row, given.emplace_back(&row, Given{}).second);
        }
        // A second pass, since a row may need one declared after it: `--network-name` needs
        // `--network-key-file`, and get_option() throws for a name not yet added. Those two name
        // each other, so giving just one of them is refused.
        for (const auto& row : rows) {
            if (row.needs != nullptr) {
                app.get_option(first_name(row.names))->needs(app.get_option(row.needs));
            }
        }
    }

    // The long name of "-t,--topic".
    static std::string first_name(std::string_view names) {
        // Without a comma the names are returned whole. Expects at most one comma, with the long
        // name behind it.
        const auto comma = names.find(',');
        return std::string(comma == std::string_view::npos ? names : names.substr(comma + 1));
    }

    void add_command(const CommandRow& row) {
        const std::string_view path = row.path;
        // "message send" splits into the parent "message" and the name "send"; "inspect" has no
        // space and goes under the top level. So would a path whose holder had not been added yet.
        const auto space = path.rfind(' ');
        CLI::App* parent = &app_;
        if (space != std::string_view::npos) {
            for (auto& command : commands_) {
                if (command.row->path == path.substr(0, space)) {
                    parent = command.app;
                }
            }
        }
        const std::string name(space == std::string_view::npos ? path : path.substr(space + 1));
        auto* app = parent->add_subcommand(name, row.description ? row.description : "");
        // Holders get copies too, so the key file may be named at each level: before `message`,
        // between `message` and `send`, or after `send`.
        add_global_copies(*app, globals_);
        // The Sub has to be in its final place before its options are added, because they bind to
        // the texts inside `given`.
        auto& command = commands_.emplace_back(Sub{&row, app, {}});
        add_options(*app, row.options, command.given);
    }

    // "-q=9001" means the value 9001, as "--quic-listen-port=9001" does.
    Result<std::vector<std::string>, CliExit> prepared_words(
        const std::vector<std::string>& args) const {
        // Word 0 is the program name and is copied as it is, hence the i > 0 tests. The flag names
        // searched below are those of all commands, whichever one was given.
        std::vector<std::string> words;
        words.reserve(args.size() + 4);
        for (std::size_t i = 0; i < args.size(); ++i) {
            const auto& a = args[i];
            // After "--" the words are positional, so they and the "--" itself go through
            // unchanged, even if they look like "-q=1".
            if (i > 0 && a == "--") {
                words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                             args.end());
                break;
            }
            // Splits "-q=9001" into "-q" and "9001"; "-q=" gives "-q" and an empty value. Words
            // with two dashes are left to the next case.
            if (i > 0 && a.size() > 2 && a[0] == '-' && a[1] != '-' && a[2] == '=') {
                words.push_back(a.substr(0, 2));
                words.push_back(a.substr(3));
                continue;
            }
            if (i > 0 && a.starts_with("--")) {
                const auto eq = a.find('=');
                // "--no-tun=true" stops here, as the part before the first "=" is a known flag.
                // "--tun-name=x" is not one and goes on to CLI11 unsplit.
                if (eq != std::string::npos && std::find(flag_names_.begin(), flag_names_.end(),
                                                         a.substr(0, eq)) != flag_names_.end()) {
                    return unexpected(CliExit{
                        2, "",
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
        return words;
    }

    // The help subcommand prints the help of the command it names, from the command it
    // belongs to.
    std::optional<CliExit> help_subcommand_exit() const {
        for (const CLI::App* help : help_commands_) {
            if (!help->parsed()) {
                continue;
            }
            // CLI11 reads the names that are subcommands as such: follow what it parsed, then
            // whatever words are left.
            const CLI::App* target = help->get_parent();
            // Each round steps one level down into a subcommand that was parsed, so when CLI11 has
            // read `help message send` that way the target ends up as `send`. The help commands
            // are skipped: they may be parsed too, but are not what was asked about. The walk ends
            // when a level has no other parsed subcommand.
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
                // get_subcommand() throws for an unknown name; that leaves `next` null and ends in
                // the usage error below, as does the word "help".
                try {
                    next = target->get_subcommand(name);
                } catch (const CLI::OptionNotFound&) {
                }
                if (next == nullptr || next->get_name() == "help") {
                    return usage_exit(fmt::format("unrecognized subcommand '{}'", name));
                }
                target = next;
            }
            // Built from the bottom up: "send", then "message send", then the same with the
            // program name in front, so the usage line shows the full path.
            std::string full_name = target->get_name();
            for (const CLI::App* p = target->get_parent(); p != nullptr; p = p->get_parent()) {
                full_name = p->get_name() + " " + full_name;
            }
            // Calls the formatter directly: App::help() would pass the request on to a parsed
            // subcommand, which can be `help` itself.
            return CliExit{0, formatter_->make_help(target, full_name, CLI::AppFormatMode::Normal),
                           ""};
        }
        return std::nullopt;
    }

    // Throws UsageError.
    Cli converted() const {
        Cli cli;
        if (auto k = joined_global(globals_.key_file, "key-file", "KEY_FILE")) {
            cli.key_file = std::filesystem::path(*k);
        }
        if (auto c = joined_global(globals_.config_file, "config-file", "CONFIG_FILE")) {
            cli.config_file = std::filesystem::path(*c);
        }
        // The top-level rows apply with or without a command, and also when not given, which is
        // how their defaults reach the Cli.
        for (const auto& [row, given] : top_) {
            row->apply(given, cli);
        }
        for (const auto& command : commands_) {
            // Holders have no start and are passed over, so `message send` gets as far as its own
            // row. Starting comes before the handlers, which reach the command through
            // command_of(), and the loop stops at the first match because a Cli holds one command.
            if (command.row->start != nullptr && command.app->parsed()) {
                command.row->start(cli);
                for (const auto& [row, given] : command.given) {
                    row->apply(given, cli);
                }
                break;
            }
        }
        return cli;
    }

    // The options inside point into globals_, top_ and commands_, so these may grow but their
    // bound values must stay in place while app_ is in use.
    CLI::App app_{"", std::string(kProgramName)};
    std::shared_ptr<HelpFormatter> formatter_ = std::make_shared<HelpFormatter>();
    GlobalCopies globals_;
    std::vector<std::string> flag_names_;
    Bound top_;
    std::deque<Sub> commands_;
    std::vector<CLI::App*> help_commands_;
};

}  // namespace

// Accepts 0 to 65535, zero included, and a leading "+". The limit passed down is what makes the
// narrowing cast below exact.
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

// Has no narrower range to state, so a number that is too large gives "number too large to fit in
// target type".
Result<std::uint64_t, Error> parse_u64(std::string_view text) {
    return parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

// An exact match: "Compact" or a name with a space around it fails.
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
    // A new Parser for each call: the Givens keep the texts and flags of a parse, and a fresh set
    // starts from the defaults again.
    Parser parser;
    return parser.parse(args);
}

// Returns only for a valid command line. Otherwise it prints and ends the process: help and
// version go to stdout with status 0, errors to stderr with status 2.
Cli Cli::parse(int argc, const char* const* argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto cli = try_parse(args);
    if (cli) {
        return std::move(*cli);
    }
    // In each CliExit built above one of the two texts is empty, so both can be written without a
    // test.
    std::fputs(cli.error().out.c_str(), stdout);
    std::fputs(cli.error().err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(cli.error().status);
}

}  // namespace ravelnet::daemon
