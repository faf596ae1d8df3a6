#pragma once
// Every period and time-out of the node in one place. Protocol decisions take the values from
// here (and the current instant from their caller), so tests run on scaled-down timings and
// never sleep for real minutes.
#include <chrono>
#include <cstdint>

namespace ravelnet {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

struct Timings {
    // -- Router: peer liveness (RFC 8966 section 3.4) --
    // A hello goes to every peer this often; the first one after one period.
    Duration hello_interval = std::chrono::seconds(20);
    // The dead-peer check runs this often; the first one after one period.
    Duration dead_peer_check_interval = std::chrono::seconds(10);
    // A peer is dead when its last IHU is more than this old (exactly this old is alive).
    Duration ihu_timeout = std::chrono::seconds(43);
    // The interval announced in our IHUs.
    Duration ihu_interval = std::chrono::seconds(60);

    // -- Router: updates and routes --
    // Static routes go to every peer this often; the first run after one period.
    Duration static_route_interval = std::chrono::seconds(300);
    // The interval announced with static routes, retractions and advertised selected routes.
    Duration update_interval = std::chrono::seconds(300);
    // One centisecond of an interval read off the wire. A route learned from an update lives
    // 3.5 announced intervals (RFC 8966 section 3.5.4), see route_expiry().
    Duration wire_centisecond = std::chrono::milliseconds(10);
    // A retracted route (metric infinite) lives this long before it is removed.
    Duration retraction_expiry = std::chrono::seconds(6);
    // A feasibility distance not set or refreshed for this long is reported expired.
    Duration source_key_expiry = std::chrono::minutes(30);
    // A packet forwarded over a route expiring within this time asks for a fresh route.
    Duration route_refresh_threshold = std::chrono::seconds(15);
    // A packet waiting for a route is retried this often.
    Duration route_packet_retry_interval = std::chrono::milliseconds(100);

    // -- Router: route requests and seqno requests --
    // A subnet is marked queried this far ahead when a route request goes out for it.
    Duration query_timeout = std::chrono::seconds(5);
    // A query that timed out leaves a no-route entry for this long.
    Duration no_route_expiry = std::chrono::seconds(60);
    // Route request cache: entries older than this are swept ...
    Duration route_request_cache_timeout = std::chrono::seconds(15);
    // ... by a sweep that sleeps this long after each run.
    Duration route_request_cache_sweep_interval = std::chrono::seconds(5);
    // Seqno cache: the sweep runs this often (the first tick at once) ...
    Duration seqno_cache_sweep_interval = std::chrono::seconds(60);
    // ... and removes entries created more than this long ago.
    Duration seqno_cache_entry_lifetime = std::chrono::seconds(60);
    // A seqno request seen again within this time of its cache entry is dropped.
    Duration seqno_request_dedup_window = std::chrono::seconds(60);
    // ... unless it was last passed on more than this long ago: a repeated seqno or route
    // request is a retry of one that went unanswered, passed on again at most this often.
    Duration request_retry_interval = std::chrono::seconds(1);
    // The own sequence number is bumped only within this time of its last change.
    Duration seqno_bump_window = std::chrono::seconds(3);

    // -- Peer manager --
    // The connect loop dials missing links this often.
    Duration connect_interval = std::chrono::seconds(5);
    // Local discovery sends a beacon this often.
    Duration discovery_beacon_interval = std::chrono::seconds(60);

    // -- Message stack --
    // Old messages are cleaned up this often.
    Duration message_cleanup_interval = std::chrono::seconds(60);
    // A message sender wakes up this often.
    Duration message_send_tick = std::chrono::milliseconds(100);

    // Route lifetime for an announced interval in centiseconds: 7/2 of it, counted in whole
    // wire milliseconds (integer division, as on the wire).
    Duration route_expiry(std::uint16_t interval_cs) const {
        return wire_centisecond * (7 * static_cast<std::int64_t>(interval_cs)) / 2;
    }

    // Every duration multiplied by num/den (tests use for example scaled(1, 100)).
    Timings scaled(std::int64_t num, std::int64_t den) const;
};

// The specified defaults.
inline const Timings& default_timings() {
    static const Timings timings{};
    return timings;
}

inline Timings Timings::scaled(std::int64_t num, std::int64_t den) const {
    Timings t = *this;
    auto s = [&](Duration& d) { d = d * num / den; };
    s(t.hello_interval);
    s(t.dead_peer_check_interval);
    s(t.ihu_timeout);
    s(t.ihu_interval);
    s(t.static_route_interval);
    s(t.update_interval);
    s(t.wire_centisecond);
    s(t.retraction_expiry);
    s(t.source_key_expiry);
    s(t.route_refresh_threshold);
    s(t.route_packet_retry_interval);
    s(t.query_timeout);
    s(t.no_route_expiry);
    s(t.route_request_cache_timeout);
    s(t.route_request_cache_sweep_interval);
    s(t.seqno_cache_sweep_interval);
    s(t.seqno_cache_entry_lifetime);
    s(t.seqno_request_dedup_window);
    s(t.request_retry_interval);
    s(t.seqno_bump_window);
    s(t.connect_interval);
    s(t.discovery_beacon_interval);
    s(t.message_cleanup_interval);
    s(t.message_send_tick);
    return t;
}

}  // namespace ravelnet
