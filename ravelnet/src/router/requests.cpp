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

}  // namespace

namespace detail {
RouteListSnapshot route_list(const RoutingTable& table, const Subnet& subnet) {
    auto lookup = table.routes(subnet);
    return lookup.is_routes() ? lookup.routes() : nullptr;
}
Update selected_route_update(const RouterState& s, const Subnet& subnet, const RouteEntry& r);

struct RequestTargets {
    std::vector<Peer> to;
    // The neighbours the outstanding request went to (none after a retry interval).
    std::vector<Neighbour> asked;
    // Whether a request for the subnet is outstanding (it has its cache entry).
    bool cached = false;
    // The retries it will have been sent with.
    std::uint8_t retries = 0;
};

// Whom a route request for the subnet goes to: the live peers it has not been sent to yet,
// never `except` (the neighbour it is on behalf of, when that one has no route either). A
// request goes to each neighbour once per cache lifetime; a link that came up since is asked
// as well, or a returning node would not be found until the entry is swept. A request
// outstanding for a while is a retry and goes to everyone again, backing off from one retry
// interval: a neighbour may have learnt the route since (RFC 8966 section 3.8.2.1 resends
// requests, rate-limited). Relays pass a retry on by the same rule, so one that went into a
// mesh still settling reaches the path that formed since, and a retry does not flood.
std::optional<RequestTargets> request_targets(const RouterState& s, const std::vector<Peer>& peers,
                                              const Subnet& subnet, const void* except) {
    RequestTargets out;
    if (auto cached = s.rr_cache->info(subnet)) {
        out.asked = std::move(cached->second);
        out.cached = true;
        if (auto state = s.rr_cache->retry_state(subnet)) {
            auto [sent, retries] = *state;
            out.retries = retries;
            // 1, 2, 4, then 8 retry intervals between retries.
            auto wait = s.timings.request_retry_interval * (1 << std::min<int>(retries, 3));
            if (s.clock.now() - sent >= wait) {
                out.asked.clear();
                out.retries = static_cast<std::uint8_t>(std::min<int>(retries + 1, 255));
            }
        }
    }
    for (const auto& peer : peers) {
        if ((except != nullptr && peer.id() == except) || !peer.alive()) {
            continue;
        }
        if (std::find(out.asked.begin(), out.asked.end(), peer) == out.asked.end()) {
            out.to.push_back(peer);
        }
    }
    if (out.to.empty()) {
        return std::nullopt;
    }
    return out;
}

// Whether a request on behalf of `origin` (null: the node's own) may go out. A neighbour's
// requests draw on its token bucket and may fill only part of the request cache, so a storm
// from one peer is cut to its rate and leaves room for the host's own requests, which draw on
// no bucket. What is refused is dropped and counted.
bool admit_request(RouterState& s, const Subnet& subnet, const void* origin, bool cached) {
    const std::size_t room = origin ? RouterState::kMaxPeerRequests : RouterState::kMaxRequests;
    if (!cached && s.rr_cache->size() >= room) {
        log::debug("Route request cache full, dropping route request for {}", subnet.to_string());
        s.metrics->router_route_request_dropped();
        return false;
    }
    if (origin && !s.request_buckets.take(origin, s.clock.now())) {
        s.metrics->router_route_request_dropped();
        return false;
    }
    return true;
}

void send_request(RouterState& s, const RouteRequest& request, RequestTargets targets) {
    bool any = false;
    for (const auto& peer : targets.to) {
        if (peer.send_control_packet(Tlv{request})) {
            targets.asked.push_back(peer);
            any = true;
        } else {
            log::debug("Could not send route request to peer {}", peer.identifier());
        }
    }
    if (any) {
        s.rr_cache->sent_route_request(request, std::move(targets.asked), s.clock.now(),
                                       targets.retries);
    }
}

}  // namespace detail

bool Router::send_route_request(const Subnet& subnet, const void* origin, AskOrigin ask_origin) {
    auto& s = *s_;
    auto cached = s.rr_cache->info(subnet);
    auto lookup = s.routing_table->routes(subnet);
    bool known = lookup.is_routes();
    if (cached && known && !lookup.routes()->empty() && (*lookup.routes())[0].selected) {
        return true;  // a refresh of a route we hold: asked already
    }
    // Only a subnet nothing is known of is marked queried. A no-route entry stays one (the
    // host keeps its ICMPv6 answer) while it is asked for again: a path may have come up
    // that nobody told us of, and an answer ends the entry.
    bool mark = !known && !lookup.is_queried() && !lookup.is_no_route();
    auto targets = detail::request_targets(s, peer_interfaces(), subnet,
                                           ask_origin == AskOrigin::yes ? nullptr : origin);
    if (!targets && !mark) {
        return true;  // outstanding, and nobody new to ask
    }
    if (!detail::admit_request(s, subnet, origin, cached.has_value())) {
        return false;
    }
    if (mark) {
        // Queried whether or not anyone can be asked: without an answer the subnet turns into
        // a no-route entry after the query time-out, and the packets waiting for it get
        // destination unreachable. A link that comes up ends that entry early.
        s.routing_table->mark_queried(subnet, s.clock.now() + s.timings.query_timeout);
    }
    if (targets) {
        detail::send_request(s, RouteRequest{subnet, 0}, std::move(*targets));
    }
    return true;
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
    auto targets = detail::request_targets(s, peer_interfaces(), prefix, peer.id());
    if (!targets || !detail::admit_request(s, prefix, peer.id(), targets->cached)) {
        return;
    }
    log::debug("Forwarding route request to peers");
    detail::send_request(s,
                         RouteRequest{prefix, static_cast<std::uint8_t>(request.forward_count + 1)},
                         std::move(*targets));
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
