#include "daemon/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "daemon/debug_form.hpp"
#include "daemon/regular_file.hpp"

namespace ravelnet::daemon {

namespace {

constexpr std::string_view kStringOrVecError =
    "data did not match any variant of untagged enum StringOrVec";

// What a TOML value is, for the reader's own type errors.
std::string describe(const toml::node& node) {
    if (auto s = node.as_string()) {
        return fmt::format("string {}", debug_form(std::string_view(s->get())));
    }
    if (auto i = node.as_integer()) {
        return fmt::format("integer `{}`", i->get());
    }
    if (auto f = node.as_floating_point()) {
        return fmt::format("floating point `{}`", f->get());
    }
    if (auto b = node.as_boolean()) {
        return fmt::format("boolean `{}`", b->get());
    }
    if (node.is_array()) {
        return "sequence";
    }
    if (node.is_table()) {
        return "map";
    }
    return "date or time";
}

Error type_error(std::string_view key, const toml::node& node, std::string_view expected) {
    return Error{
        fmt::format("invalid type: {}, expected {} for key `{}`", describe(node), expected, key)};
}

Result<std::uint64_t, Error> read_unsigned(std::string_view key, const toml::node& node,
                                           std::uint64_t max, std::string_view expected) {
    const auto* i = node.as_integer();
    if (i == nullptr) {
        return unexpected(type_error(key, node, expected));
    }
    const auto v = i->get();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) {
        return fail(
            fmt::format("invalid value: integer `{}`, expected {} for key `{}`", v, expected, key));
    }
    return static_cast<std::uint64_t>(v);
}

Result<bool, Error> read_bool(std::string_view key, const toml::node& node) {
    if (const auto* b = node.as_boolean()) {
        return b->get();
    }
    return unexpected(type_error(key, node, "a boolean"));
}

Result<std::string, Error> read_string(std::string_view key, const toml::node& node) {
    if (const auto* s = node.as_string()) {
        return s->get();
    }
    return unexpected(type_error(key, node, "a string"));
}

Result<SocketAddr, Error> read_socket_addr(std::string_view key, const toml::node& node) {
    auto text = read_string(key, node);
    if (!text) {
        return unexpected(type_error(key, node, "socket address"));
    }
    auto addr = SocketAddr::parse(*text);
    if (!addr) {
        return fail(fmt::format("{} for key `{}`", addr.error().to_string(), key));
    }
    return *addr;
}

template <class T, class F>
Result<void, Error> set(std::optional<T>& field, F&& read) {
    auto value = read();
    if (!value) {
        return unexpected(value.error());
    }
    field = static_cast<T>(*value);
    return {};
}

}  // namespace

Result<std::optional<std::vector<Endpoint>>, Error> deserialize_optional_endpoint_str_from_toml(
    const toml::node* value) {
    if (value == nullptr) {
        return std::optional<std::vector<Endpoint>>{};
    }
    std::vector<std::string> texts;
    if (const auto* s = value->as_string()) {
        texts.push_back(s->get());
    } else if (const auto* array = value->as_array()) {
        for (const auto& element : *array) {
            const auto* text = element.as_string();
            if (text == nullptr) {
                return fail(std::string(kStringOrVecError));
            }
            texts.push_back(text->get());
        }
    } else {
        return fail(std::string(kStringOrVecError));
    }
    std::vector<Endpoint> endpoints;
    endpoints.reserve(texts.size());
    for (const auto& text : texts) {
        auto endpoint = Endpoint::parse(text);
        if (!endpoint) {
            return fail(endpoint.error().to_string());
        }
        endpoints.push_back(*endpoint);
    }
    return std::optional<std::vector<Endpoint>>(std::move(endpoints));
}

