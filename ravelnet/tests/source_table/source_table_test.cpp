#include "ravelnet/source_table.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

#include "../support/routing_support.hpp"
#include "ravelnet/babel/tlv.hpp"
#include "ravelnet/clock.hpp"
#include "ravelnet/routing_table/route_list.hpp"

namespace ravelnet {
namespace {

using namespace std::chrono_literals;
using test::KeyChannel;

RouterId router(std::uint8_t fill) {
    RouterId::Bytes bytes{};
    bytes.fill(fill);
    return RouterId(bytes);
}

SourceKey key(std::uint8_t n = 1) {
    return SourceKey{test::subnet("400:1::/64"), router(n)};
}

Timings fast(Duration expiry) {
    Timings t;
    t.source_key_expiry = expiry;
    return t;
}

TEST(Feasibility, AgainstADistance) {
    struct Case {
        const char* name;
        std::uint16_t fd_seqno;
        std::uint16_t fd_metric;
        std::uint16_t seqno;
        std::uint16_t metric;
        bool feasible;
    };
    const Case cases[] = {
        {"same seqno, smaller metric", 10, 100, 10, 99, true},
        {"same seqno, same metric", 10, 100, 10, 100, false},
        {"same seqno, larger metric", 10, 100, 10, 101, false},
        {"same seqno, retraction", 10, 100, 10, 0xFFFF, true},
        {"newer seqno, larger metric", 10, 100, 11, 500, true},
        {"older seqno, tiny metric", 10, 100, 9, 1, false},
        {"older seqno, retraction", 10, 100, 9, 0xFFFF, true},
        {"wrap: 0 is newer than 65535", 65535, 100, 0, 5000, true},
        {"wrap: 65535 is older than 0", 0, 100, 65535, 1, false},
        {"half way round: neither newer", 0, 100, 32768, 1, false},
        {"just under half way: newer", 0, 100, 32767, 60000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceTable table([](SourceKey, const TimerScope&) { return true; });
        table.insert(key(), FeasibilityDistance{Metric(c.fd_metric), SeqNo(c.fd_seqno)});
        EXPECT_EQ(table.is_feasible(key(), SeqNo(c.seqno), Metric(c.metric)), c.feasible);

        Update update;
        update.subnet = key().subnet;
        update.router_id = key().router_id;
        update.seqno = SeqNo(c.seqno);
        update.metric = Metric(c.metric);
        EXPECT_EQ(table.is_update_feasible(update), c.feasible);

        RouteEntry route{key(), test::peer("p"), Metric(c.metric), SeqNo(c.seqno), false, {}};
        EXPECT_EQ(table.route_feasible(route), c.feasible);

        // Another source of the same subnet has no distance: anything goes.
        EXPECT_TRUE(table.is_feasible(key(2), SeqNo(c.seqno), Metric(c.metric)));
    }
}

TEST(SourceTable, InsertTwiceKeepsOneEntryAndOneTimer) {
    SourceTable table([](SourceKey, const TimerScope&) { return true; });
    table.insert(key(), FeasibilityDistance{Metric(100), SeqNo(10)});
    table.insert(key(), FeasibilityDistance{Metric(50), SeqNo(11)});
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.running_timers(), 1u);
    EXPECT_EQ(table.get(key()), (FeasibilityDistance{Metric(50), SeqNo(11)}));

    table.reset_timer(key());
    EXPECT_EQ(table.running_timers(), 1u);

    table.remove(key());
    table.remove(key());
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.running_timers(), 0u);
    EXPECT_FALSE(table.get(key()).has_value());

    // Resetting an absent key does not bring it back.
    table.reset_timer(key());
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.running_timers(), 0u);
}

TEST(SourceTable, ExpiredKeyArrivesOnceAfterTheLastRefresh) {
    KeyChannel<SourceKey> expired;
    auto clock = std::make_shared<ManualClock>();
    SourceTable table(expired.sink(), fast(150ms), TimeSource(clock));
    table.insert(key(), FeasibilityDistance{Metric(100), SeqNo(10)});
    clock->advance(60ms);
    table.reset_timer(key());

    // The first lifetime has passed, the refreshed one not quite.
    clock->advance(149ms);
    EXPECT_FALSE(expired.receive(50ms).has_value());
    clock->advance(1ms);
    auto got = expired.receive(2000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, key());
    // Once only; the entry itself stays (the router decides).
    clock->advance(1s);
    EXPECT_FALSE(expired.receive(100ms).has_value());
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.running_timers(), 0u);
}

