/*
 * Drives the exporter through its reporting calls and judges it by the text a scrape returns,
 * parsed back into families and samples. Two tables carry most of the work: one holds the expected
 * name, type and help of the families, the other pairs a report with the sample it must change.
 * The fixture tests share a registry and exporter within one test, while the others build what
 * they need. The last tests cover refused registration, the default registry, and the HTTP
 * response with its log lines.
 */
#include "ravelnet/metrics/prometheus_exporter.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exposition.hpp"

namespace ravelnet {
namespace {

using namespace std::chrono_literals;
using testing::parse_exposition;
using PT = Metrics::PeerType;

// One row of the expected output. The type and help are compared as whole strings with what the
// parser read from the TYPE and HELP lines, so a changed word in a help text fails the tests.
struct FamilySpec {
    const char* name;
    const char* type;
    const char* help;
};

// Every family the exporter publishes, with its type and help text as scraped.
const std::vector<FamilySpec> kFamilies = {
    {"ravelnet_router_processed_tlvs", "counter",
     "Amount of processed TLV's from peers, by type of TLV"},
    {"ravelnet_router_peer_added", "counter", "Amount of times a peer was added to the router"},
    {"ravelnet_router_peer_removed", "counter",
     "Amount of times a peer was removed from the router"},
    {"ravelnet_router_peer_died", "counter",
     "Amount of times the router noticed a peer was dead, or the peer noticed itself and informed "
     "the router"},
    {"ravelnet_router_route_selections", "counter",
     "Amount of times a route selection procedure was ran as result of routes expiring or peers "
     "being disconnected. Does not include route selection after an update"},
    {"ravelnet_router_source_key_expired", "counter", "Amount of source keys expired"},
    {"ravelnet_router_expired_routes", "counter",
     "Route expiration events and the action taken on the route"},
    {"ravelnet_router_selected_route_expired", "counter",
     "Amount of times a selected route in the routing table expired"},
    {"ravelnet_router_triggered_updates", "counter", "Amount of triggered updates sent"},
    {"ravelnet_router_packets_routed", "counter", "What happened to a routed data packet"},
    {"ravelnet_router_seqno_handling", "counter", "What happened to a received seqno request"},
    {"ravelnet_router_tlv_handling_time", "counter",
     "Amount of time spent handling incoming TLV packets, in nanoseconds"},
    {"ravelnet_router_update_dead_peer", "counter",
     "Amount of updates we tried to send to a peer, where we found the peer to be dead before "
     "actually sending"},
    {"ravelnet_router_received_tlvs", "counter", "Amount of tlv's received by peers"},
    {"ravelnet_router_tlv_source_died", "counter",
     "Dropped TLV's which have been received, but where the peer has died before they could be "
     "processed"},
    {"ravelnet_router_tlv_discarded", "counter",
     "Dropped TLV's which have been received, but where not processed because the router "
     "couldn't keep up"},
    {"ravelnet_router_propagate_selected_route_time", "counter",
     "Time spent in the propagate_selected_route task, which periodically announces selected "
     "routes to peers. Measurement is in nanoseconds"},
    {"ravelnet_router_update_skipped_route_selection", "counter",
     "Updates which were processed but did not run the route selection step, because the "
     "updated route could not be selected anyway"},
    {"ravelnet_router_update_denied", "counter",
     "Updates which were received and immediately denied by a configured filter"},
    {"ravelnet_router_update_not_interested", "counter",
     "Updates which were allowed by the configured filters, but not of interest as they were "
     "either not feasible, or retractions, for an unknown subnet"},
    {"ravelnet_router_update_table_full", "counter",
     "Updates for a new subnet which were refused because the routing table is full"},
    {"ravelnet_router_route_requests_dropped", "counter",
     "Route requests a peer asked us to forward, or caused with a data packet, which were "
     "dropped because the peer passed its rate limit or the request cache was full"},
    {"ravelnet_peer_manager_peers_added", "counter",
     "Peers added to the peer manager at runtime, by peer type"},
    {"ravelnet_peer_manager_known_peers", "gauge", "Amount of known peers in the peer manager"},
    {"ravelnet_peer_manager_connection_attempts", "counter",
     "Count how many connections the peer manager started to remotes, and finished"},
    {"ravelnet_peer_manager_peer_queue_drops", "counter",
     "Packets dropped because the queue towards their peer was full, by queue"},
    {"ravelnet_peer_manager_stalled_links_closed", "counter",
     "Links closed because a write to the peer was pending for too long"},
};

// Families whose samples carry a label. They stay out of the text until a label value is first
// reported, whereas the others show 0 from the start. The names must be spelled as in kFamilies,
// because the tests look them up by name and also subtract the sizes of the two tables.
const std::set<std::string> kLabelledFamilies = {
    "ravelnet_router_processed_tlvs",
    "ravelnet_router_expired_routes",
    "ravelnet_router_packets_routed",
    "ravelnet_router_seqno_handling",
    "ravelnet_router_tlv_handling_time",
    "ravelnet_peer_manager_peers_added",
    "ravelnet_peer_manager_connection_attempts",
    "ravelnet_peer_manager_peer_queue_drops",
};

// One report and the one sample it must change.
struct OperationCase {
    // Goes into the failure trace, so that a failing row of the long table can be told from the
    // others.
    const char* operation;
    // Takes the Metrics interface and captures nothing, so a row can be run against a new exporter
    // each time, in whatever order a test likes.
    std::function<void(Metrics&)> report;
    // Has to be the full family name as in kFamilies, since it serves as the key into the parsed
    // text and into kLabelledFamilies.
    const char* family;
    // Has the same form as the sample keys of parse_exposition, braces and quotes included, so the
    // lookup is a plain string match.
    const char* labels;  // as written in the text, "" for none
    // Compared as text, not as a number, so a value shown as 1.0 or 2e+03 would fail. Spans are
    // expected in nanoseconds: a report of 2us must show 2000, 3ms must show 3000000 and 1s must
    // show 1000000000.
    const char* value;   // after one report
};

// The table behind two tests: one runs all the rows against a single exporter, the other gives
// each row a registry of its own. A new reporting method or label value needs a row here to be
// covered, and a new family needs one as well, or the test that expects all of kFamilies after
// these reports fails.
const std::vector<OperationCase>& operation_cases() {
    using P = Metrics::ProcessedTlv;
    using H = Metrics::HandledTlv;
    using R = Metrics::RouteExpiry;
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid and the tests share one copy.
    static const std::vector<OperationCase> cases = {
        {"processed hello", [](Metrics& m) { m.router_processed_tlv(P::Hello); },
         "ravelnet_router_processed_tlvs", R"({tlv_type="hello"})", "1"},
        {"processed ihu", [](Metrics& m) { m.router_processed_tlv(P::Ihu); },
         "ravelnet_router_processed_tlvs", R"({tlv_type="ihu"})", "1"},
        {"processed update", [](Metrics& m) { m.router_processed_tlv(P::Update); },
         "ravelnet_router_processed_tlvs", R"({tlv_type="update"})", "1"},
        {"processed route request", [](Metrics& m) { m.router_processed_tlv(P::RouteRequest); },
         "ravelnet_router_processed_tlvs", R"({tlv_type="route_request"})", "1"},
        {"processed wildcard route request",
         [](Metrics& m) { m.router_processed_tlv(P::WildcardRouteRequest); },
         "ravelnet_router_processed_tlvs", R"({tlv_type="wildcard_route_request"})", "1"},
        {"processed seqno request", [](Metrics& m) { m.router_processed_tlv(P::SeqnoRequest); },
         "ravelnet_router_processed_tlvs", R"({tlv_type="seqno_request"})", "1"},
        {"peer added", [](Metrics& m) { m.router_peer_added(); }, "ravelnet_router_peer_added", "",
         "1"},
        {"peer removed", [](Metrics& m) { m.router_peer_removed(); },
         "ravelnet_router_peer_removed", "", "1"},
        {"peer died", [](Metrics& m) { m.router_peer_died(); }, "ravelnet_router_peer_died", "",
         "1"},
        {"route selection", [](Metrics& m) { m.router_route_selection_ran(); },
         "ravelnet_router_route_selections", "", "1"},
        {"source key expired", [](Metrics& m) { m.router_source_key_expired(); },
         "ravelnet_router_source_key_expired", "", "1"},
        {"route key retracted", [](Metrics& m) { m.router_route_key_expired(R::Retracted); },
         "ravelnet_router_expired_routes", R"({action="retracted"})", "1"},
        {"route key removed", [](Metrics& m) { m.router_route_key_expired(R::Removed); },
         "ravelnet_router_expired_routes", R"({action="removed"})", "1"},
        {"selected route expired", [](Metrics& m) { m.router_selected_route_expired(); },
         "ravelnet_router_selected_route_expired", "", "1"},
        {"triggered update", [](Metrics& m) { m.router_triggered_update(); },
         "ravelnet_router_triggered_updates", "", "1"},
        {"packet ttl expired", [](Metrics& m) { m.router_route_packet_ttl_expired(); },
         "ravelnet_router_packets_routed", R"({verdict="ttl_expired"})", "1"},
        {"packet local", [](Metrics& m) { m.router_route_packet_local(); },
         "ravelnet_router_packets_routed", R"({verdict="local"})", "1"},
        {"packet forward", [](Metrics& m) { m.router_route_packet_forward(); },
         "ravelnet_router_packets_routed", R"({verdict="forward"})", "1"},
        {"packet no route", [](Metrics& m) { m.router_route_packet_no_route(); },
         "ravelnet_router_packets_routed", R"({verdict="no_route"})", "1"},
        {"seqno reply local", [](Metrics& m) { m.router_seqno_request_reply_local(); },
         "ravelnet_router_seqno_handling", R"({action="reply_local"})", "1"},
        {"seqno bump", [](Metrics& m) { m.router_seqno_request_bump_seqno(); },
         "ravelnet_router_seqno_handling", R"({action="bump_seqno"})", "1"},
        {"seqno forward feasible", [](Metrics& m) { m.router_seqno_request_forward_feasible(); },
         "ravelnet_router_seqno_handling", R"({action="forward_feasible"})", "1"},
        {"seqno forward unfeasible",
         [](Metrics& m) { m.router_seqno_request_forward_unfeasible(); },
         "ravelnet_router_seqno_handling", R"({action="forward_unfeasible"})", "1"},
        {"seqno unhandled", [](Metrics& m) { m.router_seqno_request_unhandled(); },
         "ravelnet_router_seqno_handling", R"({action="unhandled"})", "1"},
        {"seqno dropped ttl", [](Metrics& m) { m.router_seqno_request_dropped_ttl(); },
         "ravelnet_router_seqno_handling", R"({action="ttl_expired"})", "1"},
        {"hello handling time",
         [](Metrics& m) { m.router_time_spent_handling_tlv(1500ns, H::Hello); },
         "ravelnet_router_tlv_handling_time", R"({tlv_type="hello"})", "1500"},
        {"ihu handling time", [](Metrics& m) { m.router_time_spent_handling_tlv(2us, H::Ihu); },
         "ravelnet_router_tlv_handling_time", R"({tlv_type="ihu"})", "2000"},
        {"update handling time",
         [](Metrics& m) { m.router_time_spent_handling_tlv(3ms, H::Update); },
         "ravelnet_router_tlv_handling_time", R"({tlv_type="update"})", "3000000"},
        {"route request handling time",
         [](Metrics& m) { m.router_time_spent_handling_tlv(7ns, H::RouteRequest); },
         "ravelnet_router_tlv_handling_time", R"({tlv_type="route_request"})", "7"},
        {"seqno handling time", [](Metrics& m) { m.router_time_spent_handling_tlv(1s, H::Seqno); },
         "ravelnet_router_tlv_handling_time", R"({tlv_type="seqno"})", "1000000000"},
        {"update dead peer", [](Metrics& m) { m.router_update_dead_peer(); },
         "ravelnet_router_update_dead_peer", "", "1"},
        {"received tlv", [](Metrics& m) { m.router_received_tlv(); },
         "ravelnet_router_received_tlvs", "", "1"},
        {"tlv source died", [](Metrics& m) { m.router_tlv_source_died(); },
         "ravelnet_router_tlv_source_died", "", "1"},
        {"tlv discarded", [](Metrics& m) { m.router_tlv_discarded(); },
         "ravelnet_router_tlv_discarded", "", "1"},
        {"propagation time",
         [](Metrics& m) { m.router_time_spent_periodic_propagating_selected_routes(42ns); },
         "ravelnet_router_propagate_selected_route_time", "", "42"},
        {"update skipped selection", [](Metrics& m) { m.router_update_skipped_route_selection(); },
         "ravelnet_router_update_skipped_route_selection", "", "1"},
        {"update denied", [](Metrics& m) { m.router_update_denied_by_filter(); },
         "ravelnet_router_update_denied", "", "1"},
        {"update not interested", [](Metrics& m) { m.router_update_not_interested(); },
         "ravelnet_router_update_not_interested", "", "1"},
        {"update table full", [](Metrics& m) { m.router_update_table_full(); },
         "ravelnet_router_update_table_full", "", "1"},
        {"route request dropped", [](Metrics& m) { m.router_route_request_dropped(); },
         "ravelnet_router_route_requests_dropped", "", "1"},
        {"static peer added", [](Metrics& m) { m.peer_manager_peer_added(PT::Static); },
         "ravelnet_peer_manager_peers_added", R"({peer_type="static"})", "1"},
        {"discovered peer added",
         [](Metrics& m) { m.peer_manager_peer_added(PT::LinkLocalDiscovery); },
         "ravelnet_peer_manager_peers_added", R"({peer_type="link_local"})", "1"},
        {"inbound peer added", [](Metrics& m) { m.peer_manager_peer_added(PT::Inbound); },
         "ravelnet_peer_manager_peers_added", R"({peer_type="inbound"})", "1"},
        {"known peers", [](Metrics& m) { m.peer_manager_known_peers(12); },
         "ravelnet_peer_manager_known_peers", "", "12"},
        {"connection attempted", [](Metrics& m) { m.peer_manager_connection_attempted(); },
         "ravelnet_peer_manager_connection_attempts", R"({connection_state="started"})", "1"},
        {"connection finished", [](Metrics& m) { m.peer_manager_connection_finished(); },
         "ravelnet_peer_manager_connection_attempts", R"({connection_state="finished"})", "1"},
        {"data queue full",
         [](Metrics& m) { m.peer_manager_peer_queue_full(Metrics::PeerQueue::Data); },
         "ravelnet_peer_manager_peer_queue_drops", R"({queue="data"})", "1"},
        {"control queue full",
         [](Metrics& m) { m.peer_manager_peer_queue_full(Metrics::PeerQueue::Control); },
         "ravelnet_peer_manager_peer_queue_drops", R"({queue="control"})", "1"},
        {"stalled link closed", [](Metrics& m) { m.peer_manager_stalled_link_closed(); },
         "ravelnet_peer_manager_stalled_links_closed", "", "1"},
    };
    return cases;
}

// A registry of its own per test (without process metrics, so the text is deterministic).
class ExporterTest : public ::testing::Test {
  protected:
    // Declared before the exporter because members are initialised in order of declaration and
    // create() needs a constructed registry. On destruction the order is reversed and the exporter
    // handle goes first.
    MetricsRegistry registry_;
    std::shared_ptr<PrometheusExporter> exporter_ = PrometheusExporter::create(registry_);

