// The cost of one metrics report on the hot path: the no-op and the Prometheus exporter, one
// thread and eight threads reporting at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "ravelnet/metrics.hpp"
#include "ravelnet/metrics/prometheus_exporter.hpp"

namespace {

using namespace ravelnet;

std::shared_ptr<Metrics> exporter() {
    static MetricsRegistry registry;
    static auto e = PrometheusExporter::create(registry);
    return e;
}

void BM_NoMetrics(benchmark::State& state) {
    std::shared_ptr<Metrics> m = std::make_shared<NoMetrics>();
    for (auto _ : state) {
        m->router_received_tlv();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_NoMetrics)->Threads(1)->Threads(8);

void BM_ExporterCounter(benchmark::State& state) {
    auto m = exporter();
    for (auto _ : state) {
        m->router_received_tlv();
    }
}
BENCHMARK(BM_ExporterCounter)->Threads(1)->Threads(8);

void BM_ExporterLabelledCounter(benchmark::State& state) {
    auto m = exporter();
    for (auto _ : state) {
        m->router_processed_tlv(Metrics::ProcessedTlv::Update);
    }
}
BENCHMARK(BM_ExporterLabelledCounter)->Threads(1)->Threads(8);

void BM_ExporterHandlingTime(benchmark::State& state) {
    auto m = exporter();
    for (auto _ : state) {
        m->router_time_spent_handling_tlv(std::chrono::nanoseconds(1234),
                                          Metrics::HandledTlv::Update);
    }
}
BENCHMARK(BM_ExporterHandlingTime)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
