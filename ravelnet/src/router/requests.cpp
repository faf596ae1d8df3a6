// Route requests and seqno requests (RFC 8966 sections 3.8.1 and 3.8.2).
#include "ravelnet/log.hpp"
#include "selection.hpp"
#include "state.hpp"

namespace ravelnet {

namespace {

constexpr std::uint8_t kSeqnoRequestHops = 64;
// A route request is forwarded only while its raised forward count stays at most this.
constexpr std::uint8_t kMaxRouteRequestForwards = 15;

bool is_static(const detail::RouterState& s, const Subnet& subnet) {
    return std::find(s.static_routes.begin(), s.static_routes.end(), subnet) !=
           s.static_routes.end();
}

// The peers (other than `except`) that a route request for the subnet has not been sent
// to yet. A request goes to each neighbour once per cache lifetime; a link that came up since
// is asked as well, or a returning node would not be found until the entry is swept.
std::vector<Peer> not_yet_asked(const std::vector<Peer>& peers, const std::vector<Neighbour>& asked,
                                const Peer* except) {
    std::vector<Peer> out;
    for (const auto& peer : peers) {
        if (except && peer == *except) {
            continue;
        }
        if (std::find(asked.begin(), asked.end(), peer) == asked.end()) {
            out.push_back(peer);
        }
    }
    return out;
}

}  // namespace

namespace detail {
RouteListSnapshot route_list(const RoutingTable& table, const Subnet& subnet) {
    auto lookup = table.routes(subnet);
    return lookup.is_routes() ? lookup.routes() : nullptr;
}
Update selected_route_update(const RouterState& s, const Subnet& subnet, const RouteEntry& r);
}  // namespace detail

void Router::send_route_request(const Subnet& subnet) {
    auto& s = *s_;
    auto cached = s.rr_cache->info(subnet);
    auto lookup = s.routing_table->routes(subnet);
    bool known = lookup.is_routes();
    if (cached && known && !lookup.routes()->empty() && (*lookup.routes())[0].selected) {
        return;  // a refresh of a route we hold: asked already
    }
    if (!known) {
        // Queried whether or not anyone can be asked: without an answer the subnet turns into
        // a no-route entry after the query time-out, and the packets waiting for it get
        // destination unreachable. A link that comes up ends that entry early.
        s.routing_table->mark_queried(subnet, s.clock.now() + s.timings.query_timeout);
    }
    // A request still outstanding is not sent again to the peers it went to, except as a
    // retry of one that has gone unanswered for a while: a neighbour may have learnt the
    // route since (RFC 8966 section 3.8.2.1 resends requests, rate-limited). Neighbours
    // forward only what they have not forwarded yet, so a retry does not flood.
    std::vector<Neighbour> asked;
    if (cached) {
        asked = std::move(cached->second);
        if (auto sent = s.rr_cache->sent(subnet);
            sent && s.clock.now() - *sent >= s.timings.request_retry_interval) {
            asked.clear();
        }
    }
    auto targets = not_yet_asked(peer_interfaces(), asked, nullptr);
    if (targets.empty()) {
        return;
    }
    RouteRequest request{subnet, 0};
    bool any = false;
    for (const auto& peer : targets) {
        if (peer.send_control_packet(Tlv{request})) {
            asked.push_back(peer);
            any = true;
        } else {
            log::debug("Could not send route request to peer");
        }
    }
    if (any) {
        s.rr_cache->sent_route_request(request, std::move(asked), s.clock.now());
    }
}

void Router::send_seqno_request(const SourceKey& key, std::optional<Peer> to) {
    auto& s = *s_;
    std::optional<FeasibilityDistance> fd;
    {
        std::shared_lock lock(s.source_mutex);
        fd = s.source_table->get(key);
    }
    if (!fd) {
        log::debug("Requesting seqno for source key {} which does not exist in the source table",
                   key.to_string());
    }
    // Ask for a seqno newer than the one we hold (RFC 8966 section 3.8.2.1).
    SeqNo wanted = fd ? fd->seqno + 1 : SeqNo(0);
    SeqNoRequest request{key.subnet, wanted, kSeqnoRequestHops, key.router_id};
    // A request that went out a moment ago is not repeated; later ones are retries of an
    // unanswered request and go out again (RFC 8966 section 3.8.2.1).
    SeqnoRequestCacheKey cache_key{key.router_id, key.subnet, wanted};
    if (auto info = s.seqno_cache->info(cache_key);
        info && s.clock.now() - info->first < s.timings.request_retry_interval) {
        return;
    }
    std::vector<Peer> targets;
    if (to) {
        targets.push_back(*to);
    } else {
        // Without a given peer, ask every live neighbour: the one the route went through may
        // be the one that is gone (RFC 8966 section 3.8.2.1).
        for (const auto& peer : peer_interfaces()) {
            if (peer.alive()) {
                targets.push_back(peer);
            }
        }
    }
    for (const auto& peer : targets) {
        log::debug("Sending seqno_request to {} for seqno {} of {}", peer.identifier(),
                   wanted.value(), key.to_string());
        if (peer.send_control_packet(Tlv{request})) {
            s.seqno_cache->forward(cache_key, peer, std::nullopt, s.clock.now());
        }
    }
}

void Router::handle_incoming_route_request(const RouteRequest& request, const Peer& peer) {
    auto& s = *s_;
    s.metrics->router_processed_tlv(request.prefix ? Metrics::ProcessedTlv::RouteRequest
                                                   : Metrics::ProcessedTlv::WildcardRouteRequest);
    if (!request.prefix) {
        // A wildcard request: answer with everything we would advertise.
        propagate_static_route_to_peer(peer);
        for (const auto& route : load_selected_routes()) {
            trigger_update(route.subnet, std::vector<Peer>{peer});
        }
        return;
    }
    const Subnet& prefix = *request.prefix;
    if (!prefix.is_v6()) {
        return;  // IPv4 prefixes are not routed
    }
    if (is_static(s, prefix)) {
        log::debug("Advertising static route {} in response to route request for {}",
                   prefix.to_string(), prefix.to_string());
        propagate_static_route_to_peer(peer);
        return;
    }
    if (auto list = detail::route_list(*s.routing_table, prefix);
        list && !list->empty() && (*list)[0].selected) {
        log::debug("Propagating route update");
        trigger_update(prefix, std::vector<Peer>{peer});
        return;
    }
    // A request that has travelled far enough goes no further.
    if (request.forward_count >= kMaxRouteRequestForwards) {
        return;
    }
    // A request for a subnet we asked for (or forwarded) recently goes only to the peers
    // that have not had it yet: links that came up since.
    std::vector<Neighbour> asked;
    if (auto info = s.rr_cache->info(prefix)) {
        asked = std::move(info->second);
    }
    auto targets = not_yet_asked(peer_interfaces(), asked, &peer);
    if (targets.empty()) {
        return;
    }
    RouteRequest forwarded{prefix, static_cast<std::uint8_t>(request.forward_count + 1)};
    log::debug("Forwarding route request to peers");
    for (const auto& other : targets) {
        if (!other.alive()) {
            log::debug("Can't forward route request to dead peer");
            continue;
        }
        if (other.send_control_packet(Tlv{forwarded})) {
            asked.push_back(other);
        }
    }
    s.rr_cache->sent_route_request(forwarded, std::move(asked), s.clock.now());
}

void Router::handle_incoming_seqno_request(SeqNoRequest request, const Peer& peer) {
    auto& s = *s_;
    s.metrics->router_processed_tlv(Metrics::ProcessedTlv::SeqnoRequest);
    if (!request.prefix.is_v6()) {
        return;  // IPv4 prefixes are not routed
    }
    SeqnoRequestCacheKey key{request.router_id, request.prefix, request.seqno};
    if (auto info = s.seqno_cache->info(key);
        info && s.clock.now() - info->first <= s.timings.seqno_request_dedup_window) {
        // Already on its way: whoever asks too gets the answer when it comes. A repeat
        // of a request passed on a while ago is a retry (the first went unanswered, or
        // more nodes lost the route since) and is handled again, at most once per retry
        // interval; RFC 8966 section 3.8.1.2 rate-limits requests, it does not stop them.
        s.seqno_cache->add_source(key, peer);
        if (s.clock.now() - info->first < s.timings.request_retry_interval) {
            s.metrics->router_seqno_request_unhandled();
            return;
        }
    }

    if (request.router_id == s.router_id && is_static(s, request.prefix)) {
        bool newer = request.seqno.is_newer_than(own_seqno());
        if (newer) {
            bool bumped = false;
            {
                std::unique_lock lock(s.seqno_mutex);
                // Raise the sequence number at most once per window; a request inside the
                // window is answered with the static route as it stands.
                if (s.clock.now() - s.own_seqno_changed > s.timings.seqno_bump_window) {
                    log::debug("Bumping local router sequence number");
                    s.own_seqno += 1;
                    s.own_seqno_changed = s.clock.now();
                    bumped = true;
                }
            }
            if (bumped) {
                propagate_static_routes_to_peers();
                s.metrics->router_seqno_request_bump_seqno();
                return;
            }
        }
        // Not newer (or rate limited): our current announcement satisfies it.
        propagate_static_route_to_peer(peer);
        s.metrics->router_seqno_request_reply_local();
        return;
    }

    auto list = detail::route_list(*s.routing_table, request.prefix);
    if (list && !list->empty() && (*list)[0].selected) {
        const RouteEntry& selected = (*list)[0];
        // RFC 8966 section 3.8.1.2: another source, or a seqno at least the one asked for.
        bool satisfies = selected.source.router_id != request.router_id ||
                         !request.seqno.is_newer_than(selected.seqno);
        if (satisfies && !selected.metric.is_infinite()) {
            log::debug("Replying to seqno request for seqno {} of {} with update packet",
                       request.seqno.value(), request.prefix.to_string());
            auto update = detail::selected_route_update(s, request.prefix, selected);
            detail::update_source_table(s, update);
            (void)peer.send_control_packet(Tlv{std::move(update)});
            s.metrics->router_seqno_request_reply_local();
            return;
        }
    }
    if (!list || list->empty()) {
        return;  // no route: nothing to forward to
    }
    // A request whose hop count is spent goes no further.
    if (request.hop_count <= 1) {
        s.metrics->router_seqno_request_dropped_ttl();
        return;
    }
    request.decrement_hop_count();

    std::optional<Peer> target;
    bool feasible_target = false;
    const RouteEntry& first = (*list)[0];
    {
        std::shared_lock lock(s.source_mutex);
        if (first.selected && first.neighbour.alive() && first.neighbour != peer &&
            s.source_table->route_feasible(first)) {
            target.emplace(first.neighbour);
            feasible_target = true;
        }
    }
    if (!target) {
        for (const auto& entry : *list) {
            if (entry.neighbour != peer && entry.neighbour.alive()) {
                target.emplace(entry.neighbour);
                break;
            }
        }
    }
    if (!target) {
        return;
    }
    log::debug("Forwarding seqno request {} for {} to {}", request.seqno.value(),
               request.prefix.to_string(), target->identifier());
    if (target->send_control_packet(Tlv{request})) {
        s.seqno_cache->forward(key, *target, peer, s.clock.now());
    }
    if (feasible_target) {
        s.metrics->router_seqno_request_forward_feasible();
    } else {
        s.metrics->router_seqno_request_forward_unfeasible();
    }
}

}  // namespace ravelnet
