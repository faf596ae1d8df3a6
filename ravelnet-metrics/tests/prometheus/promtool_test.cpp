// The rendered text must be accepted by Prometheus' own checker.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ravelnet/metrics/prometheus_exporter.hpp"

namespace ravelnet {
namespace {

using namespace std::chrono_literals;

// Runs the text rendered from a metrics registry through the external promtool program and judges
// its exit status and output. One test renders a registry holding the process metrics and an
// exporter's metrics, before and after a round of events. The other feeds in malformed text to
// show that the checker can refuse. Both skip when the shell finds no promtool, so a machine
// without it reports them as skipped, not passed.
bool have_promtool() {
    return std::system("command -v promtool >/dev/null 2>&1") == 0;
}

// An event with no call here is checked only in its untouched state.
void report_everything(Metrics& m) {
    m.router_processed_tlv(Metrics::ProcessedTlv::Hello);
    m.router_processed_tlv(Metrics::ProcessedTlv::WildcardRouteRequest);
    m.router_peer_added();
    m.router_peer_removed();
    m.router_peer_died();
    m.router_route_selection_ran();
    m.router_source_key_expired();
    m.router_route_key_expired(Metrics::RouteExpiry::Retracted);
    m.router_route_key_expired(Metrics::RouteExpiry::Removed);
    m.router_selected_route_expired();
    m.router_triggered_update();
    m.router_route_packet_ttl_expired();
    m.router_route_packet_local();
    m.router_route_packet_forward();
    m.router_route_packet_no_route();
    m.router_seqno_request_reply_local();
    m.router_seqno_request_bump_seqno();
    m.router_seqno_request_forward_feasible();
    m.router_seqno_request_forward_unfeasible();
    m.router_seqno_request_unhandled();
    m.router_seqno_request_dropped_ttl();
    m.router_time_spent_handling_tlv(1234ns, Metrics::HandledTlv::Update);
    // 2^60 ns is about 36.5 years and still fits a signed 64-bit count, so the text also carries a
    // very large duration.
    m.router_time_spent_handling_tlv(std::chrono::nanoseconds(std::int64_t{1} << 60),
                                     Metrics::HandledTlv::Seqno);
    m.router_update_dead_peer();
    m.router_received_tlv();
    m.router_tlv_source_died();
    m.router_tlv_discarded();
    m.router_time_spent_periodic_propagating_selected_routes(5ms);
    m.router_update_skipped_route_selection();
    m.router_update_denied_by_filter();
    m.router_update_not_interested();
    m.router_route_request_dropped();
    m.peer_manager_peer_added(Metrics::PeerType::LinkLocalDiscovery);
    m.peer_manager_known_peers(4);
    m.peer_manager_connection_attempted();
    m.peer_manager_connection_finished();
}

struct Checked {
    int status = -1;
    std::string problems;
};

Checked promtool_check(const std::string& text) {
    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps parallel test processes apart. Calls within one process share both file
    // names, so they must run one after another.
    const auto stem = "ravelnet-metrics-" + std::to_string(::getpid());
    const auto input = dir / (stem + ".prom");
    const auto output = dir / (stem + ".out");
    // The temporary stream closes at the end of this statement, so the whole text is in the file
    // before promtool reads it.
    std::ofstream(input, std::ios::binary) << text;
    const std::string command =
        "promtool check metrics < '" + input.string() + "' > '" + output.string() + "' 2>&1";
    const int raw = std::system(command.c_str());
    Checked result;
    // The raw value is a wait status, not an exit code: on Linux, exit code 3 arrives as 768. A
    // shell ended by a signal gives -1, which neither test accepts.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(output);
    std::ostringstream all;
    all << in.rdbuf();
    result.problems = all.str();
    std::filesystem::remove(input);
    std::filesystem::remove(output);
    return result;
}

TEST(Promtool, AcceptsTheRenderedText) {
    if (!have_promtool()) {
        GTEST_SKIP() << "promtool is not installed";
    }
    MetricsRegistry registry;
    ASSERT_TRUE(register_process_metrics(registry).has_value());
    auto exporter = PrometheusExporter::create(registry);
    for (const auto* when : {"before any event", "after every event"}) {
        SCOPED_TRACE(when);
        const auto checked = promtool_check(render_metrics(registry));
        // Status 1 is a parse error. Status 3 lists lint findings: the only one allowed is the
        // missing "_total" suffix, because the counter names are fixed by the dashboards that
        // read them.
        ASSERT_TRUE(checked.status == 0 || checked.status == 3) << checked.problems;
        std::istringstream lines(checked.problems);
        // The whole line must match, so a finding about a name without the ravelnet_ prefix, or
        // any other kind of finding, fails the test.
        const std::regex allowed(R"(ravelnet_[a-z_]+ counter metrics should have "_total" suffix)");
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(std::regex_match(line, allowed)) << line;
        }
        // Reporting after the check leaves the first pass with untouched metrics and gives the
        // second the events of one round.
        report_everything(*exporter);
    }
}

// The label brace is never closed, which is a parse error.
TEST(Promtool, RefusesBrokenText) {
    if (!have_promtool()) {
        GTEST_SKIP() << "promtool is not installed";
    }
    // Guards the check above: a checker that accepts anything would prove nothing.
    EXPECT_EQ(promtool_check("ravelnet_router_peer_added{ 1\n").status, 1);
}

}  // namespace
}  // namespace ravelnet
