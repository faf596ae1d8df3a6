#pragma once
// The body of ravelnet-private after the command line is parsed: configuration file, logging,
// the client subcommands, and the preparation of a daemon run.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "daemon/cli.hpp"
#include "daemon/config.hpp"
#include "daemon/key_file.hpp"
#include "daemon/runtime.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/message/topic_config.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet::daemon {

inline constexpr std::string_view kDefaultKeyFile = "priv_key.bin";

// error with `silent`, else debug with `debug`, else info.
log::LevelFilter default_log_level(const Cli& cli) noexcept;

// Installs the process-wide logger: the default level as the fallback directive, RUST_LOG's
// directives, compact or logfmt lines on standard output (standard error for a client
// subcommand, whose data goes to standard output). An unreadable RUST_LOG stops the process
// ("invalid RUST_LOG").
void setup_logging(const Cli& cli);

// `key-file`, else "priv_key.bin" in the working directory.
std::filesystem::path key_file_path(const Cli& cli);

// The `inspect` subcommand: the node key file is read first in every case.
Result<void, Error> run_inspect(const InspectCommand& command,
                                const std::filesystem::path& key_file, std::ostream& out);

struct PrivateNetwork {
    std::string name;
    KeyBytes key;
};

// Everything a daemon run has settled before the node is built.
struct DaemonSetup {
    NodeArguments args;  // merged with the configuration file
    std::optional<TopicConfig> topic_config;
    std::optional<PrivateNetwork> private_network;
    NodeKeys keys;
};

// Merge, topic configuration, network key and node key (generated and saved when missing).
Result<DaemonSetup, Error> prepare_daemon(const Cli& cli, RavelnetConfig file,
                                          const std::filesystem::path& key_file);

// Builds the node and its servers from the setup and runs until SIGINT or SIGTERM.
Result<void, Error> run_node(DaemonSetup setup, Runtime& runtime);

// The whole body; its error is printed by the entry as "Error: ..." with status 1.
Result<void, Error> run(const Cli& cli, Runtime& runtime);

}  // namespace ravelnet::daemon