TEST(SourceTable, RemovedOrDroppedEntriesNeverReport) {
    KeyChannel<SourceKey> expired;
    {
        SourceTable table(expired.sink(), fast(300ms));
        table.insert(key(1), FeasibilityDistance{Metric(1), SeqNo(1)});
        table.insert(key(2), FeasibilityDistance{Metric(1), SeqNo(1)});
        table.remove(key(1));
    }
    // key(2) was still armed when the table went.
    EXPECT_FALSE(expired.receive(500ms).has_value());
    EXPECT_EQ(expired.sent(), 0u);
}

TEST(SourceTable, ClosedChannelIsLoggedNotFatal) {
    KeyChannel<SourceKey> expired;
    expired.close();
    SourceTable table(expired.sink(), fast(10ms));
    table.insert(key(), FeasibilityDistance{Metric(1), SeqNo(1)});
    EXPECT_TRUE(test::eventually([&] { return table.running_timers() == 0; }));
    EXPECT_EQ(table.size(), 1u);
}

// Key n of a universe of many: two sources per subnet, and host bits that differ between
// spellings of the same subnet (they name the same key).
SourceKey nth_key(int n, unsigned host = 0) {
    const std::string text = "400:" + std::to_string(n / 2) + "::" + std::to_string(host) + "/64";
    return SourceKey{test::subnet(text.c_str()), router(static_cast<std::uint8_t>(n % 2 + 1))};
}

// Random inserts, removals and refreshes over a few hundred keys, checked against a map: the
// index must find every present key through growth, deletions that move neighbours in a probe
// run, and slots freed and used again.
TEST(SourceTable, AgreesWithAMapThroughInsertsRemovalsAndReuse) {
    SourceTable table([](SourceKey, const TimerScope&) { return true; });
    std::map<int, FeasibilityDistance> model;
    constexpr int kKeys = 400;
    std::mt19937 rng(20);
    auto check_all = [&] {
        for (int n = 0; n < kKeys; ++n) {
            auto it = model.find(n);
            const auto expected =
                it == model.end() ? std::nullopt : std::optional<FeasibilityDistance>(it->second);
            ASSERT_EQ(table.get(nth_key(n)), expected) << "key " << n;
        }
        ASSERT_EQ(table.size(), model.size());
        ASSERT_EQ(table.running_timers(), model.size());
    };
    for (int op = 1; op <= 20000; ++op) {
        const int n = static_cast<int>(rng() % kKeys);
        const auto k = nth_key(n, rng() % 3);
        switch (rng() % 10) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4: {
                FeasibilityDistance d{Metric(static_cast<std::uint16_t>(rng() % 1000)),
                                      SeqNo(static_cast<std::uint16_t>(op))};
                table.insert(k, d);
                model[n] = d;
                break;
            }
            case 5:
            case 6:
            case 7:
                table.remove(k);
                model.erase(n);
                break;
            default:
                table.reset_timer(k);
                break;
        }
        // Long runs of removals empty the table now and then; so do the phases below.
        if (op % 1000 == 0) {
            check_all();
        }
        if (op % 5000 == 0) {
            for (int m = 0; m < kKeys; m += 2) {
                table.remove(nth_key(m));
                model.erase(m);
            }
            check_all();
        }
    }
    for (int n = 0; n < kKeys; ++n) {
        table.remove(nth_key(n, 1));
    }
    model.clear();
    check_all();
}

// A removed key's slot is used by the next key; the removed key's timer, due earlier, must
// neither fire nor name the new key, and the new keys each expire once.
TEST(SourceTable, AReusedSlotReportsOnlyItsNewKey) {
    constexpr int kKeys = 50;
    KeyChannel<SourceKey> expired(2 * kKeys);
    SourceTable table(expired.sink(), fast(150ms));
    for (int n = 0; n < kKeys; ++n) {
        table.insert(nth_key(n), FeasibilityDistance{Metric(1), SeqNo(1)});
    }
    std::this_thread::sleep_for(50ms);
    for (int n = 0; n < kKeys; ++n) {
        table.remove(nth_key(n));
    }
    std::set<int> fresh;
    for (int n = kKeys; n < 2 * kKeys; ++n) {
        table.insert(nth_key(n), FeasibilityDistance{Metric(1), SeqNo(1)});
        fresh.insert(n);
    }
    EXPECT_EQ(table.size(), static_cast<std::size_t>(kKeys));
    std::set<int> reported;
    while (auto key = expired.receive(1000ms)) {
        int found = -1;
        for (int n = 0; n < 2 * kKeys; ++n) {
            if (nth_key(n) == *key) {
                found = n;
            }
        }
        EXPECT_TRUE(fresh.count(found) == 1) << key->to_string();
        EXPECT_TRUE(reported.insert(found).second) << "reported twice: " << key->to_string();
    }
    EXPECT_EQ(reported, fresh);
    EXPECT_EQ(table.running_timers(), 0u);
}

