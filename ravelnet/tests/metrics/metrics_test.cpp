/*
 * Pins down the metrics interface: the exact text of its labels, that the do-nothing
 * implementation can be called from several threads at once, and that an implementation overrides
 * just the operations it needs. Callers hold the interface through a shared_ptr, so copying the
 * handle shares one object and its counts. The tests call through that base pointer and therefore
 * go through virtual dispatch, as a user of the interface would.
 */
#include "ravelnet/metrics.hpp"

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace ravelnet {
namespace {

using namespace std::chrono_literals;

// Holds as long as Metrics keeps at least one pure virtual function. CountingMetrics overrides a
// single operation and can still be built, so the other operations it inherits need default
// bodies.
static_assert(std::is_abstract_v<Metrics>, "only implementations are built");

// Counts calls through the default-forwarding interface to show that an implementation only
// overrides what it cares about.
class CountingMetrics final : public Metrics {
  public:
    void router_peer_added() noexcept override { ++peers_added; }
    // A plain int, so an object of this class must stay on one thread, unlike the NoMetrics object
    // that the threaded test shares.
    int peers_added = 0;
};

TEST(Metrics, LabelsAreTheExportedWords) {
    // Both members are views and own nothing, so a label has to refer to storage that outlives the
    // call, such as a string literal.
    struct Case {
        std::string_view got;
        std::string_view want;
    };
    // The words cannot be derived from the enumerator names: LinkLocalDiscovery is exported as
    // "link_local", and the two TLV enums differ, with "seqno_request" in one and "seqno" in the
    // other. Renaming an enumerator must leave its word alone.
    const std::vector<Case> cases = {
        {Metrics::label(Metrics::ProcessedTlv::Hello), "hello"},
        {Metrics::label(Metrics::ProcessedTlv::Ihu), "ihu"},
        {Metrics::label(Metrics::ProcessedTlv::Update), "update"},
        {Metrics::label(Metrics::ProcessedTlv::RouteRequest), "route_request"},
        {Metrics::label(Metrics::ProcessedTlv::WildcardRouteRequest), "wildcard_route_request"},
        {Metrics::label(Metrics::ProcessedTlv::SeqnoRequest), "seqno_request"},
        {Metrics::label(Metrics::HandledTlv::Hello), "hello"},
        {Metrics::label(Metrics::HandledTlv::Ihu), "ihu"},
        {Metrics::label(Metrics::HandledTlv::Update), "update"},
        {Metrics::label(Metrics::HandledTlv::RouteRequest), "route_request"},
        {Metrics::label(Metrics::HandledTlv::Seqno), "seqno"},
        {Metrics::label(Metrics::RouteExpiry::Retracted), "retracted"},
        {Metrics::label(Metrics::RouteExpiry::Removed), "removed"},
        {Metrics::label(Metrics::PeerType::Static), "static"},
        {Metrics::label(Metrics::PeerType::LinkLocalDiscovery), "link_local"},
        {Metrics::label(Metrics::PeerType::Inbound), "inbound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // An EXPECT, so one wrong label does not hide the ones after it.
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Metrics, NoMetricsAcceptsEveryOperationFromManyThreads) {
    std::shared_ptr<Metrics> metrics = std::make_shared<NoMetrics>();
    auto report_all = [](std::shared_ptr<Metrics> m) {
        // Four threads make 4000 calls to each listed operation. There is no result to compare;
        // what counts is that the calls return and that the handles are released afterwards.
        for (int i = 0; i < 1000; ++i) {
            m->router_processed_tlv(Metrics::ProcessedTlv::Hello);
            m->router_peer_added();
            m->router_peer_removed();
            m->router_peer_died();
            m->router_route_selection_ran();
            m->router_source_key_expired();
            m->router_route_key_expired(Metrics::RouteExpiry::Removed);
            m->router_selected_route_expired();
            m->router_triggered_update();
            m->router_route_packet_ttl_expired();
            m->router_route_packet_local();
            m->router_route_packet_forward();
            m->router_route_packet_no_route();
            m->router_seqno_request_reply_local();
            m->router_seqno_request_bump_seqno();
            m->router_seqno_request_forward_feasible();
            m->router_seqno_request_forward_unfeasible();
            m->router_seqno_request_unhandled();
            m->router_seqno_request_dropped_ttl();
            m->router_time_spent_handling_tlv(5ns, Metrics::HandledTlv::Update);
            m->router_update_dead_peer();
            m->router_received_tlv();
            m->router_tlv_source_died();
            m->router_tlv_discarded();
            m->router_time_spent_periodic_propagating_selected_routes(1s);
            m->router_update_skipped_route_selection();
            m->router_update_denied_by_filter();
            m->router_update_not_interested();
            m->peer_manager_peer_added(Metrics::PeerType::Inbound);
            m->peer_manager_known_peers(3);
            m->peer_manager_connection_attempted();
            m->peer_manager_connection_finished();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(report_all, metrics);  // every task holds its own clone
    }
    for (auto& t : threads) {
        t.join();
    }
    // The count is exact only because the threads have been joined and their copies destroyed. A
    // value above 1 would mean that some call had kept a handle.
    EXPECT_EQ(metrics.use_count(), 1);
}

TEST(Metrics, ClonesShareOneImplementation) {
    // Kept under its concrete type, because peers_added cannot be reached through the Metrics
    // pointers.
    auto counting = std::make_shared<CountingMetrics>();
    std::shared_ptr<Metrics> a = counting;
    std::shared_ptr<Metrics> b = a;  // cloning is sharing
    a->router_peer_added();
    b->router_peer_added();
    b->router_peer_removed();  // not overridden: the default does nothing
    // One call came through each handle; had the copy made a second object, this would read 1.
    EXPECT_EQ(counting->peers_added, 2);
}

}  // namespace
}  // namespace ravelnet
