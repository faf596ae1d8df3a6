#pragma once
// The exporting implementation of the metrics capability: every event is counted in a
// Prometheus metric of the registry the exporter was created in (the process-wide one by
// default), and "/metrics" shows them as Prometheus text.
//
// Every report is one relaxed atomic add (or store, for the gauge) on a value that exists from
// creation on: no lock, no allocation, no failure. A family with a label shows the sample of a
// label value only from the first event with that value on. Counters are unsigned 64-bit
// integers, so the nanosecond sums stay exact however long the process runs.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ravelnet/metrics.hpp"
#include "ravelnet/metrics/registry.hpp"

namespace ravelnet {

namespace detail {
class ExporterState;
}

class PrometheusExporter final : public Metrics {
  public:
    // Creates the 25 metrics and registers them in `registry`. Called at most once per
    // registry: a second registration of the same names is refused and ends the process.
    static std::shared_ptr<PrometheusExporter> create(
        MetricsRegistry& registry = default_metrics_registry());

    // Copies share the same registered metrics.
    PrometheusExporter(const PrometheusExporter&) = default;
    PrometheusExporter& operator=(const PrometheusExporter&) = default;
    ~PrometheusExporter() override;

    void router_processed_tlv(ProcessedTlv kind) noexcept override;
    void router_peer_added() noexcept override;
    void router_peer_removed() noexcept override;
    void router_peer_died() noexcept override;
    void router_route_selection_ran() noexcept override;
    void router_source_key_expired() noexcept override;
    void router_route_key_expired(RouteExpiry action) noexcept override;
    void router_selected_route_expired() noexcept override;
    void router_triggered_update() noexcept override;
    void router_route_packet_ttl_expired() noexcept override;
    void router_route_packet_local() noexcept override;
    void router_route_packet_forward() noexcept override;
    void router_route_packet_no_route() noexcept override;
    void router_seqno_request_reply_local() noexcept override;
    void router_seqno_request_bump_seqno() noexcept override;
    void router_seqno_request_forward_feasible() noexcept override;
    void router_seqno_request_forward_unfeasible() noexcept override;
    void router_seqno_request_unhandled() noexcept override;
    void router_seqno_request_dropped_ttl() noexcept override;
    void router_time_spent_handling_tlv(std::chrono::nanoseconds elapsed,
                                        HandledTlv kind) noexcept override;
    void router_update_dead_peer() noexcept override;
    void router_received_tlv() noexcept override;
    void router_tlv_source_died() noexcept override;
    void router_tlv_discarded() noexcept override;
    void router_time_spent_periodic_propagating_selected_routes(
        std::chrono::nanoseconds elapsed) noexcept override;
    void router_update_skipped_route_selection() noexcept override;
    void router_update_denied_by_filter() noexcept override;
    void router_update_not_interested() noexcept override;
    void router_update_table_full() noexcept override;
    void router_route_request_dropped() noexcept override;
    void peer_manager_peer_added(PeerType type) noexcept override;
    void peer_manager_known_peers(std::size_t count) noexcept override;
    void peer_manager_connection_attempted() noexcept override;
    void peer_manager_connection_finished() noexcept override;
    void peer_manager_peer_queue_full(PeerQueue queue) noexcept override;
    void peer_manager_stalled_link_closed() noexcept override;

  private:
    explicit PrometheusExporter(std::shared_ptr<detail::ExporterState> state);
    std::shared_ptr<detail::ExporterState> state_;
};

// What the daemon's HTTP server needs to serve the exporter. The server (our own, not a second
// stack) binds `address`, routes GET kMetricsPath to metrics_response(), and leaves other paths
// and methods to its own not-found and method-not-allowed answers.
inline constexpr std::string_view kMetricsPath = "/metrics";

struct MetricsResponse {
    unsigned status = 200;
    std::string_view content_type = kMetricsContentType;
    std::string body;
};

// The answer to GET "/metrics": status 200, the rendered registry, kMetricsContentType.
MetricsResponse metrics_response(const MetricsRegistry& registry = default_metrics_registry());

// Log lines of the metrics server. `address` is the socket address as text: "127.0.0.1:9100",
// or "[::1]:9100" for IPv6.
// Info, when the server is started: "Enable system metrics on http://<address>/metrics".
std::string metrics_enabled_message(std::string_view address);
// Error, when the listener cannot bind; the daemon then ends its start-up.
std::string metrics_bind_failed_message(std::string_view error);
// Error, when serving fails; the server task ends.
std::string metrics_server_error_message(std::string_view error);

}  // namespace ravelnet
