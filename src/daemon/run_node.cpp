// The daemon run proper: metrics exporter, node assembly, REST and JSON-RPC servers, and the
// wait for SIGINT or SIGTERM.
#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/main_body.hpp"
#include "ravelnet/api/http_server.hpp"
#include "ravelnet/api/rest.hpp"
#include "ravelnet/api/rpc_methods.hpp"
#include "ravelnet/metrics/prometheus_exporter.hpp"
#include "ravelnet/node.hpp"

namespace ravelnet::daemon {

namespace asio = boost::asio;

namespace {

// Serves GET /metrics on our own HTTP server. A port that cannot bind ends start-up: an
// operator who asked for metrics would otherwise scrape nothing, or another daemon.
Result<api::HttpServer, Error> start_metrics_server(asio::any_io_executor executor,
                                                    const SocketAddr& address) {
    log::info("{}", metrics_enabled_message(address.to_string()));
    api::HttpRouter router;
    router.route("GET", kMetricsPath, [](api::HttpRequest) -> asio::awaitable<api::HttpResponse> {
        auto m = metrics_response();
        co_return api::HttpResponse{m.status, std::string(m.content_type), std::move(m.body)};
    });
    auto server = api::HttpServer::start(executor, address.to<asio::ip::tcp::endpoint>(),
                                         std::move(router), {});
    if (!server) {
        return fail(
            fmt::format("metrics listener on {}: {}", address.to_string(), server.error().message));
    }
    log::info({{"address", SocketAddr::from(server->local_endpoint()).to_string()}},
              "Metrics listening");
    return std::move(*server);
}

}  // namespace

// The options show the router's own defaults.
static_assert(kDefaultMaxRoutesPerPeer == ::ravelnet::kDefaultMaxRoutesPerPeer);
static_assert(kDefaultMaxRoutes == ::ravelnet::kDefaultMaxRoutes);

Result<void, Error> run_node(DaemonSetup setup, Runtime& runtime) {
    auto& args = setup.args;
    log::info({{"version", kVersion}}, "Starting {}", kProgramName);
    auto executor = runtime.context().get_executor();

    std::shared_ptr<Metrics> metrics;
    std::optional<api::HttpServer> metrics_server;
    if (args.metrics_api_address) {
        metrics = PrometheusExporter::create();
        auto started = start_metrics_server(executor, *args.metrics_api_address);
        if (!started) {
            return unexpected(started.error());
        }
        metrics_server = std::move(*started);
    } else {
        metrics = std::make_shared<NoMetrics>();
    }

    NodeConfig config;
    config.node_key = setup.keys.secret;
    config.peers = args.static_peers;
    config.no_tun = args.no_tun;
    config.tun_name = args.tun_name.value_or(std::string(kDefaultTunName));
    config.tcp_listen_port = args.tcp_listen_port;
    if (!args.disable_quic) {
        config.quic_listen_port = args.quic_listen_port;
    }
    if (!args.disable_peer_discovery) {
        config.peer_discovery_port = args.peer_discovery_port;
    }
    config.metrics = metrics;
    if (setup.private_network) {
        config.private_network_config = PrivateNetworkConfig{
            setup.private_network->name, NetworkKey(setup.private_network->key.bytes())};
    }
    config.firewall_mark = args.firewall_mark;
    config.update_workers = static_cast<std::uint8_t>(args.update_workers);
    config.max_routes_per_peer = static_cast<std::size_t>(args.max_routes_per_peer);
    config.max_routes = static_cast<std::size_t>(args.max_routes);
    config.topic_config = std::move(setup.topic_config);

    auto node = Node::create(executor, std::move(config));
    if (!node) {
        return unexpected(node.error());
    }
    auto shared = std::make_shared<Node>(std::move(*node));
    // Where to reach this node, from the first lines of the log, with or without TUN.
    log::info({{"address", shared->node_address().to_string()},
               {"subnet", shared->node_subnet().to_string()}},
              "Overlay address");
    // The bound ports: with port 0 the kernel chose them, and only these reach the node.
    log::info({{"address",
                SocketAddr(asio::ip::address_v6::any(), shared->tcp_listen_port()).to_string()}},
              "Listening for {} peers", setup.private_network ? "TLS" : "TCP");
    if (const auto quic_port = shared->quic_listen_port()) {
        log::info({{"address", SocketAddr(asio::ip::address_v6::any(), *quic_port).to_string()}},
                  "Listening for QUIC peers");
    }

    // The management APIs have no authentication: say so when they listen beyond loopback.
    for (const auto* addr : {&args.api_addr, &args.jsonrpc_addr}) {
        if (!addr->ip().is_loopback()) {
            log::warn(
                "Management API on {} is reachable from other hosts and has no "
                "authentication",
                addr->to_string());
        }
    }

    // A REST port that cannot bind ends start-up: the client subcommands (and the desktop)
    // would otherwise manage whichever daemon holds the port.
    auto rest = api::Http::spawn(executor, shared, args.api_addr.to<asio::ip::tcp::endpoint>());
    if (!rest) {
        return fail(
            fmt::format("REST API on {}: {}", args.api_addr.to_string(), rest.error().message));
    }
    log::info({{"address", SocketAddr::from(rest->local_endpoint()).to_string()}},
              "REST API listening");

    log::debug({{"listen_addr", args.jsonrpc_addr.to_string()}}, "Starting JSON-RPC server");
    auto rpc =
        api::start_jsonrpc_api(executor, args.jsonrpc_addr.to<asio::ip::tcp::endpoint>(), shared);
    if (!rpc) {
        return fail(fmt::format("JSON-RPC API on {}: {}", args.jsonrpc_addr.to_string(),
                                rpc.error().message));
    }
    log::debug({{"listen_addr", args.jsonrpc_addr.to_string()}},
               "JSON-RPC server started successfully");
    log::info({{"address", SocketAddr::from(rpc->local_endpoint()).to_string()}},
              "JSON-RPC API listening");

    ShutdownSignals signals(runtime.context());
    runtime.block_on(signals.wait());
    return {};
}

}  // namespace ravelnet::daemon
