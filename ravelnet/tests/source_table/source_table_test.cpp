#include "ravelnet/source_table.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../support/routing_support.hpp"
#include "ravelnet/babel/tlv.hpp"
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
    SourceTable table(expired.sink(), fast(150ms));
    const auto start = Clock::now();
    table.insert(key(), FeasibilityDistance{Metric(100), SeqNo(10)});
    std::this_thread::sleep_for(60ms);
    const auto refreshed = Clock::now();
    table.reset_timer(key());

    auto got = expired.receive(2000ms);
    const auto arrived = Clock::now();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, key());
    EXPECT_GE(arrived - refreshed, 150ms);
    EXPECT_GE(arrived - start, 210ms);
    // Once only; the entry itself stays (the router decides).
    EXPECT_FALSE(expired.receive(300ms).has_value());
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

}  // namespace
}  // namespace ravelnet
