#pragma once
// A token bucket per neighbour for the route requests a neighbour makes this node send: the
// ones it asks us to forward and the ones its data packets cause (unknown destinations and
// sources). Without it a neighbour with k other peers has us send k requests for each one it
// sends, for ever. The node's own requests (for its host's traffic) draw on no bucket.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "ravelnet/clock.hpp"

namespace ravelnet::detail {

class RequestBuckets {
  public:
    // Each neighbour may cause `burst` requests at once and `per_second` a second after that.
    // At most `max_buckets` neighbours are tracked; a bucket that has filled up again carries
    // nothing a fresh one would not, so only neighbours that asked within the last
    // burst / per_second seconds hold one.
    RequestBuckets(double per_second, double burst, std::size_t max_buckets)
        : per_second_(per_second), burst_(burst), max_buckets_(max_buckets) {}

    // Takes one token from the neighbour's bucket; false (and nothing taken) when it is empty.
    bool take(const void* neighbour, Instant now) {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(buckets_.begin(), buckets_.end(),
                               [&](const Bucket& b) { return b.neighbour == neighbour; });
        if (it == buckets_.end()) {
            if (buckets_.size() >= max_buckets_) {
                std::erase_if(buckets_, [&](Bucket& b) { return refill(b, now) >= burst_; });
                if (buckets_.size() >= max_buckets_) {
                    return false;
                }
            }
            buckets_.push_back(Bucket{neighbour, burst_, now});
            it = buckets_.end() - 1;
        }
        if (refill(*it, now) < 1.0) {
            return false;
        }
        it->tokens -= 1.0;
        return true;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return buckets_.size();
    }

  private:
    struct Bucket {
        const void* neighbour;
        double tokens;
        Instant last;
    };

    double refill(Bucket& b, Instant now) const {
        if (now > b.last) {
            double seconds = std::chrono::duration<double>(now - b.last).count();
            b.tokens = std::min(burst_, b.tokens + seconds * per_second_);
            b.last = now;
        }
        return b.tokens;
    }

    const double per_second_;
    const double burst_;
    const std::size_t max_buckets_;
    mutable std::mutex mutex_;
    std::vector<Bucket> buckets_;
};

}  // namespace ravelnet::detail
