/*
 * Exercises the cache that remembers which seqno requests were forwarded, to which targets and for
 * which askers. The first two tests pass time points built from one t0 into forward and sweep, so
 * ages are exact and nothing sleeps. The last one leaves removal to the cache's own sweep and
 * polls until the entry is gone.
 */
#include "ravelnet/seqno_cache.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "../support/routing_support.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet {
namespace {

using namespace std::chrono_literals;

SeqnoRequestCacheKey key(std::uint16_t seqno = 5) {
    RouterId::Bytes b{};
    b.fill(3);
    return SeqnoRequestCacheKey{RouterId(b), test::subnet("400:1::/64"), SeqNo(seqno)};
}

// Counts exact matches of the whole message, so a line with extra text does not add to n.
std::size_t count(const log::Capture& capture, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : capture.events()) {
        n += e.message == message ? 1 : 0;
    }
    return n;
}

TEST(SeqnoCache, ForwardRecordsTargetsAndSourcesOnce) {
    SeqnoCache cache;
    const Peer target = test::peer("target");
    const Peer other = test::peer("other");
    const Peer asker = test::peer("asker");
    const auto t0 = Clock::now();
    log::Capture capture;
    cache.forward(key(), target, asker, t0);
    // Repeats both target and asker, so each of the two log lines appears once. The third call
    // brings a new target without an asker: the target list grows while the asker list stays as it
    // was.
    cache.forward(key(), target, asker, t0 + 1s);
    cache.forward(key(), other, std::nullopt, t0 + 2s);

    EXPECT_EQ(count(capture, "Already sent seqno request to target target"), 1u);
    EXPECT_EQ(count(capture, "Peer asker is requesting the same seqno again"), 1u);
    EXPECT_EQ(cache.get(key()), (std::vector<Neighbour>{asker}));
    auto info = cache.info(key());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->first, t0 + 2s);
    EXPECT_EQ(info->second, (std::vector<Neighbour>{target, other}));

    // Every part of the key counts.
    EXPECT_FALSE(cache.get(key(6)).has_value());
    EXPECT_FALSE(cache.info(key(6)).has_value());
    EXPECT_EQ(cache.size(), 1u);
}

TEST(SeqnoCache, SweepCountsFromCreationNotFromTheLastForward) {
    SeqnoCache cache;
    const Peer target = test::peer("t");
    const auto t0 = Clock::now();
    cache.forward(key(1), target, std::nullopt, t0);
    cache.forward(key(1), target, std::nullopt, t0 + 50s);
    cache.forward(key(2), target, std::nullopt, t0 + 30s);

    EXPECT_EQ(cache.sweep(t0 + 60s).cleaned_entries, 0u);  // exactly 60 s old: kept
    EXPECT_TRUE(cache.get(key(1)).has_value());
    // key(1) is 61 s old here though it was forwarded again 11 s ago, so the repeat did not renew
    // it. key(2), created at t0 + 30s, is 31 s old and stays until t0 + 91s.
    EXPECT_EQ(cache.sweep(t0 + 61s).cleaned_entries, 1u);
    EXPECT_FALSE(cache.get(key(1)).has_value());
    EXPECT_TRUE(cache.get(key(2)).has_value());
    EXPECT_EQ(cache.sweep(t0 + 91s).cleaned_entries, 1u);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(SeqnoCache, SweepTaskRunsOnScaledTimings) {
    Timings timings;
    timings.seqno_cache_sweep_interval = 30ms;
    timings.seqno_cache_entry_lifetime = 300ms;
    SeqnoCache cache(timings);
    auto copy = cache;  // copies share the cache
    copy.forward(key(), test::peer("t"), std::nullopt);
    // This lookup has to run within the 300 ms lifetime, before a sweep may drop the entry.
    EXPECT_TRUE(cache.get(key()).has_value());
    EXPECT_TRUE(test::eventually([&] { return cache.size() == 0; }, 2000ms));
}

}  // namespace
}  // namespace ravelnet