    // Renders the registry anew on each call, so a result is a snapshot: reports made afterwards
    // show up in the next call, not in an Exposition already taken.
    testing::Exposition scrape() const { return parse_exposition(render_metrics(registry_)); }
};

// Pins down what a scraper sees at startup. Unlabelled families must be there with a single sample
// of 0, so that a rate can be computed from the first event on, while labelled ones must be
// missing altogether, help and type lines included.
TEST_F(ExporterTest, BeforeAnyEventOnlyUnlabelledFamiliesShowZero) {
    const auto shown = scrape();
    for (const auto& f : kFamilies) {
        SCOPED_TRACE(f.name);
        if (kLabelledFamilies.count(f.name) != 0) {
            EXPECT_EQ(shown.count(f.name), 0u) << "a labelled family has no sample yet";
            continue;
        }
        // Stops the test here if the family is missing, because the at() call that follows would
        // otherwise throw and hide which name was at fault.
        ASSERT_EQ(shown.count(f.name), 1u);
        const auto& family = shown.at(f.name);
        EXPECT_EQ(family.help, f.help);
        EXPECT_EQ(family.type, f.type);
        ASSERT_EQ(family.samples.size(), 1u);
        EXPECT_EQ(family.samples.at(""), "0");
    }
    // The loop looks up known names and would not notice a family missing from the table; the
    // count does. With 27 families, 8 of them labelled, exactly 19 may be shown.
    EXPECT_EQ(shown.size(), kFamilies.size() - kLabelledFamilies.size());
}

// Runs all the reports against one exporter, so the labelled families appear too. Values are left
// alone here, since several rows add to the same family; only presence, help and type are checked.
TEST_F(ExporterTest, EveryFamilyIsShownWithItsHelpAndTypeAfterItsFirstEvent) {
    for (const auto& c : operation_cases()) {
        c.report(*exporter_);
    }
    const auto shown = scrape();
    // Catches a family that is published but not listed in kFamilies, which the lookups below
    // cannot see.
    EXPECT_EQ(shown.size(), kFamilies.size());
    for (const auto& f : kFamilies) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(shown.count(f.name), 1u);
        EXPECT_EQ(shown.at(f.name).help, f.help);
        EXPECT_EQ(shown.at(f.name).type, f.type);
    }
}

// Each operation changes exactly its own sample, by exactly its amount; a labelled family gains
// the series of that label value and no other.
TEST(ExporterOperations, EachReportChangesOnlyItsOwnSample) {
    for (const auto& c : operation_cases()) {
        SCOPED_TRACE(c.operation);
        // A new registry for each row keeps the expected values simple. With a shared one, earlier
        // rows would already have filled the labelled family: after "processed hello", the row
        // "processed ihu" would find two samples where one is expected.
        MetricsRegistry registry;
        auto exporter = PrometheusExporter::create(registry);
        // Must be taken before the report, as it is the baseline for the families that are
        // supposed to stay still.
        auto before = parse_exposition(render_metrics(registry));
        c.report(*exporter);
        auto after = parse_exposition(render_metrics(registry));

        ASSERT_EQ(after.count(c.family), 1u);
        const auto& samples = after.at(c.family).samples;
        // Looks for the exact label text, so a report filed under a wrong label value ends the row
        // here with the family and label in the message.
        ASSERT_EQ(samples.count(c.labels), 1u) << "missing sample " << c.family << c.labels;
        EXPECT_EQ(samples.at(c.labels), c.value);
        // The registry is new, so one report can have created one series. A second one would mean
        // that other label values were created along with it, for example at 0.
        if (kLabelledFamilies.count(c.family) != 0) {
            EXPECT_EQ(samples.size(), 1u) << "only the reported label value is shown";
        }
        // Nothing else moved.
        after.erase(c.family);
        // A labelled family is not in the earlier snapshot at all; erasing a key that is absent
        // does nothing, so both kinds of family are handled alike.
        before.erase(c.family);
        // Compares whole sample maps, which covers both a changed value and a new label. For
        // "packet local", for instance, the seqno and TLV families must still be absent and the
        // unlabelled counters must still read 0.
        for (const auto& [name, family] : after) {
            ASSERT_EQ(before.count(name), 1u) << name << " appeared";
            EXPECT_EQ(family.samples, before.at(name).samples) << name << " changed";
        }
        // The loop walks the later snapshot and so finds families that appeared or changed; equal
        // sizes rule out that one disappeared.
        EXPECT_EQ(after.size(), before.size());
    }
}

// Three hello reports must add up to 3, while the gauge shows the last value given: 5 and then 2
// reads 2, where adding would give 7.
TEST_F(ExporterTest, CountersAccumulateAndTheGaugeIsSet) {
    for (int i = 0; i < 3; ++i) {
        exporter_->router_processed_tlv(Metrics::ProcessedTlv::Hello);
    }
    exporter_->router_processed_tlv(Metrics::ProcessedTlv::WildcardRouteRequest);
    exporter_->peer_manager_known_peers(5);
    exporter_->peer_manager_known_peers(2);  // set, not added
    const auto shown = scrape();
    const auto& tlvs = shown.at("ravelnet_router_processed_tlvs").samples;
    EXPECT_EQ(tlvs.at(R"({tlv_type="hello"})"), "3");
    EXPECT_EQ(tlvs.at(R"({tlv_type="wildcard_route_request"})"), "1");
    // A wildcard route request has a label value of its own and must not create or raise the plain
    // route_request series.
    EXPECT_EQ(tlvs.count(R"({tlv_type="route_request"})"), 0u);
    EXPECT_EQ(shown.at("ravelnet_peer_manager_known_peers").samples.at(""), "2");
}

// Handling times are expected as exact decimal strings, so rounding, an exponent or a lost
// nanosecond in the exporter shows as a mismatch. Each label value is used for one question: long
// spans, a total beyond 2^53, and zero or negative spans.
TEST_F(ExporterTest, NanosecondCountersAreExact) {
    using H = Metrics::HandledTlv;
    // Whole nanoseconds of spans above a second are kept to the last nanosecond.
    for (int i = 0; i < 3; ++i) {
        // Three spans of 1000000001ns must add up to 3000000003; counting in whole seconds or in
        // microseconds would lose the final 3.
        exporter_->router_time_spent_handling_tlv(1s + 1ns, H::Update);
    }
    // Beyond 2^53 a double accumulator rounds each +1 away (2^53 + 1 is not a double), so the
    // total would stay 2^53; the integer total is 2^53 + 2, which is a double and shows exactly.
    exporter_->router_time_spent_handling_tlv(std::chrono::nanoseconds(std::int64_t{1} << 53),
                                              H::Hello);
    // Sent as two separate reports on purpose: a single span of 2ns would reach 2^53 + 2 even in a
    // double, and the test would prove nothing.
    exporter_->router_time_spent_handling_tlv(1ns, H::Hello);
    exporter_->router_time_spent_handling_tlv(1ns, H::Hello);
    // A zero span is an event: the series appears with 0. A negative span (a caller's clock
    // mix-up) counts as nothing instead of wrapping the counter.
    exporter_->router_time_spent_handling_tlv(0ns, H::Ihu);
    // Follows the zero span on the same label, so the series already exists and must stay at 0.
    // Added as an unsigned 64-bit number, -5 would show as a value close to 2^64.
    exporter_->router_time_spent_handling_tlv(-5ns, H::Ihu);
    // The propagation counter has no label and is summed the same way: 2999999999 plus 1 must
    // carry over to exactly 3000000000.
    exporter_->router_time_spent_periodic_propagating_selected_routes(2s + 999'999'999ns);
    exporter_->router_time_spent_periodic_propagating_selected_routes(1ns);

    const auto shown = scrape();
    const auto& times = shown.at("ravelnet_router_tlv_handling_time").samples;
    EXPECT_EQ(times.at(R"({tlv_type="update"})"), "3000000003");
    EXPECT_EQ(times.at(R"({tlv_type="hello"})"), "9007199254740994");
    EXPECT_EQ(times.at(R"({tlv_type="ihu"})"), "0");
    // The series for update, hello and ihu, and no others: the types that were not reported must
    // not show up.
    EXPECT_EQ(times.size(), 3u);
    EXPECT_EQ(shown.at("ravelnet_router_propagate_selected_route_time").samples.at(""),
              "3000000000");
}

// Reports through a copied exporter object and through two shared pointers to the original. All
// three must reach the same counter, so the scrape reads 3; a copy with counters of its own would
// leave it at 2.
TEST_F(ExporterTest, ClonesShareTheRegisteredMetrics) {
    PrometheusExporter copy = *exporter_;
    std::shared_ptr<Metrics> shared = exporter_;
    std::shared_ptr<Metrics> clone = shared;
    copy.router_peer_added();
    shared->router_peer_added();
    clone->router_peer_added();
    EXPECT_EQ(scrape().at("ravelnet_router_peer_added").samples.at(""), "3");
    // The registry keeps the metrics after the exporter handles are gone.
    exporter_.reset();
    shared.reset();
    clone.reset();
    // Reads through the registry once the shared pointers are released, so the count must not
    // depend on them to stay visible.
    EXPECT_EQ(scrape().at("ravelnet_router_peer_added").samples.at(""), "3");
}

// Shows the two ways a name clash ends. Registering the process metrics twice returns an error
// that names the family, which a caller can handle, whereas creating a second exporter on the same
// registry does not return.
TEST(ExporterRegistration, SecondRegistrationOfTheSameNamesIsRefused) {
    MetricsRegistry registry;
    auto exporter = PrometheusExporter::create(registry);
    // Also shows that the exporter and the process metrics can live in one registry, as their
    // names do not overlap.
    ASSERT_TRUE(register_process_metrics(registry).has_value());
    auto again = register_process_metrics(registry);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message,
              "metric family process_cpu_seconds_total is already registered");
    // A refused registration of the exporter ends the process.
    EXPECT_DEATH(PrometheusExporter::create(registry),
                 "metric family ravelnet_router_processed_tlvs is already registered");
}

