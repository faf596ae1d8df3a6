#pragma once
// Seqno requests this node forwarded (RFC 8966 section 3.8.1.2): who asked for each and whom
// it went to, so that a later update reaches the askers and a repeated request is not
// forwarded again. Shared by reference between the router's tasks; a sweep drops entries a
// minute after they were created.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ravelnet/clock.hpp"
#include "ravelnet/neighbour.hpp"
#include "ravelnet/router_id.hpp"
#include "ravelnet/sequence_number.hpp"
#include "ravelnet/subnet.hpp"
#include "ravelnet/timings.hpp"

namespace ravelnet {

struct SeqnoRequestCacheKey {
    RouterId router_id;
    Subnet subnet;
    SeqNo seqno;

    friend bool operator==(const SeqnoRequestCacheKey&, const SeqnoRequestCacheKey&) = default;
    std::size_t hash() const noexcept {
        return (router_id.hash() * 31 ^ subnet.hash()) * 31 ^ seqno.value();
    }
};

struct SeqnoForwardInfo {
    // Neighbours that sent us this request.
    std::vector<Neighbour> sources;
    // Neighbours we forwarded it to.
    std::vector<Neighbour> targets;
    Instant first_sent;
    Instant last_sent;
};

// What one sweep did.
struct SeqnoCacheSweep {
    std::size_t cleaned_entries = 0;
    std::size_t removed_capacity = 0;
};

// A cheap handle: copies share one cache. The sweep runs every
// timings.seqno_cache_sweep_interval (the first at once) until the last copy is dropped.
class SeqnoCache {
  public:
    // The sweep reads and waits on clock.
    explicit SeqnoCache(const Timings& timings = default_timings(), TimeSource clock = {});

    // Records that the request went to target (asked for by source, if given).
    void forward(const SeqnoRequestCacheKey& key, const Neighbour& target,
                 const std::optional<Neighbour>& source, Instant now = Clock::now()) const;
    // Remembers source as an asker of a request already on its way, so that the answer
    // reaches it too; false (and nothing stored) when there is no such request.
    bool add_source(const SeqnoRequestCacheKey& key, const Neighbour& source) const;
    // The peers that asked for this request.
    std::optional<std::vector<Neighbour>> get(const SeqnoRequestCacheKey& key) const;
    // When it was last forwarded, and to whom.
    std::optional<std::pair<Instant, std::vector<Neighbour>>> info(
        const SeqnoRequestCacheKey& key) const;

    // One sweep: drops every entry created more than timings.seqno_cache_entry_lifetime
    // before now (exactly that long ago is kept).
    SeqnoCacheSweep sweep(Instant now = Clock::now()) const;
    std::size_t size() const;

  private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

}  // namespace ravelnet

template <>
struct std::hash<ravelnet::SeqnoRequestCacheKey> {
    std::size_t operator()(const ravelnet::SeqnoRequestCacheKey& k) const noexcept {
        return k.hash();
    }
};
