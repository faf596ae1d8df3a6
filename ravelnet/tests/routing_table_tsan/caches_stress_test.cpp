// The request caches and the source table's timers used from many threads at once while
// their sweeps and timers run on scaled timings.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/routing_support.hpp"
#include "ravelnet/rr_cache.hpp"
#include "ravelnet/seqno_cache.hpp"
#include "ravelnet/source_table.hpp"

namespace ravelnet {
namespace {

using namespace std::chrono_literals;

TEST(CachesStress, ForwardsLookupsAndSweepsAtOnce) {
    Timings timings;
    // A 5 ms sweep against 10 ms lifetimes lets entries age out many times during the 500 ms run,
    // so removals overlap with the writers.
    timings.seqno_cache_sweep_interval = 5ms;
    timings.seqno_cache_entry_lifetime = 10ms;
    timings.route_request_cache_sweep_interval = 5ms;
    SeqnoCache seqnos(timings);
    RouteRequestCache requests(10ms, timings);
    std::vector<Peer> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(test::peer(std::string("c").append(std::to_string(i))));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(t);
            RouterId::Bytes id{};
            while (!stop.load(std::memory_order_relaxed)) {
                // Eight router ids times sixteen seqnos give 128 possible keys, few enough for six
                // threads to keep meeting on the same entries.
                id[0] = static_cast<std::uint8_t>(rng() % 8);
                const SeqnoRequestCacheKey key{RouterId(id), test::subnet("400:1::/64"),
                                               SeqNo(static_cast<std::uint16_t>(rng() % 16))};
                const auto& target = peers[rng() % peers.size()];
                seqnos.forward(key, target, peers[rng() % peers.size()]);
                if (auto info = seqnos.info(key)) {
                    // A sweep may take the key between forward and info, so finding nothing is
                    // accepted; an entry that is found must name at least one neighbour.
                    EXPECT_FALSE(info->second.empty());
                }
                (void)seqnos.get(key);
                RouteRequest request;
                request.prefix = test::subnet(rng() % 2 ? "400:2::/64" : "400:3::/64");
                request.forward_count = static_cast<std::uint8_t>(rng());
                requests.sent_route_request(request, {target});
                (void)requests.info(*request.prefix);
            }
        });
    }
    std::this_thread::sleep_for(500ms);
    stop = true;
    // The joins come before the size check: with no writer left, nothing can refill the caches
    // while it polls.
    for (auto& t : threads) {
        t.join();
    }
    // The sweeps empty both once the writers stop.
    EXPECT_TRUE(test::eventually([&] { return seqnos.size() == 0 && requests.size() == 0; }));
}

TEST(CachesStress, SourceTimersFireWhileTheTableChanges) {
    // Declared before the table and so destroyed after it, which keeps the channel alive for as
    // long as the table holds its sink.
    test::KeyChannel<SourceKey> expired(4);
    Timings timings;
    timings.source_key_expiry = 2ms;
    SourceTable table(expired.sink(), timings);
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            (void)expired.receive(5ms);
        }
    });
    std::mt19937_64 rng(7);
    RouterId::Bytes id{};
    for (int i = 0; i < 20000; ++i) {
        id[0] = static_cast<std::uint8_t>(rng() % 32);
        const SourceKey key{test::subnet("400:4::/64"), RouterId(id)};
        // Nothing checks that the key is present, so reset_timer and remove also run on absent
        // keys, as they can on the very first pass.
        switch (rng() % 3) {
            case 0:
                table.insert(key, FeasibilityDistance{Metric(1), SeqNo(1)});
                break;
            case 1:
                table.reset_timer(key);
                break;
            default:
                table.remove(key);
                break;
        }
    }
    // The loop may end with the table empty. This key uses a prefix the loop never touches, so no
    // remove can cancel it and at least one expiry is due.
    table.insert(SourceKey{test::subnet("400:5::/64"), RouterId{}},
                 FeasibilityDistance{Metric(1), SeqNo(1)});
    EXPECT_TRUE(test::eventually([&] { return expired.sent() > 0; }));
    stop = true;
    drain.join();
}

}  // namespace
}  // namespace ravelnet
