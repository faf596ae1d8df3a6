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

namespace {

// A route replaces the selected one only when it costs this much less, and a selected route
// whose metric moves by more than this is announced at once.
constexpr std::uint16_t kSignificantMetricChange = 10;

}  // namespace

Metric route_cost(const RouteEntry& route) {
    return route.metric + Metric(Peer(route.neighbour).link_cost());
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
    if (route_cost(*best) < route_cost(current) - Metric(kSignificantMetricChange)) {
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
        for (const auto& peer : *found) {
            if (std::find(out->begin(), out->end(), peer) == out->end()) {
                out->emplace_back(peer);
            }
        }
    }
    return out;
}

namespace {

// Address family, filters and static routes: whether the update is considered at all.
bool update_admitted(RouterState& s, const Update& update) {
    if (refuse_unroutable_update(s, update)) {
        return false;
    }
    for (const auto& filter : s.filters) {
        if (!filter->allow(update)) {
            log::debug("Update denied by filter");
            s.metrics->router_update_denied_by_filter();
            return false;
        }
    }
    return std::find(s.static_routes.begin(), s.static_routes.end(), update.subnet) ==
           s.static_routes.end();
}

bool update_feasible(const RouterState& s, const Update& update) {
    std::shared_lock lock(s.source_mutex);
    return s.source_table->is_update_feasible(update);
}

WriteGuard add_learned_subnet(RouterState& s, const Update& update) {
    // The secret is agreed with the first packet for the subnet, not for every announced one.
    return s.routing_table->add_subnet(
        update.subnet,
        std::make_shared<const SubnetSecret>(s.shared_key, update.router_id.public_key()));
}

// What one step of the list edit did: whether the list changed, and whether the sender is
// to be asked for a newer seqno.
struct RouteChange {
    bool changed = false;
    bool ask_sender = false;
};

Instant update_expiry(const RouterState& s, const Update& update, Instant now) {
    return update.metric.is_infinite() ? now + s.timings.retraction_expiry
                                       : now + s.timings.route_expiry(update.interval);
}

// A metric change on the sender's own route for the subnet: the new seqno and metric, a fresh
// expiry, and unselected when it stopped being feasible.
RouteChange change_route_metric(const RouterState& s, RouteGuard& entry, const Update& update,
                                bool feasible, RouteTimers& timers, Instant now) {
    if (entry->selected && !feasible && entry->source.router_id == update.router_id) {
        return {false, true};
    }
    if (entry->metric.is_infinite() && update.metric.is_infinite()) {
        return {};
    }
    entry->seqno = update.seqno;
    entry->metric = update.metric;
    entry->source.router_id = update.router_id;
    if (feasible) {
        entry.set_expires(update_expiry(s, update, now), timers);
        return {true, false};
    }
    if (entry->selected) {
        entry->selected = false;
        return {true, false};
    }
    return {};
}

// A first route through the sender: only for a feasible announcement from a live neighbour.
RouteChange install_route(const RouterState& s, RouteList& list, const Update& update,
                          const Peer& peer, bool feasible, RouteTimers& timers, Instant now) {
    if (!feasible) {
        log::debug("Received unfeasible update | retraction for unknown route - neighbour");
        return {false, list.empty() || !list[0].selected};
    }
    if (update.metric.is_infinite()) {
        log::debug("Received unfeasible update | retraction for unknown route - neighbour");
        return {};
    }
    // A route is only ever installed through a neighbour that is still alive.
    if (!peer.alive()) {
        return {};
    }
    RouteEntry fresh{SourceKey{update.subnet, update.router_id},
                     peer,
                     update.metric,
                     update.seqno,
                     false,
                     update_expiry(s, update, now)};
    list.insert(std::move(fresh), timers);
    count_route_added(peer);
    return {true, false};
}

// Whether an announcement from `peer` fits: a first route through it (`first`) in its limit,
// a new subnet (`known` false) in the table, and a new source in the source table. A full table
// refuses what would add to it and keeps every route it has: routes are never pushed out to
// make room, so a neighbour that floods the table cannot take the place of routes that others
// gave.
enum class Room { ok, table_full, peer_over_limit };

Room room_for_route(RouterState& s, const Update& update, const Peer& peer, bool first,
                    bool known) {
    // A full table refuses before the sender's limit is looked at: a neighbour that relays a
    // full table of its own (no more than this node's limit, with the same settings) is not
    // cut off for it.
    if (first && !known && s.routing_table->read().size() >= s.max_routes) {
        return Room::table_full;
    }
    if (first &&
        Neighbour(peer).route_count().load(std::memory_order_relaxed) >= s.max_routes_per_peer) {
        return Room::peer_over_limit;
    }
    std::shared_lock lock(s.source_mutex);
    const bool sources_full = s.source_table->size() >= s.max_sources() &&
                              !s.source_table->get(SourceKey{update.subnet, update.router_id});
    return sources_full ? Room::table_full : Room::ok;
}

void refuse_for_full_table(RouterState& s, const Update& update) {
    s.metrics->router_update_table_full();
    const std::int64_t now = Clock::now().time_since_epoch().count();
    const std::int64_t minute =
        std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count();
    auto last = s.table_full_logged.load(std::memory_order_relaxed);
    if ((last < 0 || now - last >= minute) &&
        s.table_full_logged.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        log::warn({{"route.subnet", update.subnet.to_string()}, {"max_routes", s.max_routes}},
                  "Routing table is full, refusing new subnets");
    }
}

// Closes the link of a neighbour that passed its route limit (once: updates already queued
// from it find it dead).
void cut_off_peer(RouterState& s, const Peer& peer) {
    if (!Neighbour(peer).mark_over_route_limit()) {
        return;
    }
    log::warn({{"peer", peer.identifier()}, {"max_routes_per_peer", s.max_routes_per_peer}},
              "Peer {} announced more than {} routes, closing its link", peer.identifier(),
              s.max_routes_per_peer);
    std::function<void(const Peer&)> handler;
    {
        std::lock_guard lock(s.route_limit_mutex);
        handler = s.route_limit_handler;
    }
    if (handler) {
        handler(peer);
    }
    peer.died();
}

// Whether an unfeasible announcement would beat the selected route (by more than the
// hysteresis) if it were feasible. Its source is then asked for a newer seqno, which makes it
// feasible (RFC 8966 section 3.8.2.2): without that the node keeps a long detour for as long
// as the detour lives, since feasibility only ever admits a newer seqno or a smaller metric.
bool better_than_selected(const Update& update, const Peer& peer,
                          const std::optional<RouteEntry>& selected) {
    if (!selected || update.metric.is_infinite() || selected->neighbour == peer) {
        return false;
    }
    const Metric offered = update.metric + Metric(peer.link_cost());
    return offered < route_cost(*selected) - Metric(kSignificantMetricChange);
}

// The update applied to the subnet's list, with the route that was selected before.
struct ListEdit {
    std::optional<RouteEntry> previous;
    RouteChange change;
};

ListEdit apply_update(const RouterState& s, WriteGuard& guard, const Update& update,
                      const Peer& peer, bool feasible) {
    ListEdit edit;
    const auto now = s.clock.now();
    edit.change.changed = guard.update_routes([&](RouteList& list, RouteTimers& timers) {
        edit.previous.reset();
        if (!list.empty() && list[0].selected) {
            edit.previous = list[0];
        }
        auto found = list.find_mut(peer);
        log::debug("Processing update packet");
        const RouteChange change =
            found ? change_route_metric(s, *found, update, feasible, timers, now)
                  : install_route(s, list, update, peer, feasible, timers, now);
        edit.change.ask_sender =
            change.ask_sender || (!feasible && better_than_selected(update, peer, edit.previous));
        return change.changed;
    });
    return edit;
}

// Selects the best route of the edited list; nothing when no route qualifies.
std::optional<RouteEntry> reselect(const RouterState& s, WriteGuard& guard) {
    auto list = guard.routes();
    const RouteEntry* best = list ? find_best_route(s, *list) : nullptr;
    if (!best) {
        return std::nullopt;
    }
    RouteEntry selected = *best;
    guard.set_selected(best->neighbour);
    return selected;
}

// Logs what became of the subnet's selected route; true when the neighbours are to hear of it
// at once: a route gained or lost, another source, or a significant metric change.
bool selection_needs_trigger(const Subnet& subnet, const std::optional<RouteEntry>& previous,
                             const std::optional<RouteEntry>& selected) {
    if (!previous && selected) {
        log::info(
            {{"route.subnet", subnet.to_string()}, {"next_hop", selected->neighbour.identifier()}},
            "Acquired route");
        return true;
    }
    if (previous && !selected) {
        log::info(
            {{"route.subnet", subnet.to_string()}, {"next_hop", previous->neighbour.identifier()}},
            "Lost route");
        return true;
    }
    if (!previous) {
        return false;
    }
    if (previous->neighbour != selected->neighbour) {
        log::debug({{"route.subnet", subnet.to_string()},
                    {"old_next_hop", previous->neighbour.identifier()},
                    {"new_next_hop", selected->neighbour.identifier()}},
                   "Selected route changed next-hop");
    }
    const int diff = std::abs(int(previous->metric.value()) - int(selected->metric.value()));
    return previous->source.router_id != selected->source.router_id ||
           diff > kSignificantMetricChange;
}

}  // namespace

}  // namespace detail