Result<RavelnetConfig, Error> RavelnetConfig::from_table(const toml::table& table) {
    RavelnetConfig config;
    bool has_peers = false;
    constexpr auto u16_max = std::numeric_limits<std::uint16_t>::max();
    constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    // toml++ keeps the keys ordered by name; take them in the file's order so that the first
    // bad key of the file is the one reported.
    std::vector<std::pair<std::string_view, const toml::node*>> entries;
    for (const auto& [key_node, value] : table) {
        entries.emplace_back(key_node.str(), &value);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& x = a.second->source().begin;
        const auto& y = b.second->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    for (const auto& entry : entries) {
        // Named copies: the lambdas below capture them, and clang 14 cannot capture a
        // structured binding.
        const std::string_view key = entry.first;
        const toml::node& value = *entry.second;
        Result<void, Error> r;
        if (key == "peers") {
            has_peers = true;
            auto peers = deserialize_optional_endpoint_str_from_toml(&value);
            if (!peers) {
                return unexpected(peers.error());
            }
            config.peers = std::move(*peers);
        } else if (key == "tcp_listen_port") {
            r = set(config.tcp_listen_port,
                    [&] { return read_unsigned(key, value, u16_max, "u16"); });
        } else if (key == "disable_quic") {
            r = set(config.disable_quic, [&] { return read_bool(key, value); });
        } else if (key == "quic_listen_port") {
            r = set(config.quic_listen_port,
                    [&] { return read_unsigned(key, value, u16_max, "u16"); });
        } else if (key == "no_tun") {
            r = set(config.no_tun, [&] { return read_bool(key, value); });
        } else if (key == "tun_name") {
            r = set(config.tun_name, [&] { return read_string(key, value); });
        } else if (key == "disable_peer_discovery") {
            r = set(config.disable_peer_discovery, [&] { return read_bool(key, value); });
        } else if (key == "peer_discovery_port") {
            r = set(config.peer_discovery_port,
                    [&] { return read_unsigned(key, value, u16_max, "u16"); });
        } else if (key == "api_addr") {
            r = set(config.api_addr, [&] { return read_socket_addr(key, value); });
        } else if (key == "jsonrpc_addr") {
            r = set(config.jsonrpc_addr, [&] { return read_socket_addr(key, value); });
        } else if (key == "metrics_api_address") {
            r = set(config.metrics_api_address, [&] { return read_socket_addr(key, value); });
        } else if (key == "network_name") {
            r = set(config.network_name, [&] { return read_string(key, value); });
        } else if (key == "network_key_file") {
            r = set(config.network_key_file, [&] { return read_string(key, value); });
        } else if (key == "firewall_mark") {
            r = set(config.firewall_mark,
                    [&] { return read_unsigned(key, value, u32_max, "u32"); });
        } else if (key == "update_workers") {
            r = set(config.update_workers,
                    [&] { return read_unsigned(key, value, u64_max, "usize"); });
        } else if (key == "max_routes_per_peer") {
            r = set(config.max_routes_per_peer,
                    [&] { return read_unsigned(key, value, u64_max, "usize"); });
        } else if (key == "max_routes") {
            r = set(config.max_routes, [&] { return read_unsigned(key, value, u64_max, "usize"); });
        } else if (key == "topic_config") {
            r = set(config.topic_config, [&] { return read_string(key, value); });
        } else {
            config.unknown_keys.emplace_back(key);
        }
        if (!r) {
            return unexpected(r.error());
        }
    }
    if (!has_peers) {
        return fail("missing field `peers`");
    }
    return config;
}

Result<RavelnetConfig, Error> RavelnetConfig::from_toml(std::string_view text,
                                                        std::string_view source) {
    try {
        const auto table = toml::parse(text, source);
        return from_table(table);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        return fail(fmt::format("TOML parse error at line {}, column {}: {}", where.line,
                                where.column, e.description()));
    }
}

NodeArguments merge_config(NodeArguments cli, RavelnetConfig file) {
    NodeArguments out;
    if (!cli.static_peers.empty()) {
        out.static_peers = std::move(cli.static_peers);
    } else if (file.peers) {
        out.static_peers = std::move(*file.peers);
    }
    auto port = [](std::uint16_t from_cli, std::uint16_t dflt, std::optional<std::uint16_t> f) {
        return from_cli != dflt ? from_cli : f.value_or(dflt);
    };
    out.tcp_listen_port = port(cli.tcp_listen_port, kDefaultTcpListenPort, file.tcp_listen_port);
    out.disable_quic = cli.disable_quic || file.disable_quic.value_or(false);
    out.quic_listen_port =
        port(cli.quic_listen_port, kDefaultQuicListenPort, file.quic_listen_port);
    out.peer_discovery_port =
        port(cli.peer_discovery_port, kDefaultPeerDiscoveryPort, file.peer_discovery_port);
    out.disable_peer_discovery =
        cli.disable_peer_discovery || file.disable_peer_discovery.value_or(false);
    // Equality covers family, address and port: [::1]:8989 is not the default.
    auto addr = [](const SocketAddr& from_cli, const SocketAddr& dflt,
                   const std::optional<SocketAddr>& f) {
        return from_cli != dflt ? from_cli : f.value_or(dflt);
    };
    out.api_addr = addr(cli.api_addr, default_api_addr(), file.api_addr);
    out.jsonrpc_addr = addr(cli.jsonrpc_addr, default_jsonrpc_addr(), file.jsonrpc_addr);
    out.no_tun = cli.no_tun || file.no_tun.value_or(false);
    auto either = [](auto a, auto b) { return a ? a : b; };
    out.tun_name = either(std::move(cli.tun_name), std::move(file.tun_name))
                       .value_or(std::string(kDefaultTunName));
    out.network_name = either(std::move(cli.network_name), std::move(file.network_name));
    out.network_key_file =
        either(std::move(cli.network_key_file), std::move(file.network_key_file));
    out.metrics_api_address = either(cli.metrics_api_address, file.metrics_api_address);
    out.firewall_mark = either(cli.firewall_mark, file.firewall_mark);
    out.update_workers = cli.update_workers != kDefaultUpdateWorkers
                             ? cli.update_workers
                             : file.update_workers.value_or(kDefaultUpdateWorkers);
    out.max_routes_per_peer = cli.max_routes_per_peer != kDefaultMaxRoutesPerPeer
                                  ? cli.max_routes_per_peer
                                  : file.max_routes_per_peer.value_or(kDefaultMaxRoutesPerPeer);
    out.max_routes = cli.max_routes != kDefaultMaxRoutes
                         ? cli.max_routes
                         : file.max_routes.value_or(kDefaultMaxRoutes);
    out.topic_config = either(std::move(cli.topic_config), std::move(file.topic_config));
    return out;
}

std::optional<std::filesystem::path> default_config_file() {
    std::filesystem::path dir;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
        xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
        dir = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        dir = std::filesystem::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    return dir / "ravelnet" / "ravelnet.toml";
}

namespace {

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<RavelnetConfig, Error> read_config(const std::filesystem::path& path) {
    // The null device reads as an empty file; a FIFO or a directory is refused before any
    // read could wait.
    auto text = read_regular_file(path, NullDevice::allowed);
    if (!text) {
        return fail(fmt::format("Could not read config file {}: {}", debug_form(path),
                                text.error().message));
    }
    auto config = RavelnetConfig::from_toml(*text, path.native());
    if (!config) {
        return fail(fmt::format("{}: {}", path.native(), config.error().message));
    }
    config->source = path;
    return config;
}

}  // namespace

Result<RavelnetConfig, Error> load_config(const std::optional<std::filesystem::path>& config_file) {
    if (config_file) {
        if (!path_exists(*config_file)) {
            return fail(fmt::format("Config file {} not found", debug_form(*config_file)));
        }
        return read_config(*config_file);
    }
    const auto path = default_config_file();
    if (!path) {
        return RavelnetConfig{};
    }
    if (!path_exists(*path)) {
        return RavelnetConfig{};
    }
    return read_config(*path);
}

}  // namespace ravelnet::daemon
