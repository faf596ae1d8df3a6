#pragma once
// The configuration file ravelnet.toml and its merge with the command line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "daemon/cli.hpp"
#include "ravelnet/endpoint.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet::daemon {

// Every key optional except `peers`; unknown keys are skipped (and named in
// `unknown_keys`, so that a typo can be warned about once logging is up).
struct RavelnetConfig {
    std::optional<std::vector<Endpoint>> peers;
    std::optional<std::uint16_t> tcp_listen_port;
    std::optional<bool> disable_quic;
    std::optional<std::uint16_t> quic_listen_port;
    std::optional<bool> no_tun;
    std::optional<std::string> tun_name;
    std::optional<bool> disable_peer_discovery;
    std::optional<std::uint16_t> peer_discovery_port;
    std::optional<SocketAddr> api_addr;
    std::optional<SocketAddr> jsonrpc_addr;
    std::optional<SocketAddr> metrics_api_address;
    std::optional<std::string> network_name;
    std::optional<std::filesystem::path> network_key_file;
    std::optional<std::uint32_t> firewall_mark;
    std::optional<std::uint64_t> update_workers;
    std::optional<std::uint64_t> max_routes_per_peer;
    std::optional<std::uint64_t> max_routes;
    std::optional<std::filesystem::path> topic_config;

    // The top-level keys that name no field, in the file's order.
    std::vector<std::string> unknown_keys;
    // The file the record was read from; empty when no file was read.
    std::filesystem::path source;

    // Reads one TOML document; `source` names it in syntax errors.
    static Result<RavelnetConfig, Error> from_toml(std::string_view text,
                                                   std::string_view source = "ravelnet.toml");
    // The record filled from a TOML table (the form a file always gives).
    static Result<RavelnetConfig, Error> from_table(const toml::table& table);
};

// The value of `peers`: one endpoint text or an array of them. Null (no value at all) gives
// no list; an empty array gives an empty list.
Result<std::optional<std::vector<Endpoint>>, Error> deserialize_optional_endpoint_str_from_toml(
    const toml::node* value);

// A command-line value that equals its default counts as not given; flags are on when either
// side sets them; lists are never joined.
NodeArguments merge_config(NodeArguments cli, RavelnetConfig file);

inline constexpr std::string_view kDefaultTunName = "ravelnet";

// <user configuration directory>/ravelnet/ravelnet.toml: $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config; none without either.
std::optional<std::filesystem::path> default_config_file();

// The record for this invocation: the file of `config_file` (which must exist), else the
// default file when it exists, else the record with every field absent. An error of a file
// that was read starts with its path: an operator may not know that the default file exists.
Result<RavelnetConfig, Error> load_config(const std::optional<std::filesystem::path>& config_file);

}  // namespace ravelnet::daemon
