#include "ravelnet/source_table.hpp"

#include <algorithm>
#include <bit>
#include <functional>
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

namespace {

// Spreads the key's hash over the high bits, which pick the index position.
std::size_t spread(const SourceKey& key, unsigned bits) {
    const std::uint64_t h = std::hash<SourceKey>{}(key)*0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> (64 - bits));
}

unsigned log2_of(std::size_t power_of_two) {
    return static_cast<unsigned>(std::countr_zero(power_of_two));
}

}  // namespace

SourceTable::SourceTable(ExpiredKeySink<SourceKey> expired_sink, const Timings& timings,
                         TimeSource clock)
    : timings_(timings),
      clock_(std::move(clock)),
      timers_(
          [this, sink = std::move(expired_sink)](Handle& handle, const TimerScope& scope) {
              auto key = key_of(handle);
              if (!key) {
                  return;
              }
              if (!sink(std::move(*key), scope)) {
                  log::error("Failed to notify router of expired source key {}", "channel closed");
              }
          },
          clock_) {}

SourceTable::~SourceTable() {
    timers_.shutdown();
}

std::size_t SourceTable::position(const SourceKey& key) const {
    const std::size_t mask = index_.size() - 1;
    std::size_t pos = spread(key, log2_of(index_.size()));
    while (index_[pos] != kNoSlot && *at(index_[pos]).key != key) {
        pos = (pos + 1) & mask;
    }
    return pos;
}

std::uint32_t SourceTable::find(const SourceKey& key) const {
    if (index_.empty()) {
        return kNoSlot;
    }
    return index_[position(key)];
}

std::uint32_t SourceTable::allocate(const SourceKey& key) {
    std::lock_guard lock(slab_mutex_);
    std::uint32_t slot;
    if (!free_.empty()) {
        std::pop_heap(free_.begin(), free_.end(), std::greater<>{});
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = used_slots_++;
        if ((slot >> kChunkBits) >= chunks_.size()) {
            chunks_.push_back(std::make_unique<Entry[]>(kChunkSize));
            chunk_live_.push_back(0);
        }
    }
    Entry& e = at(slot);
    e.key = key;
    e.generation = next_generation_++;
    ++chunk_live_[slot >> kChunkBits];
    return slot;
}

void SourceTable::free_slot(std::uint32_t slot) {
    std::lock_guard lock(slab_mutex_);
    Entry& e = at(slot);
    e.key.reset();
    e.timer = {};
    free_.push_back(slot);
    std::push_heap(free_.begin(), free_.end(), std::greater<>{});
    if (--chunk_live_[slot >> kChunkBits] == 0 && (slot >> kChunkBits) + 1 == chunks_.size()) {
        release_tail_chunks();
    }
}

// Called with slab_mutex_ held. A chunk is made only when no slot below is free, and given
// back here at most once per chunk made, so the walk over the free slots is paid for by the
// removals since then.
void SourceTable::release_tail_chunks() {
    std::size_t keep = chunks_.size();
    while (keep > 0 && chunk_live_[keep - 1] == 0) {
        --keep;
    }
    chunks_.resize(keep);
    chunk_live_.resize(keep);
    // The last live slot bounds used_slots_; every slot above it is free.
    used_slots_ = static_cast<std::uint32_t>(keep << kChunkBits);
    while (used_slots_ > 0 && !at(used_slots_ - 1).key) {
        --used_slots_;
    }
    std::erase_if(free_, [&](std::uint32_t s) { return s >= used_slots_; });
    std::make_heap(free_.begin(), free_.end(), std::greater<>{});
    if (free_.capacity() > 2 * free_.size() + kChunkSize) {
        free_.shrink_to_fit();
    }
    if (chunks_.capacity() > 2 * chunks_.size() + 16) {
        chunks_.shrink_to_fit();
        chunk_live_.shrink_to_fit();
    }
}

std::size_t SourceTable::slot_capacity() const {
    std::lock_guard lock(slab_mutex_);
    return chunks_.size() * kChunkSize;
}

// Backward-shift deletion: later members of the probe run move up, so no run is broken.
void SourceTable::index_erase(std::size_t pos) {
    const std::size_t mask = index_.size() - 1;
    const unsigned bits = log2_of(index_.size());
    std::size_t hole = pos;
    std::size_t next = (hole + 1) & mask;
    while (index_[next] != kNoSlot) {
        const std::size_t home = spread(*at(index_[next]).key, bits);
        // Movable into the hole unless its home lies cyclically in (hole, next].
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            index_[hole] = index_[next];
            hole = next;
        }
        next = (next + 1) & mask;
    }
    index_[hole] = kNoSlot;
}

void SourceTable::grow_index() {
    rebuild_index(index_.empty() ? 16 : index_.size() * 2);
}

void SourceTable::rebuild_index(std::size_t positions) {
    std::vector<std::uint32_t> old = std::move(index_);
    index_.assign(positions, kNoSlot);
    for (std::uint32_t slot : old) {
        if (slot != kNoSlot) {
            index_[position(*at(slot).key)] = slot;
        }
    }
}

void SourceTable::arm(std::uint32_t slot) {
    Entry& e = at(slot);
    const detail::TimerId previous = e.timer;
    e.timer = timers_.arm(clock_.now() + timings_.source_key_expiry, Handle{slot, e.generation});
    timers_.disarm(previous);
}

std::optional<SourceKey> SourceTable::key_of(Handle handle) const {
    std::lock_guard lock(slab_mutex_);
    if (handle.slot >= used_slots_) {
        return std::nullopt;
    }
    const Entry& e = at(handle.slot);
    if (e.generation != handle.generation || !e.key) {
        return std::nullopt;
    }
    return e.key;
}

void SourceTable::insert(const SourceKey& key, FeasibilityDistance distance) {
    // Kept at most three quarters full, so probe runs stay short.
    if ((size_ + 1) * 4 > index_.size() * 3) {
        grow_index();
    }
    const std::size_t pos = position(key);
    if (index_[pos] == kNoSlot) {
        index_[pos] = allocate(key);
        ++size_;
    }
    const std::uint32_t slot = index_[pos];
    at(slot).distance = distance;
    arm(slot);
}

void SourceTable::remove(const SourceKey& key) {
    if (index_.empty()) {
        return;
    }
    const std::size_t pos = position(key);
    const std::uint32_t slot = index_[pos];
    if (slot == kNoSlot) {
        return;
    }
    // Stopped before the slot is freed: a handler already running then sees it disarmed.
    timers_.disarm(at(slot).timer);
    index_erase(pos);
    free_slot(slot);
    --size_;
    // Rebuilt at a quarter full once it falls to a sixteenth, so growing and shrinking stay
    // apart and each rebuild is paid for by the removals before it.
    if (index_.size() > 16 && size_ * 16 < index_.size()) {
        rebuild_index(std::max<std::size_t>(16, std::bit_ceil(size_ * 4)));
    }
}

std::optional<FeasibilityDistance> SourceTable::get(const SourceKey& key) const {
    const std::uint32_t slot = find(key);
    if (slot == kNoSlot) {
        return std::nullopt;
    }
    return at(slot).distance;
}

void SourceTable::reset_timer(const SourceKey& key) {
    const std::uint32_t slot = find(key);
    if (slot == kNoSlot) {
        return;
    }
    arm(slot);
}

bool SourceTable::is_feasible(const SourceKey& key, SeqNo seqno, Metric metric) const {
    return ravelnet::is_feasible(get(key), seqno, metric);
}

bool SourceTable::route_feasible(const RouteEntry& route) const {
    return is_feasible(route.source, route.seqno, route.metric);
}

}  // namespace ravelnet
