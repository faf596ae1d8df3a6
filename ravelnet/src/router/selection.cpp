// Updates: filtering, feasibility, route selection (RFC 8966 section 3.6) and the
// feasibility distances of what this node sends.
#include <algorithm>
#include <cstdlib>

#include "ravelnet/log.hpp"
#include "selection.hpp"
#include "state.hpp"
#include "tasks.hpp"

namespace ravelnet {

namespace detail {

Metric route_cost(const RouteEntry& route) {
    return route.metric + Metric(route.neighbour.link_cost());
}

const RouteEntry* find_best_route(const RouterState& s, const RouteList& list) {
    std::shared_lock lock(s.source_mutex);
    const RouteEntry* best = nullptr;
    for (const auto& entry : list) {
        if (entry.metric.is_infinite() || !s.source_table->route_feasible(entry)) {
            continue;
        }
        if (!best || route_cost(entry) < route_cost(*best)) {
            best = &entry;
        }
    }
    if (!best) {
        return nullptr;
    }
    if (list.empty() || !list[0].selected) {
        return best;
    }
    const RouteEntry& current = list[0];
    if (best->source == current.source && best->neighbour == current.neighbour) {
        return best;
    }
    if (route_cost(*best) < route_cost(current) - Metric(10)) {
        return best;
    }
    if (best->metric == Metric(0)) {
        return best;
    }
    log::debug(
        "maintaining currently selected route since new route is not significantly "
        "better");
    return &current;
}

void update_source_table(RouterState& s, const Update& update) {
    SourceKey key{update.subnet, update.router_id};
    std::unique_lock lock(s.source_mutex);
    auto fd = s.source_table->get(key);
    if (!fd) {
        s.source_table->insert(key, {update.metric, update.seqno});
        return;
    }
    if (update.seqno != fd->seqno && update.seqno.is_newer_than(fd->seqno)) {
        s.source_table->insert(key, {update.metric, update.seqno});
        return;
    }
    if (update.seqno == fd->seqno && update.metric < fd->metric) {
        s.source_table->insert(key, {update.metric, update.seqno});
        return;
    }
    if (!update.metric.is_infinite()) {
        s.source_table->reset_timer(key);
    }
}

// The peers that asked for this update's seqno of its source, or for one a little older: an
// update satisfies every request for a seqno it is not older than (RFC 8966 section 3.8.1.2),
// and a source that was asked twice in a row may have skipped the first seqno asked for.
std::optional<std::vector<Peer>> interested_peers(const RouterState& s, const Update& update) {
    constexpr std::uint16_t kOlderSeqnos = 3;
    std::optional<std::vector<Peer>> out;
    for (std::uint16_t back = 0; back <= kOlderSeqnos; ++back) {
        auto seqno = SeqNo(static_cast<std::uint16_t>(update.seqno.value() - back));
        auto found = s.seqno_cache->get({update.router_id, update.subnet, seqno});
        if (!found) {
            continue;
        }
        if (!out) {
            out.emplace();
        }
        for (auto& peer : *found) {
            if (std::find(out->begin(), out->end(), peer) == out->end()) {
                out->push_back(std::move(peer));
            }
        }
    }
    return out;
}

}  // namespace detail

using detail::find_best_route;
using detail::interested_peers;
using detail::route_cost;

void Router::handle_incoming_update(const Update& update, const Peer& peer) {
    auto& s = *s_;
    s.metrics->router_processed_tlv(Metrics::ProcessedTlv::Update);
    if (detail::refuse_update_family(s, update)) {
        return;
    }
    for (const auto& filter : s.filters) {
        if (!filter->allow(update)) {
            log::debug("Update denied by filter");
            s.metrics->router_update_denied_by_filter();
            return;
        }
    }
    if (std::find(s.static_routes.begin(), s.static_routes.end(), update.subnet) !=
        s.static_routes.end()) {
        return;
    }
    auto interested = interested_peers(s, update);
    bool feasible;
    {
        std::shared_lock lock(s.source_mutex);
        feasible = s.source_table->is_update_feasible(update);
    }

    auto guard = s.routing_table->routes_mut(update.subnet);
    if (!guard) {
        if (!feasible || update.metric.is_infinite()) {
            if (!feasible) {
                send_seqno_request(SourceKey{update.subnet, update.router_id}, peer);
            }
            log::debug("Ignore unfeasible update | retraction for unknown subnet");
            s.metrics->router_update_not_interested();
            return;
        }
        // The secret is agreed with the first packet for the subnet, not for every announced
        // one.
        guard.emplace(s.routing_table->add_subnet(
            update.subnet,
            std::make_shared<const SubnetSecret>(s.shared_key, update.router_id.public_key())));
    }

    std::optional<RouteEntry> previous;
    bool seqno_request_to_sender = false;
    auto now = Clock::now();
    bool changed = guard->update_routes([&](RouteList& list, RouteTimers& timers) {
        previous.reset();
        seqno_request_to_sender = false;
        if (!list.empty() && list[0].selected) {
            previous = list[0];
        }
        auto found = list.find_mut(peer);
        log::debug("Processing update packet");
        if (found) {
            RouteGuard& entry = *found;
            if (entry->selected && !feasible && entry->source.router_id == update.router_id) {
                seqno_request_to_sender = true;
                return false;
            }
            if (entry->metric.is_infinite() && update.metric.is_infinite()) {
                return false;
            }
            entry->seqno = update.seqno;
            entry->metric = update.metric;
            entry->source.router_id = update.router_id;
            if (feasible) {
                auto expires = update.metric.is_infinite()
                                   ? now + s.timings.retraction_expiry
                                   : now + s.timings.route_expiry(update.interval);
                entry.set_expires(expires, timers);
                return true;
            }
            if (entry->selected) {
                entry->selected = false;
                return true;
            }
            return false;
        }
        if (!feasible) {
            if (list.empty() || !list[0].selected) {
                seqno_request_to_sender = true;
            }
            log::debug("Received unfeasible update | retraction for unknown route - neighbour");
            return false;
        }
        if (update.metric.is_infinite()) {
            log::debug("Received unfeasible update | retraction for unknown route - neighbour");
            return false;
        }
        // A route is only ever installed through a neighbour that is still alive.
        if (!peer.alive()) {
            return false;
        }
        RouteEntry fresh{
            SourceKey{update.subnet, update.router_id},   peer, update.metric, update.seqno, false,
            now + s.timings.route_expiry(update.interval)};
        list.insert(std::move(fresh), timers);
        return true;
    });
    if (seqno_request_to_sender) {
        send_seqno_request(SourceKey{update.subnet, update.router_id}, peer);
    }
    if (!changed) {
        s.metrics->router_update_skipped_route_selection();
        return;
    }

    std::optional<RouteEntry> selected;
    {
        auto list = guard->routes();
        if (const RouteEntry* best = list ? find_best_route(s, *list) : nullptr) {
            selected = *best;
            guard->set_selected(best->neighbour);
        } else if (previous) {
            send_seqno_request(previous->source, std::nullopt);
            guard->unselect();
        }
    }
    guard.reset();

    bool trigger = false;
    if (!previous && selected) {
        log::info({{"route.subnet", update.subnet.to_string()},
                   {"next_hop", selected->neighbour.identifier()}},
                  "Acquired route");
        trigger = true;
    } else if (previous && !selected) {
        log::info({{"route.subnet", update.subnet.to_string()},
                   {"next_hop", previous->neighbour.identifier()}},
                  "Lost route");
        trigger = true;
    } else if (previous && selected) {
        if (previous->neighbour != selected->neighbour) {
            log::debug({{"route.subnet", update.subnet.to_string()},
                        {"old_next_hop", previous->neighbour.identifier()},
                        {"new_next_hop", selected->neighbour.identifier()}},
                       "Selected route changed next-hop");
        }
        int diff = std::abs(int(previous->metric.value()) - int(selected->metric.value()));
        trigger = previous->source.router_id != selected->source.router_id || diff > 10;
    }
    if (trigger) {
        log::debug("Send triggered update in response to update");
        trigger_update(update.subnet, std::nullopt);
    }
    if (interested && !interested->empty()) {
        log::debug("Send update to peers who registered interest through a seqno request");
        trigger_update(update.subnet, std::move(*interested));
    }
}

}  // namespace ravelnet
