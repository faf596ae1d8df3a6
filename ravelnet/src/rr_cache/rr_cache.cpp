#include "ravelnet/rr_cache.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include "ravelnet/expiry_queue.hpp"
#include "ravelnet/sharded_map.hpp"

namespace ravelnet {

struct RouteRequestCache::Inner {
    Inner(Duration t, const Timings& timings, const TimeSource& clock)
        : timeout(t),
          sweeper(
              timings.route_request_cache_sweep_interval,
              detail::PeriodicThread::Schedule::sleep_after_each,
              [this, clock] { sweep(clock.now()); }, clock) {}

    std::size_t sweep(Instant now) {
        return map.remove_if(
            [&](const Subnet&, const RouteRequestInfo& info) { return now - info.sent > timeout; });
    }

    const Duration timeout;
    ShardedMap<Subnet, RouteRequestInfo> map;
    // Last: stops before the map goes.
    detail::PeriodicThread sweeper;
};

RouteRequestCache::RouteRequestCache(Duration timeout, const Timings& timings, TimeSource clock)
    : inner_(std::make_shared<Inner>(timeout, timings, clock)) {}

void RouteRequestCache::sent_route_request(const RouteRequest& request,
                                           std::vector<Neighbour> peers, Instant now,
                                           std::uint8_t retries) const {
    static const Subnet kWildcard = Subnet::create(boost::asio::ip::address_v6::any(), 0).value();
    inner_->map.insert_or_assign(
        request.prefix.value_or(kWildcard),
        RouteRequestInfo{request.forward_count, std::move(peers), now, retries});
}

std::optional<Instant> RouteRequestCache::sent(const Subnet& subnet) const {
    return inner_->map.read(subnet, [](const RouteRequestInfo& info) { return info.sent; });
}

std::optional<std::pair<Instant, std::uint8_t>> RouteRequestCache::retry_state(
    const Subnet& subnet) const {
    return inner_->map.read(subnet, [](const RouteRequestInfo& info) {
        return std::make_pair(info.sent, info.retries);
    });
}

std::optional<std::pair<std::uint8_t, std::vector<Neighbour>>> RouteRequestCache::info(
    const Subnet& subnet) const {
    return inner_->map.read(subnet, [](const RouteRequestInfo& info) {
        return std::make_pair(info.generation, info.peers);
    });
}

std::size_t RouteRequestCache::sweep(Instant now) const {
    return inner_->sweep(now);
}

std::size_t RouteRequestCache::size() const {
    return inner_->map.size();
}

}  // namespace ravelnet
