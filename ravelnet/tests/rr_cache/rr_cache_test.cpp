/*
 * Checks how the route request cache stores, replaces and expires entries. Requests go in through
 * sent_route_request and are read back with info, which returns the forward count and the
 * receiving neighbours. Expiry is tested twice: by calling sweep with explicit times, and by
 * moving a manual clock and waiting for the cache's own sweep.
 */
#include "ravelnet/rr_cache.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "../support/routing_support.hpp"
#include "ravelnet/clock.hpp"

namespace ravelnet {
namespace {

using namespace std::chrono_literals;

// A null prefix leaves the optional unset, which makes the request a wildcard.
RouteRequest request(const char* prefix, std::uint8_t generation) {
    RouteRequest r;
    if (prefix != nullptr) {
        r.prefix = test::subnet(prefix);
    }
    r.forward_count = generation;
    return r;
}

TEST(RouteRequestCache, StoresTheLastRequestPerSubnet) {
    RouteRequestCache cache(15s);
    const Peer a = test::peer("a");
    const Peer b = test::peer("b");
    cache.sent_route_request(request("400:1::/64", 1), {a});
    cache.sent_route_request(request("400:1::5/64", 2), {a, b});  // same subnet: replaced
    cache.sent_route_request(request(nullptr, 7), {b});           // wildcard: under ::/0

    auto info = cache.info(test::subnet("400:1::/64"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->first, 2);
    EXPECT_EQ(info->second, (std::vector<Neighbour>{a, b}));
    auto wildcard = cache.info(test::subnet("::/0"));
    ASSERT_TRUE(wildcard.has_value());
    EXPECT_EQ(wildcard->first, 7);
    // Lookup is by exact subnet: the /63 contains the stored /64 and still finds nothing.
    EXPECT_FALSE(cache.info(test::subnet("400:1::/63")).has_value());
    EXPECT_EQ(cache.size(), 2u);
}

TEST(RouteRequestCache, SweepDropsEntriesOlderThanTheTimeout) {
    RouteRequestCache cache(15s);
    const auto t0 = Clock::now();
    cache.sent_route_request(request("400:1::/64", 1), {}, t0);
    EXPECT_EQ(cache.sweep(t0 + 14s), 0u);
    // An entry exactly as old as the time-out stays; one millisecond more and it goes.
    EXPECT_EQ(cache.sweep(t0 + 15s), 0u);
    EXPECT_EQ(cache.sweep(t0 + 15s + 1ms), 1u);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(RouteRequestCache, GoneWithinTimeoutPlusOneSweepPeriod) {
    Timings timings;
    timings.route_request_cache_sweep_interval = 50ms;
    auto clock = std::make_shared<ManualClock>();
    RouteRequestCache cache(500ms, timings, TimeSource(clock));
    cache.sent_route_request(request("400:1::/64", 1), {test::peer("a")}, clock->now());
    // Sweeps within the time-out keep it.
    for (int i = 0; i < 10; ++i) {
        // Ten steps of 50 ms bring the entry to exactly 500 ms, still not past the time-out.
        clock->advance(50ms);
        std::this_thread::yield();
    }
    EXPECT_TRUE(cache.info(test::subnet("400:1::/64")).has_value());
    // The first sweep after it (at most one period later) drops it.
    clock->advance(51ms);
    // The clock now stands at 551 ms, but the test does not call sweep itself, so it polls in real
    // time.
    EXPECT_TRUE(test::eventually([&] { return cache.size() == 0; }, 3000ms));
}

}  // namespace
}  // namespace ravelnet
