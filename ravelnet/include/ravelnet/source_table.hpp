#pragma once
// Feasibility distances (RFC 8966 section 3.5.1): for every source this node advertised a
// route for, the best (seqno, metric) pair it announced. Updates and routes that are not
// feasible are refused or not selected, which keeps routing free of loops.
//
// The table is not synchronised: the router holds its lock around every call. Each entry has
// an expiry timer; the timers run on the table's own timer thread and touch only the sink.
#include <cstddef>
#include <optional>
#include <unordered_map>

#include "ravelnet/expiry_queue.hpp"
#include "ravelnet/metric.hpp"
#include "ravelnet/sequence_number.hpp"
#include "ravelnet/source_key.hpp"
#include "ravelnet/timings.hpp"

namespace ravelnet {

struct RouteEntry;

struct FeasibilityDistance {
    Metric metric;
    SeqNo seqno;
    friend bool operator==(const FeasibilityDistance&, const FeasibilityDistance&) = default;
};

class SourceTable {
  public:
    // expired_sink receives the key of every entry not set or refreshed for
    // timings.source_key_expiry. The entry itself stays; the router decides.
    explicit SourceTable(ExpiredKeySink<SourceKey> expired_sink,
                         const Timings& timings = default_timings());
    SourceTable(const SourceTable&) = delete;
    SourceTable& operator=(const SourceTable&) = delete;
    // Stops every timer; none of them sends afterwards.
    ~SourceTable();

    // Stores the distance and (re)starts the key's timer; an earlier timer of the key is
    // stopped, so a key inserted twice has one entry and one timer.
    void insert(const SourceKey& key, FeasibilityDistance distance);
    // Removes the entry and stops its timer; an absent key is ignored.
    void remove(const SourceKey& key);
    std::optional<FeasibilityDistance> get(const SourceKey& key) const;
    // Restarts the timer of a present key with a fresh lifetime; an absent key stays absent.
    void reset_timer(const SourceKey& key);

    // The feasibility test for an announcement (seqno, metric) of key.
    bool is_feasible(const SourceKey& key, SeqNo seqno, Metric metric) const;
    // For an Update TLV (fields subnet, router_id, seqno, metric).
    template <class Update>
    bool is_update_feasible(const Update& update) const {
        return is_feasible(SourceKey{update.subnet, update.router_id}, update.seqno, update.metric);
    }
    // For a route: keyed by its source, with its metric and seqno.
    bool route_feasible(const RouteEntry& route) const;

    std::size_t size() const noexcept { return entries_.size(); }
    // Timers running (one per entry).
    std::size_t running_timers() const { return timers_.armed_count(); }

  private:
    struct Entry {
        FeasibilityDistance distance;
        detail::TimerId timer;
    };

    Timings timings_;
    std::unordered_map<SourceKey, Entry> entries_;
    detail::ExpiryQueue<SourceKey> timers_;
};

// The test of RFC 8966 section 3.5.1 against a distance fd; without one everything is
// feasible. Retractions are always feasible.
bool is_feasible(const std::optional<FeasibilityDistance>& fd, SeqNo seqno, Metric metric);

}  // namespace ravelnet
