// Sending updates: triggered updates of one subnet and the node's own static routes.
#include "ravelnet/log.hpp"
#include "selection.hpp"
#include "state.hpp"

namespace ravelnet {

namespace {

std::uint16_t centiseconds(Duration d, const Timings& t) {
    return static_cast<std::uint16_t>(d / t.wire_centisecond);
}

}  // namespace

namespace detail {

Duration advertised_update_interval(const RouteEntry& route, const Timings& t, Instant now) {
    if (route.metric.is_infinite() && now > route.expires) {
        return std::chrono::milliseconds(6);  // 0 once encoded in centiseconds
    }
    return t.update_interval;
}

// The update advertising a selected route, with this node's cost to it.
Update selected_route_update(const RouterState& s, const Subnet& subnet, const RouteEntry& r) {
    auto interval = advertised_update_interval(r, s.timings, s.clock.now());
    return Update{subnet, centiseconds(interval, s.timings), r.seqno, route_cost(r),
                  r.source.router_id};
}

}  // namespace detail

void Router::trigger_update(const Subnet& subnet, std::optional<std::vector<Peer>> targets) {
    auto& s = *s_;
    s.metrics->router_triggered_update();
    auto selected = s.routing_table->selected_route(subnet.address().to_v6());
    Update update;
    std::optional<Peer> next_hop;
    if (selected) {
        update = detail::selected_route_update(s, subnet, *selected);
        next_hop.emplace(selected->neighbour);
    } else {
        log::debug("Retracting route {}", subnet.to_string());
        update = Update{subnet, centiseconds(s.timings.update_interval, s.timings), own_seqno(),
                        Metric::infinite(), s.router_id};
    }
    detail::update_source_table(s, update);
    auto send = [&](const Peer& peer) {
        if (next_hop && *next_hop == peer) {
            return;  // split horizon
        }
        log::debug("Propagating route update");
        if (peer.alive()) {
            (void)peer.send_control_packet(Tlv{update});
        } else {
            s.metrics->router_update_dead_peer();
        }
    };
    if (targets) {
        for (const auto& peer : *targets) {
            send(peer);
        }
    } else {
        std::shared_lock lock(s.peers_mutex);
        for (const auto& peer : s.peers) {
            send(peer);
        }
    }
}

void Router::propagate_static_route_to_peer(const Peer& peer) {
    auto& s = *s_;
    for (const auto& subnet : s.static_routes) {
        Update update{subnet, centiseconds(s.timings.update_interval, s.timings), own_seqno(),
                      Metric(0), s.router_id};
        detail::update_source_table(s, update);
        if (peer.alive()) {
            (void)peer.send_control_packet(Tlv{std::move(update)});
        } else {
            s.metrics->router_update_dead_peer();
        }
    }
}

void Router::propagate_static_routes_to_peers() {
    // A copy of the list: the source table lock is taken per update, and the peer list lock
    // comes before it.
    std::shared_lock lock(s_->peers_mutex);
    for (const auto& peer : s_->peers) {
        propagate_static_route_to_peer(peer);
    }
}

}  // namespace ravelnet
