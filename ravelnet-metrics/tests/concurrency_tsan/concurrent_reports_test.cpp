// Reports from many threads at once, while "/metrics" is scraped: no report is lost and a
// scrape never sees a counter go back.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../prometheus/exposition.hpp"
#include "ravelnet/metrics/prometheus_exporter.hpp"

namespace ravelnet {
namespace {

using namespace std::chrono_literals;

// Eight reporter threads send the same four reports 20000 times through one shared exporter, while
// a scraper thread keeps rendering and parsing the registry and compares what it sees with its
// previous pass. The reporters are joined first, then the scraper is stopped and joined, and a
// last render on the main thread must show exact totals.
TEST(ConcurrentReports, NoReportIsLostWhileScraping) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    MetricsRegistry registry;
    std::shared_ptr<Metrics> exporter = PrometheusExporter::create(registry);

    std::atomic<bool> done{false};
    std::atomic<int> scrapes{0};
    std::thread scraper([&] {
        double last_hello = 0;
        double last_time = 0;
        while (!done.load()) {
            const auto shown = testing::parse_exposition(render_metrics(registry));
            auto tlvs = shown.find("ravelnet_router_processed_tlvs");
            // A labelled family has no sample until its first report, so early passes may not find
            // it and skip the check. Once it is shown, at() can rely on the label, since hello is
            // the one type reported here.
            if (tlvs != shown.end()) {
                const double hello = std::stod(tlvs->second.samples.at(R"({tlv_type="hello"})"));
                EXPECT_GE(hello, last_hello);
                last_hello = hello;
            }
            auto times = shown.find("ravelnet_router_tlv_handling_time");
            if (times != shown.end()) {
                const double t = std::stod(times->second.samples.at(R"({tlv_type="update"})"));
                EXPECT_GE(t, last_time);
                last_time = t;
            }
            scrapes.fetch_add(1);
        }
    });

    std::vector<std::thread> reporters;
    for (int t = 0; t < kThreads; ++t) {
        // Each task holds its own clone, as the router's tasks do.
        reporters.emplace_back([clone = exporter, t] {
            for (int i = 0; i < kRounds; ++i) {
                clone->router_processed_tlv(Metrics::ProcessedTlv::Hello);
                clone->router_time_spent_handling_tlv(3ns, Metrics::HandledTlv::Update);
                clone->router_received_tlv();
                clone->peer_manager_known_peers(static_cast<std::size_t>(t));
            }
        });
    }
    for (auto& r : reporters) {
        r.join();
    }
    // The reporters may finish before the scraper has completed a pass; waiting for two passes
    // makes sure that a later scrape was compared with an earlier one.
    while (scrapes.load() < 2) {
        std::this_thread::sleep_for(1ms);
    }
    done = true;
    scraper.join();

    const auto shown = testing::parse_exposition(render_metrics(registry));
    // 8 threads times 20000 rounds gives 160000, and the handling time at 3ns a report gives
    // 480000.
    const auto total = std::to_string(kThreads * kRounds);
    EXPECT_EQ(shown.at("ravelnet_router_processed_tlvs").samples.at(R"({tlv_type="hello"})"),
              total);
    EXPECT_EQ(shown.at("ravelnet_router_received_tlvs").samples.at(""), total);
    EXPECT_EQ(shown.at("ravelnet_router_tlv_handling_time").samples.at(R"({tlv_type="update"})"),
              std::to_string(3 * kThreads * kRounds));
    // The gauge is set rather than added to, so the last writer wins and its thread index, 0 to 7,
    // is what remains.
    const auto peers = std::stoi(shown.at("ravelnet_peer_manager_known_peers").samples.at(""));
    EXPECT_GE(peers, 0);
    EXPECT_LT(peers, kThreads);
}

}  // namespace
}  // namespace ravelnet
