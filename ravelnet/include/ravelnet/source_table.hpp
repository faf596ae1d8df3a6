#pragma once
// Feasibility distances (RFC 8966 section 3.5.1): for every source this node advertised a
// route for, the best (seqno, metric) pair it announced. Updates and routes that are not
// feasible are refused or not selected, which keeps routing free of loops.
//
// The table is not synchronised: the router holds its lock around every call. Each entry has
// an expiry timer; the timers run on the table's own timer thread and touch only the key
// storage (under its own lock) and the sink.
//
// A neighbour can announce many sources, so an entry is kept small: the entries sit in a slab
// of fixed-size chunks, an open-addressing index holds their slot numbers, and a timer names
// its entry by slot and generation instead of carrying a copy of the key. The storage shrinks
// with the table: new entries take the lowest free slot, so the chunks at the end empty first
// and are given back, and the index is rebuilt smaller once it is mostly empty. Without this a
// flood of sources that later expire would keep its peak storage for good.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ravelnet/clock.hpp"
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
    // timings.source_key_expiry. The entry itself stays; the router decides. Lifetimes run
    // on clock.
    explicit SourceTable(ExpiredKeySink<SourceKey> expired_sink,
                         const Timings& timings = default_timings(), TimeSource clock = {});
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

    std::size_t size() const noexcept { return size_; }
    // Timers running (one per entry).
    std::size_t running_timers() const { return timers_.armed_count(); }
    // Entry slots and index positions held, for memory reports and tests.
    std::size_t slot_capacity() const;
    std::size_t index_capacity() const noexcept { return index_.size(); }

  private:
    static constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;
    static constexpr std::size_t kChunkBits = 10;
    static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;

    // Names an entry's slot as it was when the timer was armed. The generation changes when
    // the slot is freed, so a handle never names a later key of the same slot.
    struct Handle {
        std::uint32_t slot = kNoSlot;
        std::uint32_t generation = 0;
    };
    struct Entry {
        std::optional<SourceKey> key;  // empty while the slot is free
        FeasibilityDistance distance{};
        std::uint32_t generation = 0;
        detail::TimerId timer;
    };

    Entry& at(std::uint32_t slot) { return chunks_[slot >> kChunkBits][slot & (kChunkSize - 1)]; }
    const Entry& at(std::uint32_t slot) const {
        return chunks_[slot >> kChunkBits][slot & (kChunkSize - 1)];
    }
    // The index position holding key's slot, or the empty position where it would go.
    std::size_t position(const SourceKey& key) const;
    std::uint32_t find(const SourceKey& key) const;
    std::uint32_t allocate(const SourceKey& key);
    void free_slot(std::uint32_t slot);
    void index_erase(std::size_t pos);
    void grow_index();
    void rebuild_index(std::size_t positions);
    // Gives back the empty chunks at the end of the slab.
    void release_tail_chunks();
    void arm(std::uint32_t slot);
    // The key a timer names, or nothing when its entry has gone since.
    std::optional<SourceKey> key_of(Handle handle) const;

    Timings timings_;
    TimeSource clock_;
    // Guards the slab's shape and the slots' keys against the timer thread; the router's lock
    // covers everything else.
    mutable std::mutex slab_mutex_;
    std::vector<std::unique_ptr<Entry[]>> chunks_;
    // Live entries per chunk.
    std::vector<std::uint32_t> chunk_live_;
    // A min-heap of free slots below used_slots_.
    std::vector<std::uint32_t> free_;
    std::uint32_t used_slots_ = 0;
    // Each allocation's generation is new across the table, so a slot in a chunk given back
    // and made again never repeats a generation a timer may still hold.
    std::uint32_t next_generation_ = 0;
    // Open addressing with linear probing; kNoSlot marks an empty position.
    std::vector<std::uint32_t> index_;
    std::size_t size_ = 0;
    // Last: its thread reads the members above and stops before they go.
    detail::ExpiryQueue<Handle> timers_;
};

// The test of RFC 8966 section 3.5.1 against a distance fd; without one everything is
// feasible. Retractions are always feasible.
bool is_feasible(const std::optional<FeasibilityDistance>& fd, SeqNo seqno, Metric metric);

}  // namespace ravelnet
