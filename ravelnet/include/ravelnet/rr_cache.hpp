#pragma once
// Route requests this node sent, per subnet: which neighbours got the last one. Shared by
// reference between the router's tasks; a sweep drops entries older than the time-out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ravelnet/babel/tlv.hpp"
#include "ravelnet/clock.hpp"
#include "ravelnet/neighbour.hpp"
#include "ravelnet/subnet.hpp"
#include "ravelnet/timings.hpp"

namespace ravelnet {

struct RouteRequestInfo {
    // The request's generation (its forward count).
    std::uint8_t generation = 0;
    // The neighbours it was sent to.
    std::vector<Neighbour> peers;
    Instant sent;
    // How many times in a row it was sent again to everyone, unanswered (retries back off).
    std::uint8_t retries = 0;
};

// A cheap handle: copies share one cache. The sweep runs every
// timings.route_request_cache_sweep_interval (sleeping after each run) until the last copy
// is dropped.
class RouteRequestCache {
  public:
    // Entries live timeout (the router uses timings.route_request_cache_timeout).
    // The sweep reads and waits on clock.
    explicit RouteRequestCache(Duration timeout, const Timings& timings = default_timings(),
                               TimeSource clock = {});

    // Stores the request under its subnet (::/0 for a wildcard request), replacing an
    // earlier one.
    void sent_route_request(const RouteRequest& request, std::vector<Neighbour> peers,
                            Instant now = Clock::now(), std::uint8_t retries = 0) const;
    // The generation of the last request for subnet and the peers it went to.
    std::optional<std::pair<std::uint8_t, std::vector<Neighbour>>> info(const Subnet& subnet) const;
    // When the last request for subnet was stored.
    std::optional<Instant> sent(const Subnet& subnet) const;
    // When the last request for subnet was stored and its count of retries.
    std::optional<std::pair<Instant, std::uint8_t>> retry_state(const Subnet& subnet) const;

    // One sweep: drops every entry sent more than the time-out before now. Gives how many.
    std::size_t sweep(Instant now = Clock::now()) const;
    std::size_t size() const;

  private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

}  // namespace ravelnet
