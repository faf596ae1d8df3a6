#include "ravelnet/source_table.hpp"

#include <utility>

#include "ravelnet/log.hpp"

#include "ravelnet/routing_table/route_list.hpp"

namespace ravelnet {

bool is_feasible(const std::optional<FeasibilityDistance>& fd, SeqNo seqno, Metric metric) {
    if (!fd) {
        return true;
    }
    if (metric.is_infinite()) {
        return true;
    }
    if (seqno == fd->seqno) {
        return metric < fd->metric;
    }
    // Newer when (fd - s) mod 2^16 > 32768; at exactly 32768 neither is newer.
    return seqno.is_newer_than(fd->seqno);
}

SourceTable::SourceTable(ExpiredKeySink<SourceKey> expired_sink, const Timings& timings)
    : timings_(timings),
      timers_([sink = std::move(expired_sink)](SourceKey& key, const TimerScope& scope) {
          if (!sink(key, scope)) {
              log::error("Failed to notify router of expired source key {}", "channel closed");
          }
      }) {}

SourceTable::~SourceTable() {
    timers_.shutdown();
}

void SourceTable::insert(const SourceKey& key, FeasibilityDistance distance) {
    auto timer = timers_.arm(Clock::now() + timings_.source_key_expiry, key);
    auto [it, inserted] = entries_.try_emplace(key, Entry{distance, timer});
    if (!inserted) {
        timers_.disarm(it->second.timer);
        it->second = Entry{distance, timer};
    }
}

void SourceTable::remove(const SourceKey& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        return;
    }
    timers_.disarm(it->second.timer);
    entries_.erase(it);
}

std::optional<FeasibilityDistance> SourceTable::get(const SourceKey& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second.distance;
}

void SourceTable::reset_timer(const SourceKey& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        return;
    }
    auto timer = timers_.arm(Clock::now() + timings_.source_key_expiry, key);
    timers_.disarm(it->second.timer);
    it->second.timer = timer;
}

bool SourceTable::is_feasible(const SourceKey& key, SeqNo seqno, Metric metric) const {
    return ravelnet::is_feasible(get(key), seqno, metric);
}

bool SourceTable::route_feasible(const RouteEntry& route) const {
    return is_feasible(route.source, route.seqno, route.metric);
}

}  // namespace ravelnet
