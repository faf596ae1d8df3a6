#include "ravelnet/seqno_cache.hpp"

#include <algorithm>

#include "ravelnet/expiry_queue.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/sharded_map.hpp"

namespace ravelnet {

struct SeqnoCache::Inner {
    Inner(const Timings& t, const TimeSource& clock)
        : timings(t),
          map(1024),
          sweeper(
              t.seqno_cache_sweep_interval,
              detail::PeriodicThread::Schedule::fixed_rate_first_at_once,
              [this, clock] { sweep(clock.now()); }, clock) {}

    SeqnoCacheSweep sweep(Instant now) {
        log::debug("Cleaning up expired seqno requests from seqno cache");
        const std::size_t before = map.size();
        const std::size_t capacity_before = map.capacity();
        const Duration lifetime = timings.seqno_cache_entry_lifetime;
        map.remove_if([&](const SeqnoRequestCacheKey&, const SeqnoForwardInfo& info) {
            return now - info.first_sent > lifetime;
        });
        map.shrink_to_fit();
        const std::size_t after = map.size();
        const std::size_t capacity_after = map.capacity();
        SeqnoCacheSweep done{before - std::min(before, after),
                             capacity_before - std::min(capacity_before, capacity_after)};
        log::debug({{"cleaned_entries", done.cleaned_entries},
                    {"removed_capacity", done.removed_capacity}},
                   "Cleaned up stale seqno request cache entries");
        return done;
    }

    const Timings timings;
    ShardedMap<SeqnoRequestCacheKey, SeqnoForwardInfo> map;
    // Last: stops before the map goes.
    detail::PeriodicThread sweeper;
};

SeqnoCache::SeqnoCache(const Timings& timings, TimeSource clock)
    : inner_(std::make_shared<Inner>(timings, clock)) {}

void SeqnoCache::forward(const SeqnoRequestCacheKey& key, const Neighbour& target,
                         const std::optional<Neighbour>& source, Instant now) const {
    inner_->map.upsert_with(
        key,
        [&] {
            return SeqnoForwardInfo{{}, {}, now, now};
        },
        [&](SeqnoForwardInfo& info) {
            info.last_sent = now;
            if (std::find(info.targets.begin(), info.targets.end(), target) != info.targets.end()) {
                log::debug("Already sent seqno request to target {}", target.identifier());
            } else {
                info.targets.push_back(target);
            }
            if (source) {
                if (std::find(info.sources.begin(), info.sources.end(), *source) !=
                    info.sources.end()) {
                    log::debug("Peer {} is requesting the same seqno again", source->identifier());
                } else {
                    info.sources.push_back(*source);
                }
            }
        });
}

bool SeqnoCache::add_source(const SeqnoRequestCacheKey& key, const Neighbour& source) const {
    return inner_->map.modify(key, [&](SeqnoForwardInfo& info) {
        if (std::find(info.sources.begin(), info.sources.end(), source) == info.sources.end()) {
            info.sources.push_back(source);
        }
    });
}

std::optional<std::vector<Neighbour>> SeqnoCache::get(const SeqnoRequestCacheKey& key) const {
    return inner_->map.read(key, [](const SeqnoForwardInfo& info) { return info.sources; });
}

std::optional<std::pair<Instant, std::vector<Neighbour>>> SeqnoCache::info(
    const SeqnoRequestCacheKey& key) const {
    return inner_->map.read(key, [](const SeqnoForwardInfo& info) {
        return std::make_pair(info.last_sent, info.targets);
    });
}

SeqnoCacheSweep SeqnoCache::sweep(Instant now) const {
    return inner_->sweep(now);
}

std::size_t SeqnoCache::size() const {
    return inner_->map.size();
}

}  // namespace ravelnet
