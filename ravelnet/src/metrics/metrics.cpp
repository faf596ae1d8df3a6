#include "ravelnet/metrics.hpp"

namespace ravelnet {

// Out of line so that the vtables live in one translation unit.
Metrics::~Metrics() = default;
NoMetrics::~NoMetrics() = default;

}  // namespace ravelnet
