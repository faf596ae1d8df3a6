#pragma once
// The set of metric families that "/metrics" shows, and their Prometheus text form.
//
// A family name appears in at most one registered collectable; registering a name twice is
// refused, because two sources of one family would make the exposition invalid.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "ravelnet/result.hpp"

namespace ravelnet {

class MetricsRegistry {
  public:
    MetricsRegistry() = default;
    MetricsRegistry(const MetricsRegistry&) = delete;
    MetricsRegistry& operator=(const MetricsRegistry&) = delete;

    // Adds a collectable that yields exactly the families named in `family_names`. Fails with
    // "metric family <name> is already registered" when one of the names is taken, and then
    // adds nothing.
    Result<void, Error> add(std::shared_ptr<const prometheus::Collectable> collectable,
                            std::vector<std::string> family_names);

    // Every family of every registered collectable, in registration order.
    std::vector<prometheus::MetricFamily> gather() const;

  private:
    struct Entry {
        std::shared_ptr<const prometheus::Collectable> collectable;
        std::vector<std::string> names;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The process-wide registry. Built on first use with the process metrics (CPU time, open and
// maximum file descriptors, virtual and resident memory, start time, threads) already in it.
MetricsRegistry& default_metrics_registry();

// Adds the process metrics, read from /proc/self at every gather, to `registry`.
Result<void, Error> register_process_metrics(MetricsRegistry& registry);

// Content type of the text that render_metrics produces.
inline constexpr std::string_view kMetricsContentType = "text/plain; charset=utf-8";

// The Prometheus text exposition of every family in `registry`: per family its help line, its
// type line and one sample per label value in use. Encoding cannot fail in practice; if it does,
// or if the text is not UTF-8, the process ends.
std::string render_metrics(const MetricsRegistry& registry = default_metrics_registry());

}  // namespace ravelnet