void Router::handle_incoming_update(const Update& update, const Peer& peer) {
    auto& s = *s_;
    s.metrics->router_processed_tlv(Metrics::ProcessedTlv::Update);
    if (!detail::update_admitted(s, update)) {
        return;
    }
    auto interested = detail::interested_peers(s, update);
    const bool feasible = detail::update_feasible(s, update);

    auto guard = s.routing_table->routes_mut(update.subnet);
    if (!guard) {
        // Only a feasible announcement adds a subnet this node has no routes for.
        if (!feasible || update.metric.is_infinite()) {
            if (!feasible) {
                send_seqno_request(SourceKey{update.subnet, update.router_id}, peer);
            }
            log::debug("Ignore unfeasible update | retraction for unknown subnet");
            s.metrics->router_update_not_interested();
            return;
        }
    }
    // What the announcement would add must fit in the sender's limit and in the tables. The
    // subnet's lock is given back first: the handler of a cut-off peer reaches into the peer
    // manager.
    if (feasible && !update.metric.is_infinite()) {
        const bool first = !(guard && guard->routes() && guard->routes()->find(peer));
        auto room = detail::room_for_route(s, update, peer, first, guard.has_value());
        if (room != detail::Room::ok) {
            guard.reset();
            if (room == detail::Room::peer_over_limit) {
                detail::cut_off_peer(s, peer);
            } else {
                detail::refuse_for_full_table(s, update);
            }
            return;
        }
    }
    if (!guard) {
        guard.emplace(detail::add_learned_subnet(s, update));
    }

    const detail::ListEdit edit = detail::apply_update(s, *guard, update, peer, feasible);
    if (edit.change.ask_sender) {
        send_seqno_request(SourceKey{update.subnet, update.router_id}, peer);
    }
    if (!edit.change.changed) {
        s.metrics->router_update_skipped_route_selection();
        return;
    }

    auto selected = detail::reselect(s, *guard);
    if (!selected && edit.previous) {
        send_seqno_request(edit.previous->source, std::nullopt);
        guard->unselect();
    }
    guard.reset();

    if (detail::selection_needs_trigger(update.subnet, edit.previous, selected)) {
        log::debug("Send triggered update in response to update");
        trigger_update(update.subnet, std::nullopt);
    }
    if (interested && !interested->empty()) {
        log::debug("Send update to peers who registered interest through a seqno request");
        trigger_update(update.subnet, std::move(*interested));
    }
}

}  // namespace ravelnet