// Neither create() nor render_metrics() is given a registry here, and the report made through one
// must show in the text of the other. The process families must be there too, although the test
// never registers them itself.
TEST(ExporterRegistration, TheDefaultRegistryHoldsTheExporterAndTheProcessMetrics) {
    auto exporter = PrometheusExporter::create();
    exporter->router_processed_tlv(Metrics::ProcessedTlv::Hello);
    const auto shown = parse_exposition(render_metrics());
    // Holds as long as no other test in the same process reports a hello to the default registry;
    // tests that need exact values should use a registry of their own.
    EXPECT_EQ(shown.at("ravelnet_router_processed_tlvs").samples.at(R"({tlv_type="hello"})"), "1");
    for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                             "process_virtual_memory_bytes", "process_resident_memory_bytes",
                             "process_start_time_seconds", "process_threads"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(shown.count(name), 1u);
    }
}

// Fixes the strings that scrapers and operators see: status, content type and path of the
// endpoint, and the wording of its log lines.
TEST(MetricsHttp, ResponseAndLogLines) {
    MetricsRegistry registry;
    auto exporter = PrometheusExporter::create(registry);
    exporter->router_peer_died();
    const auto response = metrics_response(registry);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    // Compares two separate renders, which works because this registry holds no process metrics;
    // CPU time or memory could differ between the two calls.
    EXPECT_EQ(response.body, render_metrics(registry));
    EXPECT_EQ(kMetricsPath, "/metrics");

    EXPECT_EQ(metrics_enabled_message("127.0.0.1:9100"),
              "Enable system metrics on http://127.0.0.1:9100/metrics");
    // An IPv6 address must already carry its brackets, since the message is expected to contain it
    // exactly as passed in.
    EXPECT_EQ(metrics_enabled_message("[::1]:9100"),
              "Enable system metrics on http://[::1]:9100/metrics");
    EXPECT_EQ(metrics_bind_failed_message("Address already in use (os error 98)"),
              "Failed to bind listener for Http metrics server: Address already in use (os error "
              "98)");
    EXPECT_EQ(metrics_server_error_message("broken pipe"), "Http API server error: broken pipe");
}

}  // namespace
}  // namespace ravelnet
