/*
 * Turns event reports from the router and the peer manager into Prometheus families. A report
 * method picks a Family row and, for a labelled family, a slot, and ExporterState updates the
 * atomics there without a lock. The registry holds the same ExporterState and calls Collect at
 * each gather, which pairs the entries of kFamilies with their cells purely by index, so enums,
 * table and cells must agree in order. PrometheusExporter::create comes first, as it builds the
 * state and claims the family names.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "ravelnet/metrics/prometheus_exporter.hpp"

namespace ravelnet {

namespace detail {

namespace {

using Label = std::string_view;
using prometheus::MetricType;

// Slots of the labelled families, in the order their samples are shown.
enum class Verdict { TtlExpired, Local, Forward, NoRoute };
// An enumerator's numeric value is the position of its label in the seqno entry of kFamilies.
// BumpSeqno is 1 and so counts under "bump_seqno"; an action inserted in the middle needs its
// label at the same place.
enum class SeqnoAction {
    ReplyLocal,
    BumpSeqno,
    ForwardFeasible,
    ForwardUnfeasible,
    Unhandled,
    TtlExpired
};
enum class AttemptState { Started, Finished };

// Width of each row in series_, set by the widest families, which have six labels. A seventh label
// needs a larger value here, or the entry in kFamilies does not compile.
constexpr std::size_t kMaxSlots = 6;

struct FamilyInfo {
    std::string_view name;
    std::string_view help;
    MetricType type;
    std::string_view label_name;  // empty: a single sample without labels
    std::array<Label, kMaxSlots> label_values{};
    // Must match the number of labels given: Collect looks at this many cells, so events in a cell
    // beyond them are counted but not shown.
    std::size_t slots = 1;
};

using M = Metrics;

// The 27 families, in the order they are shown.
enum Family : std::size_t {
    // A value here is at once the row in series_, the index in kFamilies and the place in the
    // output. A new family therefore goes in at the same position in the enum and in the table.
    kProcessedTlvs,
    kPeerAdded,
    kPeerRemoved,
    kPeerDied,
    kRouteSelections,
    kSourceKeyExpired,
    kExpiredRoutes,
    kSelectedRouteExpired,
    kTriggeredUpdates,
    kPacketsRouted,
    kSeqnoHandling,
    kTlvHandlingTime,
    kUpdateDeadPeer,
    kReceivedTlvs,
    kTlvSourceDied,
    kTlvDiscarded,
    kPropagateSelectedRouteTime,
    kUpdateSkippedRouteSelection,
    kUpdateDenied,
    kUpdateNotInterested,
    kUpdateTableFull,
    kRouteRequestsDropped,
    kPeersAdded,
    kKnownPeers,
    kConnectionAttempts,
    kPeerQueueDrops,
    kStalledLinksClosed,
    // Stays last: counting from 0, it comes out as 27 and sizes both arrays.
    kFamilyCount,
};

// The empty label name marks a family with a single sample, which Collect shows from the start,
// even at 0.
constexpr FamilyInfo plain(std::string_view name, std::string_view help,
                           MetricType type = MetricType::Counter) {
    return FamilyInfo{name, help, type, {}, {}, 1};
}

// Matched with Family by position, not by name: two swapped entries would still compile and show
// each count under the other's name. For the same reason, label lists follow the numeric order of
// the enum that the report method passes to slot.
const std::array<FamilyInfo, kFamilyCount> kFamilies = {{
    {"ravelnet_router_processed_tlvs",
     "Amount of processed TLV's from peers, by type of TLV",
     MetricType::Counter,
     "tlv_type",
     {M::label(M::ProcessedTlv::Hello), M::label(M::ProcessedTlv::Ihu),
      M::label(M::ProcessedTlv::Update), M::label(M::ProcessedTlv::RouteRequest),
      M::label(M::ProcessedTlv::WildcardRouteRequest), M::label(M::ProcessedTlv::SeqnoRequest)},
     6},
    plain("ravelnet_router_peer_added", "Amount of times a peer was added to the router"),
    plain("ravelnet_router_peer_removed", "Amount of times a peer was removed from the router"),
    plain("ravelnet_router_peer_died",
          "Amount of times the router noticed a peer was dead, or the peer noticed itself and "
          "informed the router"),
    plain("ravelnet_router_route_selections",
          "Amount of times a route selection procedure was ran as result of routes expiring or "
          "peers being disconnected. Does not include route selection after an update"),
    plain("ravelnet_router_source_key_expired", "Amount of source keys expired"),
    {"ravelnet_router_expired_routes",
     "Route expiration events and the action taken on the route",
     MetricType::Counter,
     "action",
     {M::label(M::RouteExpiry::Retracted), M::label(M::RouteExpiry::Removed)},
     2},
    plain("ravelnet_router_selected_route_expired",
          "Amount of times a selected route in the routing table expired"),
    plain("ravelnet_router_triggered_updates", "Amount of triggered updates sent"),
    {"ravelnet_router_packets_routed",
     "What happened to a routed data packet",
     MetricType::Counter,
     "verdict",
     {"ttl_expired", "local", "forward", "no_route"},
     4},
    {"ravelnet_router_seqno_handling",
     "What happened to a received seqno request",
     MetricType::Counter,
     "action",
     {"reply_local", "bump_seqno", "forward_feasible", "forward_unfeasible", "unhandled",
      "ttl_expired"},
     6},
    {"ravelnet_router_tlv_handling_time",
     "Amount of time spent handling incoming TLV packets, in nanoseconds",
     MetricType::Counter,
     "tlv_type",
     {M::label(M::HandledTlv::Hello), M::label(M::HandledTlv::Ihu), M::label(M::HandledTlv::Update),
      M::label(M::HandledTlv::RouteRequest), M::label(M::HandledTlv::Seqno)},
     5},
    plain("ravelnet_router_update_dead_peer",
          "Amount of updates we tried to send to a peer, where we found the peer to be dead "
          "before actually sending"),
    plain("ravelnet_router_received_tlvs", "Amount of tlv's received by peers"),
    plain("ravelnet_router_tlv_source_died",
          "Dropped TLV's which have been received, but where the peer has died before they "
          "could be processed"),
    plain("ravelnet_router_tlv_discarded",
          "Dropped TLV's which have been received, but where not processed because the router "
          "couldn't keep up"),
    plain("ravelnet_router_propagate_selected_route_time",
          "Time spent in the propagate_selected_route task, which periodically announces "
          "selected routes to peers. Measurement is in nanoseconds"),
    plain("ravelnet_router_update_skipped_route_selection",
          "Updates which were processed but did not run the route selection step, because the "
          "updated route could not be selected anyway"),
    plain("ravelnet_router_update_denied",
          "Updates which were received and immediately denied by a configured filter"),
    plain("ravelnet_router_update_not_interested",
          "Updates which were allowed by the configured filters, but not of interest as they "
          "were either not feasible, or retractions, for an unknown subnet"),
    plain("ravelnet_router_update_table_full",
          "Updates for a new subnet which were refused because the routing table is full"),
    plain("ravelnet_router_route_requests_dropped",
          "Route requests a peer asked us to forward, or caused with a data packet, which were "
          "dropped because the peer passed its rate limit or the request cache was full"),
    {"ravelnet_peer_manager_peers_added",
     "Peers added to the peer manager at runtime, by peer type",
     MetricType::Counter,
     "peer_type",
     {M::label(M::PeerType::Static), M::label(M::PeerType::LinkLocalDiscovery),
      M::label(M::PeerType::Inbound)},
     3},
    plain("ravelnet_peer_manager_known_peers", "Amount of known peers in the peer manager",
          MetricType::Gauge),
    {"ravelnet_peer_manager_connection_attempts",
     "Count how many connections the peer manager started to remotes, and finished",
     MetricType::Counter,
     "connection_state",
     {"started", "finished"},
     2},
    {"ravelnet_peer_manager_peer_queue_drops",
     "Packets dropped because the queue towards their peer was full, by queue",
     MetricType::Counter,
     "queue",
     {M::label(M::PeerQueue::Data), M::label(M::PeerQueue::Control)},
     2},
    plain("ravelnet_peer_manager_stalled_links_closed",
          "Links closed because a write to the peer was pending for too long"),
}};

// Turns an enumerator into a cell index without a range check, so the enums used with it must
// start at 0 and stay below the slots of their family.
template <class E>
constexpr std::size_t slot(E e) {
    return static_cast<std::size_t>(e);
}

}  // namespace

// The values behind the 27 families. Every series exists from creation on, so a report is one
// atomic operation; `seen` keeps a labelled series out of the text until its first event.
class ExporterState final : public prometheus::Collectable {
  public:
    // May run on several threads at once and while Collect reads. The caller must pass an index
    // below the family's slots, as nothing checks it here.
    void add(Family family, std::size_t index, std::uint64_t amount) noexcept {
        auto& s = series_[family][index];
        s.value.fetch_add(amount, std::memory_order_relaxed);
        // Must follow the addition: a Collect that reads true here with acquire is then sure to
        // see at least this amount. The other way round, a label could first show up with 0.
        s.seen.store(true, std::memory_order_release);
    }
    void inc(Family family, std::size_t index = 0) noexcept { add(family, index, 1); }
    // Replaces the value instead of adding to it, so the caller passes the full count and the last
    // report wins.
    void set_known_peers(std::int64_t count) noexcept {
        known_peers_.store(count, std::memory_order_relaxed);
    }

    static std::vector<std::string> family_names() {
        std::vector<std::string> names;
        for (const auto& f : kFamilies) {
            names.emplace_back(f.name);
        }
        return names;
    }

    // Cells are read one after another while reports go on, so counts in one result can belong to
    // slightly different moments. Reading resets nothing: each result holds totals since creation.
    // A double holds whole numbers exactly up to 2^53; larger totals may be rounded.
    std::vector<prometheus::MetricFamily> Collect() const override {
        std::vector<prometheus::MetricFamily> out;
        out.reserve(kFamilyCount);
        for (std::size_t i = 0; i < kFamilyCount; ++i) {
            const auto& info = kFamilies[i];
            prometheus::MetricFamily family;
            family.name = std::string(info.name);
            family.help = std::string(info.help);
            family.type = info.type;
            // Tested before the label name, because the gauge has none either and would otherwise
            // be filled in as a counter from series_, where its count is never stored.
            if (i == kKnownPeers) {
                prometheus::ClientMetric m;
                m.gauge.value = static_cast<double>(known_peers_.load(std::memory_order_relaxed));
                family.metric.push_back(std::move(m));
            } else if (info.label_name.empty()) {
                // Does not ask seen, so an unlabelled counter stands at 0 before its first event.
                prometheus::ClientMetric m;
                m.counter.value =
                    static_cast<double>(series_[i][0].value.load(std::memory_order_relaxed));
                family.metric.push_back(std::move(m));
            } else {
                // Goes by slot, not by first use. If packets were so far only forwarded or
                // expired, the result holds "ttl_expired" from slot 0 and "forward" from slot 2,
                // and leaves the other two out.
                for (std::size_t k = 0; k < info.slots; ++k) {
                    const auto& s = series_[i][k];
                    if (!s.seen.load(std::memory_order_acquire)) {
                        continue;
                    }
                    prometheus::ClientMetric m;
                    m.label.push_back(prometheus::ClientMetric::Label{
                        std::string(info.label_name), std::string(info.label_values[k])});
                    m.counter.value = static_cast<double>(s.value.load(std::memory_order_relaxed));
                    family.metric.push_back(std::move(m));
                }
            }
            // A labelled family is shown only from its first label value on.
            if (!family.metric.empty()) {
                out.push_back(std::move(family));
            }
        }
        return out;
    }

  private:
    // The flag is kept apart from the value because 0 can be a real report: a time span of 0 adds
    // nothing but still makes its label appear.
    struct Series {
        std::atomic<std::uint64_t> value{0};
        std::atomic<bool> seen{false};
    };
    // All 27 rows of six cells exist from construction and never move, so a report needs neither
    // allocation nor lock. An unlabelled counter uses cell 0 of its row.
    std::array<std::array<Series, kMaxSlots>, kFamilyCount> series_{};
    std::atomic<std::int64_t> known_peers_{0};
};

}  // namespace detail

using detail::ExporterState;

namespace {

std::uint64_t whole_nanoseconds(std::chrono::nanoseconds elapsed) noexcept {
    // A steady clock never goes back; a negative span can only come from a caller's mix-up and
    // would wrap the counter, so it counts as nothing.
    return elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
}

}  // namespace

// The exporter and the registry share one state: reports go in through the exporter, and the
// registry reads them at each gather. One registry can take only one exporter, since a second one
// brings the same 27 names.
std::shared_ptr<PrometheusExporter> PrometheusExporter::create(MetricsRegistry& registry) {
    auto state = std::make_shared<ExporterState>();
    auto added = registry.add(state, ExporterState::family_names());
    if (!added) {
        fatal(added.error().message.c_str());
    }
    return std::shared_ptr<PrometheusExporter>(new PrometheusExporter(std::move(state)));
}

PrometheusExporter::PrometheusExporter(std::shared_ptr<ExporterState> state)
    : state_(std::move(state)) {}

// Does not unregister anything: the registry keeps its own pointer, so the families stay in the
// output with their last values.
PrometheusExporter::~PrometheusExporter() = default;

// Like the report methods below, this only chooses the row and the slot. The numeric value of the
// kind has to fit the label order of the first entry in kFamilies.
void PrometheusExporter::router_processed_tlv(ProcessedTlv kind) noexcept {
    state_->inc(detail::kProcessedTlvs, detail::slot(kind));
}
void PrometheusExporter::router_peer_added() noexcept {
    state_->inc(detail::kPeerAdded);
}
void PrometheusExporter::router_peer_removed() noexcept {
    state_->inc(detail::kPeerRemoved);
}
void PrometheusExporter::router_peer_died() noexcept {
    state_->inc(detail::kPeerDied);
}
void PrometheusExporter::router_route_selection_ran() noexcept {
    state_->inc(detail::kRouteSelections);
}
void PrometheusExporter::router_source_key_expired() noexcept {
    state_->inc(detail::kSourceKeyExpired);
}
void PrometheusExporter::router_route_key_expired(RouteExpiry action) noexcept {
    state_->inc(detail::kExpiredRoutes, detail::slot(action));
}
void PrometheusExporter::router_selected_route_expired() noexcept {
    state_->inc(detail::kSelectedRouteExpired);
}
void PrometheusExporter::router_triggered_update() noexcept {
    state_->inc(detail::kTriggeredUpdates);
}
// The four packet verdicts share one family, one slot each, so summing over the label gives all
// packets reported.
void PrometheusExporter::router_route_packet_ttl_expired() noexcept {
    state_->inc(detail::kPacketsRouted, detail::slot(detail::Verdict::TtlExpired));
}
void PrometheusExporter::router_route_packet_local() noexcept {
    state_->inc(detail::kPacketsRouted, detail::slot(detail::Verdict::Local));
}
void PrometheusExporter::router_route_packet_forward() noexcept {
    state_->inc(detail::kPacketsRouted, detail::slot(detail::Verdict::Forward));
}
void PrometheusExporter::router_route_packet_no_route() noexcept {
    state_->inc(detail::kPacketsRouted, detail::slot(detail::Verdict::NoRoute));
}
void PrometheusExporter::router_seqno_request_reply_local() noexcept {
    state_->inc(detail::kSeqnoHandling, detail::slot(detail::SeqnoAction::ReplyLocal));
}
void PrometheusExporter::router_seqno_request_bump_seqno() noexcept {
    state_->inc(detail::kSeqnoHandling, detail::slot(detail::SeqnoAction::BumpSeqno));
}
void PrometheusExporter::router_seqno_request_forward_feasible() noexcept {
    state_->inc(detail::kSeqnoHandling, detail::slot(detail::SeqnoAction::ForwardFeasible));
}
void PrometheusExporter::router_seqno_request_forward_unfeasible() noexcept {
    state_->inc(detail::kSeqnoHandling, detail::slot(detail::SeqnoAction::ForwardUnfeasible));
}
void PrometheusExporter::router_seqno_request_unhandled() noexcept {
    state_->inc(detail::kSeqnoHandling, detail::slot(detail::SeqnoAction::Unhandled));
}
// Slot 5, the last one of the family. Its label text equals that of an expired data packet, but
// the two are counted in different families.
void PrometheusExporter::router_seqno_request_dropped_ttl() noexcept {
    state_->inc(detail::kSeqnoHandling, detail::slot(detail::SeqnoAction::TtlExpired));
}
// Adds time, not a number of events, so the sample is a running sum: reports of 300 and 200
// nanoseconds show as 500. HandledTlv has its own slots: Seqno is the fifth label here, while
// SeqnoRequest is the sixth among the processed TLVs.
void PrometheusExporter::router_time_spent_handling_tlv(std::chrono::nanoseconds elapsed,
                                                        HandledTlv kind) noexcept {
    state_->add(detail::kTlvHandlingTime, detail::slot(kind), whole_nanoseconds(elapsed));
}
void PrometheusExporter::router_update_dead_peer() noexcept {
    state_->inc(detail::kUpdateDeadPeer);
}
void PrometheusExporter::router_received_tlv() noexcept {
    state_->inc(detail::kReceivedTlvs);
}
void PrometheusExporter::router_tlv_source_died() noexcept {
    state_->inc(detail::kTlvSourceDied);
}
void PrometheusExporter::router_tlv_discarded() noexcept {
    state_->inc(detail::kTlvDiscarded);
}
void PrometheusExporter::router_time_spent_periodic_propagating_selected_routes(
    std::chrono::nanoseconds elapsed) noexcept {
    state_->add(detail::kPropagateSelectedRouteTime, 0, whole_nanoseconds(elapsed));
}
void PrometheusExporter::router_update_skipped_route_selection() noexcept {
    state_->inc(detail::kUpdateSkippedRouteSelection);
}
void PrometheusExporter::router_update_denied_by_filter() noexcept {
    state_->inc(detail::kUpdateDenied);
}
void PrometheusExporter::router_update_not_interested() noexcept {
    state_->inc(detail::kUpdateNotInterested);
}
void PrometheusExporter::router_update_table_full() noexcept {
    state_->inc(detail::kUpdateTableFull);
}
void PrometheusExporter::router_route_request_dropped() noexcept {
    state_->inc(detail::kRouteRequestsDropped);
}
void PrometheusExporter::peer_manager_peer_added(PeerType type) noexcept {
    state_->inc(detail::kPeersAdded, detail::slot(type));
}
void PrometheusExporter::peer_manager_known_peers(std::size_t count) noexcept {
    // Caps the count at the largest signed 64-bit value, since a larger one would turn negative in
    // the cast. Where size_t has 32 bits, kMax becomes 2^32 - 1 and the cap changes nothing.
    constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    state_->set_known_peers(static_cast<std::int64_t>(std::min(count, kMax)));
}
void PrometheusExporter::peer_manager_connection_attempted() noexcept {
    state_->inc(detail::kConnectionAttempts, detail::slot(detail::AttemptState::Started));
}
void PrometheusExporter::peer_manager_connection_finished() noexcept {
    state_->inc(detail::kConnectionAttempts, detail::slot(detail::AttemptState::Finished));
}
void PrometheusExporter::peer_manager_peer_queue_full(PeerQueue queue) noexcept {
    state_->inc(detail::kPeerQueueDrops, detail::slot(queue));
}
void PrometheusExporter::peer_manager_stalled_link_closed() noexcept {
    state_->inc(detail::kStalledLinksClosed);
}

// The status is always 200, because a failed encoding ends the process inside render_metrics and
// never gets back here.
MetricsResponse metrics_response(const MetricsRegistry& registry) {
    return MetricsResponse{200, kMetricsContentType, render_metrics(registry)};
}

std::string metrics_enabled_message(std::string_view address) {
    return fmt::format("Enable system metrics on http://{}/metrics", address);
}

std::string metrics_bind_failed_message(std::string_view error) {
    return fmt::format("Failed to bind listener for Http metrics server: {}", error);
}

std::string metrics_server_error_message(std::string_view error) {
    return fmt::format("Http API server error: {}", error);
}

}  // namespace ravelnet