// Keys beyond nth_key's few hundred: two hextets of the subnet name the number.
SourceKey many_key(int n) {
    char text[48];
    std::snprintf(text, sizeof text, "400:%x:%x::/64", n >> 16, n & 0xFFFF);
    return SourceKey{test::subnet(text), router(1)};
}

// A flood of sources that goes away gives its storage back: the chunks its entries took and
// the index grown for them. The entries that stay are still found, in any order of removal,
// and the table grows again as before.
TEST(SourceTable, StorageShrinksWithTheTableAndGrowsAgain) {
    constexpr int kStay = 5;
    constexpr int kFlood = 20000;
    const FeasibilityDistance d{Metric(7), SeqNo(3)};
    struct Case {
        const char* order;
        bool reverse;
    };
    for (const Case c : {Case{"in insertion order", false}, Case{"newest first", true}}) {
        SCOPED_TRACE(c.order);
        SourceTable table([](SourceKey, const TimerScope&) { return true; });
        for (int n = 0; n < kStay; ++n) {
            table.insert(many_key(n), d);
        }
        const std::size_t small_slots = table.slot_capacity();
        const std::size_t small_index = table.index_capacity();
        for (int round = 0; round < 3; ++round) {
            for (int n = kStay; n < kStay + kFlood; ++n) {
                table.insert(many_key(n), d);
            }
            ASSERT_EQ(table.size(), static_cast<std::size_t>(kStay + kFlood));
            ASSERT_GE(table.slot_capacity(), static_cast<std::size_t>(kStay + kFlood));
            for (int i = 0; i < kFlood; ++i) {
                table.remove(many_key(c.reverse ? kStay + kFlood - 1 - i : kStay + i));
            }
            EXPECT_EQ(table.size(), static_cast<std::size_t>(kStay));
            EXPECT_EQ(table.running_timers(), static_cast<std::size_t>(kStay));
            EXPECT_EQ(table.slot_capacity(), small_slots);
            EXPECT_LE(table.index_capacity(), 4 * small_index);
            for (int n = 0; n < kStay; ++n) {
                ASSERT_EQ(table.get(many_key(n)), d) << "key " << n;
            }
            EXPECT_EQ(table.get(many_key(kStay)), std::nullopt);
        }
        for (int n = 0; n < kStay; ++n) {
            table.remove(many_key(n));
        }
        EXPECT_EQ(table.size(), 0u);
        EXPECT_EQ(table.slot_capacity(), 0u);
    }
}

// Keys in chunks that were given back and made again: the timers of the removed keys, due
// first, never fire for the keys that took their slots; each new key expires once.
TEST(SourceTable, ChunksMadeAgainReportOnlyTheirNewKeys) {
    constexpr int kKeys = 3000;
    KeyChannel<SourceKey> expired(2 * kKeys);
    SourceTable table(expired.sink(), fast(300ms));
    for (int n = 0; n < kKeys; ++n) {
        table.insert(many_key(n), FeasibilityDistance{Metric(1), SeqNo(1)});
    }
    std::this_thread::sleep_for(100ms);
    for (int n = 0; n < kKeys; ++n) {
        table.remove(many_key(n));
    }
    ASSERT_EQ(table.slot_capacity(), 0u);
    for (int n = kKeys; n < 2 * kKeys; ++n) {
        table.insert(many_key(n), FeasibilityDistance{Metric(1), SeqNo(1)});
    }
    std::unordered_set<SourceKey> fresh;
    for (int n = kKeys; n < 2 * kKeys; ++n) {
        fresh.insert(many_key(n));
    }
    std::unordered_set<SourceKey> reported;
    while (auto key = expired.receive(1500ms)) {
        EXPECT_EQ(fresh.count(*key), 1u) << key->to_string();
        EXPECT_TRUE(reported.insert(*key).second) << "reported twice: " << key->to_string();
    }
    EXPECT_EQ(reported.size(), fresh.size());
    EXPECT_EQ(table.running_timers(), 0u);
}

}  // namespace
}  // namespace ravelnet
