// Dead peers: cleaning up the peer list and every route through them, and route and
// source-key expiry.
#include <malloc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/log.hpp"
#include "ravelnet/task.hpp"
#include "selection.hpp"
#include "state.hpp"
#include "tasks.hpp"

namespace ravelnet {

using detail::find_best_route;

namespace detail {

// Route selection for one subnet that lost its selected route through a dead neighbour, and
// the triggered update that tells the others. The lost route's source is asked for a newer
// seqno while the budget lasts: one neighbour that held a hundred thousand routes must not
// make a hundred thousand requests to every other.
void reselect_after_dead_peer(Router& router, const Subnet& subnet, CleanupBudget& budget) {
    auto& s = router.state();
    s.metrics->router_route_selection_ran();
    log::debug("Running route selection for {}", subnet.to_string());
    auto guard = s.routing_table->routes_mut(subnet);
    if (!guard) {
        return;
    }
    if (auto list = guard->routes()) {
        const RouteEntry* best = find_best_route(s, *list);
        const RouteEntry* installed = list->empty() ? nullptr : &(*list)[0];
        if (best) {
            if (installed && installed->selected && best->neighbour == installed->neighbour) {
                log::debug(
                    "New selected route for {} is the same as the route alreayd "
                    "installed",
                    subnet.to_string());
            } else if (installed && installed->selected && best->metric.is_infinite() &&
                       installed->metric.is_infinite()) {
                log::debug(
                    "New selected route for {} is retracted, like the previously "
                    "selected route",
                    subnet.to_string());
            } else {
                guard->set_selected(best->neighbour);
            }
        } else if (installed && installed->selected) {
            auto source = installed->source;
            // Logged as when an update takes the route away.
            log::info({{"route.subnet", subnet.to_string()},
                       {"next_hop", installed->neighbour.identifier()}},
                      "Lost route");
            guard->unselect();
            guard.reset();
            if (budget.seqno_requests > 0) {
                --budget.seqno_requests;
                router.send_seqno_request(source, std::nullopt);
            }
        }
    }
    guard.reset();
    router.trigger_update(subnet, std::nullopt);
}

void note_released(Router& router, std::size_t count) {
    auto& s = router.state();
    if (s.released_since_trim.fetch_add(count, std::memory_order_relaxed) + count < kTrimAfter ||
        s.trim_pending.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    auto trim = [](Router r) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        auto& st = r.state();
        st.released_since_trim.store(0, std::memory_order_relaxed);
        st.trim_pending.store(false, std::memory_order_release);
        st.routing_table->drop_cached_snapshots();
        ::malloc_trim(0);
    };
    spawn_item(s.executor, "router.release_memory", trim(router));
}

// Retracts the selected routes through the dead peers in these subnets and drops their other
// routes; gives the subnets whose selected route was retracted.
std::vector<Subnet> retract_routes_via(Router& router, const std::vector<Peer>& dead,
                                       std::span<const Subnet> subnets) {
    auto& s = router.state();
    std::vector<Subnet> retracted_subnets;
    std::size_t removed = 0;
    const auto now = s.clock.now();
    for (const auto& subnet : subnets) {
        auto routes = s.routing_table->routes_mut(subnet);
        if (!routes) {
            continue;
        }
        bool retracted = false;
        routes->update_routes([&](RouteList& list, RouteTimers& timers) {
            retracted = false;
            bool changed = false;
            for (const auto& peer : dead) {
                auto entry = list.find_mut(peer);
                if (!entry) {
                    continue;
                }
                if ((*entry)->selected) {
                    (*entry)->metric = Metric::infinite();
                    entry->set_expires(now + s.timings.retraction_expiry, timers);
                    retracted = true;
                    changed = true;
                } else if (!(*entry)->metric.is_infinite()) {
                    list.remove(peer, timers);
                    count_route_removed(peer);
                    ++removed;
                    changed = true;
                }
                // An unselected retraction is already on its way out: a second clean-up of
                // the same peer leaves it to its own expiry.
            }
            return changed;
        });
        if (retracted) {
            retracted_subnets.push_back(subnet);
        }
    }
    if (removed > 0) {
        note_released(router, removed);
    }
    return retracted_subnets;
}

// One chunk of a clean-up: its subnets retracted, reselected and announced.
void clean_up_chunk(Router& router, const std::vector<Peer>& dead, std::span<const Subnet> subnets,
                    CleanupBudget& budget) {
    for (const auto& subnet : retract_routes_via(router, dead, subnets)) {
        reselect_after_dead_peer(router, subnet, budget);
    }
}

asio::awaitable<void> clean_up_in_chunks(Router router, std::vector<Peer> dead,
                                         std::vector<Subnet> subnets) {
    CleanupBudget budget;
    const std::span<const Subnet> all(subnets);
    for (std::size_t i = 0; i < all.size(); i += kCleanupChunk) {
        if (i > 0) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        const auto part = all.subspan(i, std::min(kCleanupChunk, all.size() - i));
        handle_item("router.dead_peers", [&] { clean_up_chunk(router, dead, part, budget); });
    }
}

}  // namespace detail

void Router::handle_dead_peer(std::vector<Peer> dead) {
    auto& s = *s_;
    if (dead.empty()) {
        return;
    }
    for (const auto& peer : dead) {
        s.metrics->router_peer_died();
        log::debug("Cleaning up peer {} which is reportedly dead", peer.identifier());
        log::debug("Removing peer {} from the router", peer.identifier());
        peer.died();
        std::size_t removed = 0;
        {
            std::unique_lock lock(s.peers_mutex);
            removed = std::erase(s.peers, peer);
        }
        for (std::size_t i = 0; i < removed; ++i) {
            s.metrics->router_peer_removed();
        }
        if (removed > 1) {
            log::warn("REMOVED {} peers from peer list while called with {}", removed,
                      peer.identifier());
        }
    }

    // Only the subnets with a route through a dead peer are touched: every other list stays as
    // it is. They are found in one walk; each is then edited on its own.
    std::vector<Subnet> via;
    {
        auto table = s.routing_table->write();
        for (auto& routes : table.iter_mut_via({dead.begin(), dead.end()})) {
            via.push_back(routes.subnet());
        }
    }
    if (via.size() <= detail::kCleanupChunk) {
        detail::CleanupBudget budget;
        detail::clean_up_chunk(*this, dead, via, budget);
        return;
    }
    // A neighbour that held many routes: the clean-up goes in chunks, each followed by a turn
    // for whatever else waits on this loop (the management APIs accept here), so that the
    // retractions leave at a pace and nothing waits for all of them. Its cost is linear in
    // the routes the peers held.
    spawn_item(s.executor, "router.dead_peers",
               detail::clean_up_in_chunks(*this, std::move(dead), std::move(via)));
}

namespace detail {

namespace {

void expire_route_key(Router& router, const RouteKey& key) {
    auto& s = router.state();
    const Subnet& subnet = key.subnet;
    log::debug({{"route.subnet", subnet.to_string()}}, "Got expiration event for route");
    auto guard = s.routing_table->routes_mut(subnet);
    if (!guard) {
        log::warn({{"subnet", subnet.to_string()}}, "Route key expired for unknown subnet");
        return;
    }
    auto now = s.clock.now();
    bool removed = false;
    bool changed = guard->update_routes([&](RouteList& list, RouteTimers& timers) {
        auto entry = list.find_mut(key.neighbour);
        // A key that waited in the channel while its route was refreshed is stale.
        if (!entry || (*entry)->expires > now) {
            return false;
        }
        if ((*entry)->selected) {
            s.metrics->router_route_key_expired(Metrics::RouteExpiry::Retracted);
            log::debug("Selected route expired, increasing metric to infinity");
            (*entry)->metric = Metric::infinite();
            entry->set_expires(now + s.timings.retraction_expiry, timers);
            return true;
        }
        s.metrics->router_route_key_expired(Metrics::RouteExpiry::Removed);
        log::debug("Unselected route expired, removing fallback route");
        list.remove(key.neighbour, timers);
        count_route_removed(key.neighbour);
        removed = true;
        return false;
    });
    if (removed) {
        note_released(router, 1);
    }
    if (!changed) {
        return;
    }
    s.metrics->router_selected_route_expired();
    log::debug("Rerun route selection after expiration event");
    if (auto list = guard->routes()) {
        if (const RouteEntry* best = find_best_route(s, *list)) {
            guard->set_selected(best->neighbour);
        } else {
            log::debug(
                "Route selection did not find a viable route, unselect existing "
                "routes");
            std::optional<SourceKey> lost;
            if (!list->empty() && (*list)[0].selected) {
                lost = (*list)[0].source;
            }
            guard->unselect();
            guard.reset();
            // The route is lost and what is left cannot be selected: ask for a newer seqno at
            // once, as when its neighbour dies (RFC 8966 section 3.8.2.1).
            if (lost) {
                router.send_seqno_request(*lost, std::nullopt);
            }
        }
    }
    guard.reset();
    router.trigger_update(subnet, std::nullopt);
}

}  // namespace

asio::awaitable<void> process_expired_route_keys(Router router, Receiver<RouteKey> rx) {
    while (auto key = co_await rx.async_receive()) {
        handle_item("router.expired_route_keys", [&] { expire_route_key(router, *key); });
    }
    log::warn("Expired route key processing halted");
}

asio::awaitable<void> process_expired_source_keys(Router router, Receiver<SourceKey> rx) {
    auto& s = router.state();
    while (auto key = co_await rx.async_receive()) {
        handle_item("router.expired_source_keys", [&] {
            log::debug("Removing expired source entry {}", key->to_string());
            {
                std::unique_lock lock(s.source_mutex);
                s.source_table->remove(*key);
            }
            s.metrics->router_source_key_expired();
            note_released(router, 1);
        });
    }
    log::warn("Expired source key processing halted");
}

}  // namespace detail
}  // namespace ravelnet
