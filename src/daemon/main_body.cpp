#include "daemon/main_body.hpp"

#include <iostream>

#include <fmt/format.h>

#include "daemon/debug_form.hpp"
#include "daemon/regular_file.hpp"
#include "ravelnet/cli/message.hpp"
#include "ravelnet/cli/output.hpp"
#include "ravelnet/cli/peers.hpp"
#include "ravelnet/cli/routes.hpp"

namespace ravelnet::daemon {

namespace {

constexpr log::Logger kLog{"ravelnetd"};

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The client subcommands talk to the api-addr of the command line, never a merged one.
Result<void, Error> run_message(const MessageCommand& command, const SocketAddr& api_addr) {
    return std::visit(
        Overloaded{
            [&](const MessageSendCommand& c) {
                return cli::send_msg(api_addr,
                                     cli::SendMessageArgs{c.wait, c.timeout, c.topic, c.msg_path,
                                                          c.reply_to, c.destination, c.message},
                                     std::cout);
            },
            [&](const MessageReceiveCommand& c) {
                return cli::recv_msg(api_addr,
                                     cli::ReceiveMessageArgs{c.timeout, c.topic, c.msg_path, c.raw},
                                     std::cout);
            },
        },
        command);
}

Result<void, Error> run_peers(const PeersCommand& command, const SocketAddr& api_addr) {
    return std::visit(
        Overloaded{
            [&](const PeersListCommand& c) { return cli::list_peers(api_addr, c.json, std::cout); },
            [&](const PeersAddCommand& c) { return cli::add_peers(api_addr, c.peers); },
            [&](const PeersRemoveCommand& c) { return cli::remove_peers(api_addr, c.peers); },
        },
        command);
}

Result<void, Error> run_routes(const RoutesCommand& command, const SocketAddr& api_addr) {
    return std::visit(Overloaded{
                          [&](const RoutesSelectedCommand& c) {
                              return cli::list_selected_routes(api_addr, c.json, std::cout);
                          },
                          [&](const RoutesFallbackCommand& c) {
                              return cli::list_fallback_routes(api_addr, c.json, std::cout);
                          },
                          [&](const RoutesQueriedCommand& c) {
                              return cli::list_queried_subnets(api_addr, c.json, std::cout);
                          },
                          [&](const RoutesNoRouteCommand& c) {
                              return cli::list_no_route_entries(api_addr, c.json, std::cout);
                          },
                      },
                      command);
}

}  // namespace

log::LevelFilter default_log_level(const Cli& cli) noexcept {
    if (cli.silent) {
        return log::LevelFilter::error;
    }
    return cli.debug ? log::LevelFilter::debug : log::LevelFilter::info;
}

void setup_logging(const Cli& cli) {
    auto filter = log::Filter::from_env(default_log_level(cli));
    if (!filter) {
        fatal_exit(fmt::format("invalid RUST_LOG: {}", filter.error().message));
    }
    const auto format = cli.logging_format == LoggingFormat::Logfmt ? log::OutputFormat::logfmt
                                                                    : log::OutputFormat::compact;
    // A client subcommand prints its data on standard output: its log lines go to standard
    // error, so that the data can be piped into another program.
    log::install(std::move(*filter),
                 cli.command ? log::make_stderr_sink(format) : log::make_stdout_sink(format));
}

std::filesystem::path key_file_path(const Cli& cli) {
    return cli.key_file.value_or(std::filesystem::path(kDefaultKeyFile));
}

Result<void, Error> run_inspect(const InspectCommand& command,
                                const std::filesystem::path& key_file, std::ostream& out) {
    auto keys = get_node_keys(key_file);
    if (!keys) {
        return unexpected(keys.error());
    }
    PublicKey key;
    if (command.key) {
        auto parsed = cli::public_key_from_text(*command.key);
        if (!parsed) {
            return unexpected(parsed.error());
        }
        key = *parsed;
    } else if (*keys) {
        key = (*keys)->public_key;
    } else {
        kLog.error("No key to inspect provided and no key found at {}", debug_form(key_file));
        return fail("no key to inspect and key file not found");
    }
    return cli::inspect(key, command.json, out);
}

Result<DaemonSetup, Error> prepare_daemon(const Cli& cli, RavelnetConfig file,
                                          const std::filesystem::path& key_file) {
    const auto source = file.source;
    const bool update_workers_from_file =
        cli.node.update_workers == kDefaultUpdateWorkers && file.update_workers.has_value();
    auto args = merge_config(cli.node, std::move(file));

    // The command line refuses a name without a key file and the other way round; a file that
    // does so would start a public node where a private one was meant.
    if (args.network_name.has_value() != args.network_key_file.has_value()) {
        return fail(fmt::format("{}: `{}` is set without `{}`; a private network needs both",
                                source.empty() ? "configuration file" : source.native(),
                                args.network_name ? "network_name" : "network_key_file",
                                args.network_name ? "network_key_file" : "network_name"));
    }

    // The worker count goes into a byte: a value out of range is refused here, naming where it
    // came from, before anything is started.
    if (args.update_workers < 1 || args.update_workers > 255) {
        return fail(fmt::format("{} must be at least 1 and at most 255, got {}",
                                update_workers_from_file && !source.empty()
                                    ? source.native() + ": `update_workers`"
                                    : std::string("--update-workers"),
                                args.update_workers));
    }
    // A limit of 0 would refuse every route, the node's neighbours' included.
    if (args.max_routes_per_peer < 1 || args.max_routes < 1) {
        return fail(
            fmt::format("route limits must be at least 1, got max_routes_per_peer {} "
                        "and max_routes {}",
                        args.max_routes_per_peer, args.max_routes));
    }

    // An access list never turns itself off: a topic file that cannot be read or parsed stops
    // the start, naming the file and the reason.
    std::optional<TopicConfig> topic_config;
    if (args.topic_config) {
        const auto path = args.topic_config->string();
        auto text = read_regular_file(*args.topic_config, NullDevice::allowed);
        if (!text) {
            return fail(fmt::format("topic configuration {}: could not read the file: {}",
                                    debug_form(*args.topic_config), text.error().message));
        }
        std::vector<std::string> unknown;
        auto loaded = TopicConfig::from_toml(*text, &unknown);
        if (!loaded) {
            return fail(fmt::format("topic configuration {}: {}", debug_form(*args.topic_config),
                                    loaded.error().message));
        }
        for (const auto& key : unknown) {
            kLog.warn("Ignoring unknown key `{}` in topic configuration {}", key,
                      debug_form(*args.topic_config));
        }
        topic_config = std::move(*loaded);
        kLog.info({{"path", path}}, "Loaded topic cofig");
    }

    std::optional<PrivateNetwork> private_network;
    if (args.network_name && args.network_key_file) {
        auto key = load_key_file(*args.network_key_file, "network key file");
        if (!key) {
            return unexpected(key.error());
        }
        private_network = PrivateNetwork{*args.network_name, *key};
    }

    auto existing = get_node_keys(key_file);
    if (!existing) {
        return unexpected(existing.error());
    }
    std::optional<NodeKeys> keys = std::move(*existing);
    if (!keys) {
        kLog.warn("Node key file {} not found, generating new keys", debug_form(key_file));
        SecretKey secret;
        if (auto saved = save_key_file(secret, key_file); !saved) {
            return unexpected(saved.error());
        }
        const auto public_key = secret.public_key();
        keys = NodeKeys{std::move(secret), public_key};
    }
    return DaemonSetup{std::move(args), std::move(topic_config), std::move(private_network),
                       std::move(*keys)};
}

Result<void, Error> run(const Cli& cli, Runtime& runtime) {
    auto file = load_config(cli.config_file);
    if (!file) {
        return unexpected(file.error());
    }
    setup_logging(cli);
    // Stored files may hold keys of other versions, so an unknown key is no error; but a typo
    // must not silently do nothing.
    for (const auto& key : file->unknown_keys) {
        kLog.warn("Ignoring unknown key `{}` in configuration file {}", key,
                  debug_form(file->source));
    }
    const auto key_file = key_file_path(cli);

    if (cli.command) {
        return std::visit(
            Overloaded{
                [&](const InspectCommand& c) { return run_inspect(c, key_file, std::cout); },
                [&](const MessageCommand& c) { return run_message(c, cli.node.api_addr); },
                [&](const PeersCommand& c) { return run_peers(c, cli.node.api_addr); },
                [&](const RoutesCommand& c) { return run_routes(c, cli.node.api_addr); },
            },
            *cli.command);
    }

    auto setup = prepare_daemon(cli, std::move(*file), key_file);
    if (!setup) {
        return unexpected(setup.error());
    }
    return run_node(std::move(*setup), runtime);
}

}  // namespace ravelnet::daemon
