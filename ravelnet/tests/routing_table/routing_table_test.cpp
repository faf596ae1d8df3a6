/*
 * Edits a routing table through its guards and reads it back through lookups, snapshots and full
 * walks, checking what readers see and which timers still run. The helper add is the usual way in:
 * it puts routes under a subnet, selects the first and publishes them when its guard goes. Expired
 * routes come out as keys on a channel, so expired_ shows whether a timer fired. Tests of timers
 * give the table time_ and step clock_ by hand, with deadlines taken from that clock. What a timer
 * changes is polled with test::eventually, as it may come shortly after the step.
 */
#include "ravelnet/routing_table/routing_table.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../support/routing_support.hpp"
#include "ravelnet/clock.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/routing_table/channel_sink.hpp"
#include "ravelnet/source_table.hpp"

namespace ravelnet {
namespace {

using namespace std::chrono_literals;
using test::ip;
using test::KeyChannel;
using test::peer;
using test::subnet;

RouterId router(std::uint8_t fill) {
    RouterId::Bytes bytes{};
    bytes.fill(fill);
    return RouterId(bytes);
}

// The entry starts unselected, and selection is left to the guard. The default deadline is on the
// real clock; a test that steps clock_ passes its own.
RouteEntry route(const Subnet& s, const Peer& via, std::uint16_t metric,
                 Instant expires = Clock::now() + 1h) {
    return RouteEntry{SourceKey{s, router(1)}, via, Metric(metric), SeqNo(1), false, expires};
}

// Adds a subnet with one route per neighbour (the first selected).
void add(const RoutingTable& table, const Subnet& s, const std::vector<Peer>& via,
         Instant expires = Clock::now() + 1h) {
    // The subnet shows up in the table when this guard goes at the end of the function, so readers
    // find the routes and the selection together.
    auto guard = table.add_subnet(s, test::secret());
    guard.update_routes([&](RouteList& list, RouteTimers& timers) {
        for (const auto& p : via) {
            list.insert(route(s, p, 10, expires), timers);
        }
        return true;
    });
    // front() needs at least one element; with no neighbours the guard goes with an empty list.
    if (!via.empty()) {
        guard.set_selected(via.front());
    }
}

class RoutingTableTest : public ::testing::Test {
  protected:
    // Holds one key at a time, so a second expired key has to wait until the first is received.
    // Tables made in the test bodies go before this member does.
    KeyChannel<RouteKey> expired_;
    Peer a_ = peer("a");
    Peer b_ = peer("b");
    Peer c_ = peer("c");
    // For the tests of timers: a clock they step.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    // Built from clock_, so it has to stay declared after it.
    TimeSource time_{clock_};
};

TEST_F(RoutingTableTest, LongestPrefixMatch) {
    RoutingTable table(expired_.sink());
    // The /64 lies inside the /48, so an address in the /64 matches both and the longer must win.
    add(table, subnet("400:1:2:3::/64"), {a_});
    add(table, subnet("400:1:2::/48"), {b_});

    struct Case {
        const char* address;
        const char* subnet;  // nullptr: no match
    };
    const Case cases[] = {
        {"400:1:2:3::1", "400:1:2:3::/64"},
        {"400:1:2:3:ffff:ffff:ffff:ffff", "400:1:2:3::/64"},
        {"400:1:2:4::1", "400:1:2::/48"},
        {"400:1:2:ffff::", "400:1:2::/48"},
        {"400:1:3::1", nullptr},
        {"::", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto found = table.best_routes(ip(c.address));
        // Tested before the subnet text is used, since a null pointer can't be parsed.
        if (c.subnet == nullptr) {
            EXPECT_TRUE(found.is_nothing());
            EXPECT_FALSE(table.selected_route(ip(c.address)).has_value());
            continue;
        }
        ASSERT_TRUE(found.is_routes());
        ASSERT_EQ(found.routes()->size(), 1u);
        EXPECT_EQ((*found.routes())[0].source.subnet, subnet(c.subnet));
        auto selected = table.selected_route(ip(c.address));
        ASSERT_TRUE(selected.has_value());
        EXPECT_EQ(selected->source.subnet, subnet(c.subnet));
    }
    // Exact match does not fall back to a shorter prefix; host bits do not matter.
    EXPECT_TRUE(table.routes(subnet("400:1:2:3::/64")).is_routes());
    EXPECT_TRUE(table.routes(subnet("400:1:2:3::77/64")).is_routes());
    // A /63 drops the last bit of the fourth group, so 3 becomes 2. The result contains the stored
    // /64 but is not itself stored, and an exact lookup finds nothing.
    EXPECT_TRUE(table.routes(subnet("400:1:2:3::/63")).is_nothing());
    EXPECT_TRUE(table.routes(subnet("400:1:2:4::/64")).is_nothing());
    // IPv4 is never stored; exact match just finds nothing.
    EXPECT_TRUE(table.routes(subnet("10.0.0.0/8")).is_nothing());
}

TEST_F(RoutingTableTest, AddSubnetWithoutRoutesLeavesNoTrace) {
    RoutingTable table(expired_.sink());
    {
        auto guard = table.add_subnet(subnet("400:5::/64"), test::secret());
        // Named and dropped within the same edit: never runs.
        guard.update_routes([&](RouteList& list, RouteTimers& timers) {
            // The deadline has already come when the route goes in, so a timer started before the
            // end of the edit would send a key at once.
            list.insert(route(subnet("400:5::/64"), a_, 1, Clock::now()), timers);
            list.remove(a_, timers);
            return true;
        });
        // Not visible before the guard is dropped.
        EXPECT_TRUE(table.routes(subnet("400:5::/64")).is_nothing());
    }
    EXPECT_TRUE(table.routes(subnet("400:5::/64")).is_nothing());
    // A subnet that ends up without routes is not stored as an empty entry either.
    EXPECT_EQ(table.read().size(), 0u);
    EXPECT_EQ(table.running_timers(), 0u);
    EXPECT_FALSE(expired_.receive(50ms).has_value());
}

TEST_F(RoutingTableTest, RouteListEditing) {
    RoutingTable table(expired_.sink());
    const auto s = subnet("400:6::/64");
    add(table, s, {a_, b_, c_});
    // Takes a new snapshot in each call and marks the selected neighbour with a star, so one
    // comparison covers both order and selection.
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : *table.routes(s).routes()) {
            out.push_back(e.neighbour.identifier() + (e.selected ? "*" : ""));
        }
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"a*", "b", "c"}));

    auto guard = table.routes_mut(s);
    ASSERT_TRUE(guard.has_value());
    // Selecting swaps the entry with the first: a, b, c becomes b, a, c.
    guard->set_selected(b_);
    EXPECT_EQ(names(), (std::vector<std::string>{"b*", "a", "c"}));

    {
        log::Capture capture;
        // A neighbour without a route here is logged and changes neither order nor selection, as
        // the next check shows.
        guard->set_selected(peer("stranger"));
        EXPECT_TRUE(
            capture.contains("Failed to select route entry with given route key, no such entry"));
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"b*", "a", "c"}));

    // Removing the first moves the last into its place: no selection until the next one.
    guard->update_routes([&](RouteList& list, RouteTimers& timers) {
        // From b*, a, c the last entry c takes the place of b, which leaves c, a. The selection
        // went with b and does not pass to c.
        list.remove(b_, timers);
        return true;
    });
    EXPECT_EQ(names(), (std::vector<std::string>{"c", "a"}));
    EXPECT_FALSE(table.selected_route(ip("400:6::1")).has_value());

    guard->set_selected(a_);
    guard->unselect();
    // Selecting put a in front again; unselecting clears the mark and leaves the order.
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "c"}));
    // The timers of a and c; the one of b stopped when its route was removed.
    EXPECT_EQ(table.running_timers(), 2u);
}

TEST_F(RoutingTableTest, RemovingTheLastRouteRemovesTheSubnet) {
    RoutingTable table(expired_.sink());
    const auto s = subnet("400:7::/64");
    add(table, s, {a_});
    {
        auto guard = table.routes_mut(s);
        ASSERT_TRUE(guard.has_value());
        guard->update_routes([&](RouteList& list, RouteTimers& timers) {
            list.remove(a_, timers);
            return true;
        });
        // Gone at once, while the guard is still held; later edits do nothing.
        EXPECT_TRUE(table.routes(s).is_nothing());
        // This guard has outlived its subnet. The false result tells the caller that nothing was
        // applied, and the insert does not bring the subnet back.
        EXPECT_FALSE(guard->update_routes([&](RouteList& list, RouteTimers& timers) {
            list.insert(route(s, a_, 1), timers);
            return true;
        }));
    }
    EXPECT_TRUE(table.routes(s).is_nothing());
    EXPECT_FALSE(table.routes_mut(s).has_value());
    EXPECT_EQ(table.running_timers(), 0u);
}

TEST_F(RoutingTableTest, ReaderSnapshotOutlivesSwaps) {
    RoutingTable table(expired_.sink());
    const auto s = subnet("400:8::/64");
    add(table, s, {a_});
    // Taken before the edit, the snapshot has to keep its one route with metric 10 whatever
    // happens to the table.
    RouteListSnapshot before = table.routes(s).routes();
    {
        auto guard = table.routes_mut(s);
        guard->update_routes([&](RouteList& list, RouteTimers& timers) {
            list.insert(route(s, b_, 20), timers);
            // Changes the list under edit, not the one readers hold: the old snapshot still says
            // 10 below, and a new lookup says 99.
            list.at_mut(0)->metric = Metric(99);
            return true;
        });
        // Readers see the new list at once, while the guard is still held.
        EXPECT_EQ(table.routes(s).routes()->size(), 2u);
    }
    ASSERT_EQ(before->size(), 1u);
    EXPECT_EQ((*before)[0].metric, Metric(10));
    EXPECT_EQ((*table.routes(s).routes())[0].metric, Metric(99));
}

TEST_F(RoutingTableTest, QueriedThenNoRouteThenGone) {
    Timings timings;
    // With the query due at 100 ms this puts the end of the no-route state at 100 + 150 = 250 ms.
    // The clock stops 1 ms short of both times and then steps onto them.
    timings.no_route_expiry = 150ms;
    RoutingTable table(expired_.sink(), timings, time_);
    const auto s = subnet("400:9::/64");
    const auto start = clock_->now();
    table.mark_queried(s, start + 100ms);

    auto looked = table.routes(s);
    ASSERT_TRUE(looked.is_queried());
    EXPECT_EQ(looked.instant(), start + 100ms);
    EXPECT_TRUE(table.best_routes(ip("400:9::1")).is_queried());
    EXPECT_EQ(table.read().iter().queried().size(), 1u);

    clock_->advance(99ms);
    EXPECT_TRUE(table.routes(s).is_queried());
    clock_->advance(1ms);
    // Stepping the clock makes the timer due, but its change to the table may follow a moment
    // later, hence the polling.
    ASSERT_TRUE(test::eventually([&] { return table.routes(s).is_no_route(); }));
    // No route for no_route_expiry from the moment the query timed out.
    const auto no_route = table.routes(s).instant();
    // Counted from the query's own deadline and not from when the timer got to run, so a delay
    // does not add up.
    EXPECT_EQ(no_route, start + 250ms);
    EXPECT_EQ(table.read().iter().no_route().size(), 1u);

    clock_->advance(149ms);
    EXPECT_TRUE(table.routes(s).is_no_route());
    clock_->advance(1ms);
    ASSERT_TRUE(test::eventually([&] { return table.routes(s).is_nothing(); }));
    EXPECT_EQ(table.read().size(), 0u);
    EXPECT_EQ(table.running_timers(), 0u);
}

TEST_F(RoutingTableTest, QueryOnARoutedSubnetChangesNothing) {
    Timings timings;
    timings.no_route_expiry = 20ms;
    RoutingTable table(expired_.sink(), timings, time_);
    const auto s = subnet("400:a::/64");
    add(table, s, {a_}, clock_->now() + 1h);
    table.mark_queried(s, clock_->now() + 10ms);
    // 100 ms is past both the query's end at 10 ms and the 30 ms at which a no-route state would
    // have ended.
    clock_->advance(100ms);
    // Waiting until just the route's timer is left makes sure the query's timer is done before the
    // next line claims that it changed nothing.
    ASSERT_TRUE(test::eventually([&] { return table.running_timers() == 1; }));
    EXPECT_TRUE(table.routes(s).is_routes());

    // A route arriving while queried replaces the query; its late timers leave it alone.
    const auto q = subnet("400:b::/64");
    table.mark_queried(q, clock_->now() + 30ms);
    add(table, q, {a_}, clock_->now() + 1h);
    // Well past 30 + 20 = 50 ms, so both stages of the replaced query would have shown by now.
    clock_->advance(150ms);
    // One route timer for each of the two subnets.
    ASSERT_TRUE(test::eventually([&] { return table.running_timers() == 2; }));
    EXPECT_TRUE(table.routes(q).is_routes());
    EXPECT_TRUE(table.routes(s).is_routes());
}

TEST_F(RoutingTableTest, LateQueryTimerDoesNotCutANewerQueryShort) {
    Timings timings;
    // So long that a no-route state set by mistake would still be there when the test looks, and
    // could not pass unnoticed.
    timings.no_route_expiry = 1h;
    RoutingTable table(expired_.sink(), timings, time_);
    const auto s = subnet("400:c::/64");
    const auto start = clock_->now();
    table.mark_queried(s, start + 150ms);
    // A route arrives and goes again; then a new query is sent with a later time-out.
    add(table, s, {a_}, start + 1h);
    {
        auto guard = table.routes_mut(s);
        guard->update_routes([&](RouteList& list, RouteTimers& timers) {
            list.remove(a_, timers);
            return true;
        });
    }
    table.mark_queried(s, start + 800ms);
    // The first query's timer comes due and must leave the newer query alone.
    clock_->advance(400ms);
    // The timer of the first query is done, and the one left belongs to the second.
    ASSERT_TRUE(test::eventually([&] { return table.running_timers() == 1; }));
    EXPECT_TRUE(table.routes(s).is_queried());
    // Brings the clock to 799 ms, 1 ms before the second query ends.
    clock_->advance(399ms);
    EXPECT_TRUE(table.routes(s).is_queried());
    clock_->advance(1ms);
    ASSERT_TRUE(test::eventually([&] { return table.routes(s).is_no_route(); }));
    // Measured from the second deadline: had the first one counted, this would be 150 ms plus the
    // hour.
    EXPECT_EQ(table.routes(s).instant(), start + 800ms + 1h);
}

TEST_F(RoutingTableTest, ReArmedTimerFiresOnceAtTheLastDeadline) {
    RoutingTable table(expired_.sink(), default_timings(), time_);
    const auto s = subnet("400:d::/64");
    const auto start = clock_->now();
    add(table, s, {a_}, start + 200ms);
    auto rearm = [&](Instant at) {
        auto guard = table.routes_mut(s);
        guard->update_routes([&](RouteList& list, RouteTimers& timers) {
            // The deadline is changed through the timers handed to the edit, so the running timer
            // moves along with the entry.
            list.find_mut(a_)->set_expires(at, timers);
            return true;
        });
    };
    rearm(start + 400ms);
    rearm(start + 700ms);
    // Three deadlines were set, but the timer was moved each time and not added to.
    EXPECT_EQ(table.running_timers(), 1u);

    // At 699 ms the deadlines of 200 and 400 ms have passed as well, so a timer left from either
    // would have sent its key.
    clock_->advance(699ms);
    EXPECT_FALSE(expired_.receive(50ms).has_value());
    clock_->advance(1ms);
    auto key = expired_.receive(3000ms);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, (RouteKey{s, a_}));
    clock_->advance(1s);
    EXPECT_FALSE(expired_.receive(100ms).has_value());
    // The total sent shows a second firing even if its key was not received above.
    EXPECT_EQ(expired_.sent(), 1u);
    // The timer does not change the list; the router decides.
    EXPECT_EQ(table.routes(s).routes()->size(), 1u);
}

TEST_F(RoutingTableTest, ExpiryWaitsForRoomAndGivesUpWhenStopped) {
    RoutingTable table(expired_.sink(), default_timings(), time_);
    const auto now = clock_->now();
    // The three routes fall due at 0, 20 and 40 ms, so the one step below makes them all due.
    add(table, subnet("400:e:1::/64"), {a_}, now);
    add(table, subnet("400:e:2::/64"), {a_}, now + 20ms);
    add(table, subnet("400:e:3::/64"), {a_}, now + 40ms);
    clock_->advance(40ms);
    // The first key fills the channel; the second waits for room.
    ASSERT_TRUE(test::eventually([&] { return expired_.buffered() == 1; }));
    // Real time, not clock_: it gives the other timers a chance to send if they did not wait for
    // room.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(expired_.sent(), 1u);
    // Stop the waiting one: it never arrives, the third one does.
    {
        auto guard = table.routes_mut(subnet("400:e:2::/64"));
        guard->update_routes([&](RouteList& list, RouteTimers& timers) {
            // The new deadline withdraws the key that was due, although its timer had already run
            // out and was waiting to send.
            list.find_mut(a_)->set_expires(clock_->now() + 1h, timers);
            return true;
        });
    }
    // Taking the first key makes the room that the third is waiting for.
    auto first = expired_.receive(1000ms);
    auto second = expired_.receive(1000ms);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->subnet, subnet("400:e:1::/64"));
    EXPECT_EQ(second->subnet, subnet("400:e:3::/64"));
    EXPECT_FALSE(expired_.receive(200ms).has_value());
}

TEST_F(RoutingTableTest, DroppingTheTableStopsEveryTimerSilently) {
    {
        RoutingTable table(expired_.sink(), default_timings(), time_);
        for (int i = 0; i < 50; ++i) {
            auto s = subnet(fmt::format("400:f:{:x}::/64", i).c_str());
            add(table, s, {a_, b_}, clock_->now() + 400ms);
        }
        table.mark_queried(subnet("400:f:ffff::/64"), clock_->now() + 300ms);
        // 50 subnets with two routes make 100 timers, and the query adds one.
        EXPECT_EQ(table.running_timers(), 101u);
        // The copy goes at the end of the same block and must not keep timers running beyond it.
        auto clone = table;
        (void)clone;
    }
    // Every deadline passes after the drop: a timer that survived would fire at once.
    clock_->advance(1s);
    EXPECT_FALSE(expired_.receive(200ms).has_value());
    // Checks what was sent as well as what was received, so a key on its way can't be missed.
    EXPECT_EQ(expired_.sent(), 0u);
}

TEST_F(RoutingTableTest, ReplacingASubnetStopsTheOldTimers) {
    RoutingTable table(expired_.sink(), default_timings(), time_);
    const auto s = subnet("400:10::/64");
    add(table, s, {a_}, clock_->now() + 150ms);
    // A second add_subnet for the same subnet replaces the first list wholesale.
    add(table, s, {b_}, clock_->now() + 1h);
    // The timer of b alone: the one for a stopped when the list was replaced, before it came due.
    EXPECT_EQ(table.running_timers(), 1u);
    clock_->advance(200ms);
    EXPECT_FALSE(expired_.receive(200ms).has_value());
    ASSERT_TRUE(table.routes(s).is_routes());
    EXPECT_EQ((*table.routes(s).routes())[0].neighbour, b_);
}

TEST_F(RoutingTableTest, WriteGuardWalkRemovesEmptiedSubnets) {
    RoutingTable table(expired_.sink());
    add(table, subnet("400:11:1::/64"), {a_});  // only via a, unselected: leaves
    // The guard lives for this one statement, so the change is published before the walk begins.
    table.routes_mut(subnet("400:11:1::/64"))->unselect();
    add(table, subnet("400:11:2::/64"), {b_, a_});  // selected via b: a's route goes
    add(table, subnet("400:11:3::/64"), {a_, b_});  // selected via a: retracted
    std::vector<Subnet> retracted;
    {
        auto guard = table.write();
        for (auto& entry : guard.iter_mut()) {
            // The result says whether the entry is to be reported, not whether the edit counts:
            // the removal below returns false and is kept all the same. Of the three subnets, just
            // the third is reported as changed.
            bool changed = entry.update_routes([&](RouteList& list, RouteTimers& timers) {
                auto r = list.find_mut(a_);
                if (!r) {
                    return false;
                }
                // A selected route stays in its place as a retraction, where it can still be
                // announced, and gets a new deadline to go with it. An unselected one is simply
                // removed.
                if ((*r)->selected) {
                    (*r)->metric = Metric::infinite();
                    r->set_expires(Clock::now() + 1h, timers);
                    return true;
                }
                // For the first subnet this was the last route, so the subnet goes with it; the
                // second keeps its route through b.
                list.remove(a_, timers);
                return false;
            });
            if (changed) {
                retracted.push_back(entry.subnet());
            }
        }
        // Published only when the guard goes.
        EXPECT_TRUE(table.routes(subnet("400:11:1::/64")).is_routes());
    }
    EXPECT_EQ(retracted, (std::vector<Subnet>{subnet("400:11:3::/64")}));
    EXPECT_TRUE(table.routes(subnet("400:11:1::/64")).is_nothing());
    EXPECT_EQ(table.routes(subnet("400:11:2::/64")).routes()->size(), 1u);
    auto third = table.routes(subnet("400:11:3::/64")).routes();
    ASSERT_EQ(third->size(), 2u);
    // Retracting keeps the route selected and in front, with the other route behind it.
    EXPECT_TRUE((*third)[0].metric.is_infinite());
    EXPECT_TRUE((*third)[0].selected);

    auto listed = table.read().iter().routes();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].first, subnet("400:11:2::/64"));
    EXPECT_EQ(listed[1].first, subnet("400:11:3::/64"));
}

TEST_F(RoutingTableTest, ReadViewsAreInPrefixOrder) {
    RoutingTable table(expired_.sink());
    add(table, subnet("400:2::/64"), {a_});
    add(table, subnet("400:1::/64"), {a_});
    add(table, subnet("400:1::/48"), {a_});
    table.mark_queried(subnet("400:3::/64"), Clock::now() + 1h);
    auto guard = table.read();
    // Later changes do not show in an earlier read guard.
    add(table, subnet("400:0::/64"), {a_});
    auto routes = guard.iter().routes();
    ASSERT_EQ(routes.size(), 3u);
    // For equal addresses the shorter prefix comes first, although the /48 was added last.
    EXPECT_EQ(routes[0].first, subnet("400:1::/48"));
    EXPECT_EQ(routes[1].first, subnet("400:1::/64"));
    EXPECT_EQ(routes[2].first, subnet("400:2::/64"));
    EXPECT_EQ(guard.iter().queried().size(), 1u);
    EXPECT_TRUE(guard.iter().no_route().empty());
    // Four subnets with routes and one queried: the size counts both kinds, and a new read guard
    // sees the late addition.
    EXPECT_EQ(table.read().size(), 5u);
}

TEST(RoutingTableLifetime, AGoneTableLeavesNoPeerInAnIdleThread) {
    // These are declared outside the block because the reader thread still uses them after the
    // table has gone.
    std::optional<PeerRef> weak;
    std::mutex mutex;
    std::condition_variable changed;
    bool looked = false;
    bool release = false;
    std::thread reader;
    {
        auto factory = std::make_unique<test::PeerFactory>();
        KeyChannel<RouteKey> expired;
        RoutingTable table(expired.sink());
        {
            Peer p = factory->make("gone");
            // A weak reference does not keep the peer alive. Once p goes at the end of this block,
            // the table must be what holds the peer.
            weak = p.refer();
            add(table, subnet("400:30::/64"), {p});
        }
        reader = std::thread([&] {
            { EXPECT_TRUE(table.best_routes(ip("400:30::1")).is_routes()); }
            std::unique_lock lock(mutex);
            looked = true;
            changed.notify_all();
            // Idle from here on: its snapshot cache still names the table.
            changed.wait(lock, [&] { return release; });
        });
        std::unique_lock lock(mutex);
        // The condition is tested before waiting, so a notification sent earlier is not lost.
        changed.wait(lock, [&] { return looked; });
        lock.unlock();
        // The table goes, then the parked link task with its own handle.
    }
    // Checked while the reader is still parked. It has to be EXPECT: an ASSERT would return before
    // join, and destroying a running std::thread ends the process.
    EXPECT_FALSE(weak->upgrade().has_value());
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the reader can't miss the change between testing the condition
        // and going to sleep.
        release = true;
    }
    changed.notify_all();
    reader.join();
}

TEST(RoutingTableLifetime, ATableMadeAndDroppedOnAFreshThread) {
    // Another thread's cache is known (ours, by a lookup); the new thread never looked
    // anything up before its table goes.
    KeyChannel<RouteKey> here;
    RoutingTable registered(here.sink());
    EXPECT_TRUE(registered.routes(subnet("400:31::/64")).is_nothing());
    // There is nothing to assert: the test passes if the table can go on a thread whose cache was
    // never set up.
    std::thread([] {
        KeyChannel<RouteKey> expired;
        RoutingTable table(expired.sink());
    }).join();
    std::thread([] {
        KeyChannel<RouteKey> expired;
        RoutingTable table(expired.sink());
        // Starts a timer without a lookup, so the table goes with work pending and the thread's
        // cache still unused.
        table.mark_queried(subnet("400:31::/64"), Clock::now() + 1h);
    }).join();
}

TEST(RoutingTableDeath, Ipv4IsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KeyChannel<RouteKey> expired;
    RoutingTable table(expired.sink());
    // Each check runs in a child process, so the table here stays usable for the next. These calls
    // refuse IPv4 outright, unlike the exact lookup with routes(), which finds nothing.
    EXPECT_DEATH(table.best_routes(ip("10.0.0.1")), "Only IPv6 is supported currently");
    EXPECT_DEATH(table.routes_mut(subnet("10.0.0.0/8")), "IP v4 addresses are not supported");
    EXPECT_DEATH(table.add_subnet(subnet("10.0.0.0/8"), test::secret()),
                 "IP v4 addresses are not supported");
    EXPECT_DEATH(table.mark_queried(subnet("10.0.0.0/8"), Clock::now()),
                 "IP v4 addresses are not supported");
}

TEST(ExpiredKeyChannel, TimersFeedTheRoutersBoundedChannels) {
    auto [route_tx, route_rx] = Channel<RouteKey>::bounded(1);
    // A pair, not a structured binding: clang 14 cannot capture one in a lambda.
    auto source_tx_source_rx = Channel<SourceKey>::bounded(1);
    auto& source_tx = source_tx_source_rx.first;
    auto& source_rx = source_tx_source_rx.second;
    const Peer a = peer("a");
    RoutingTable table(expired_key_sink(route_tx));
    SourceTable sources(expired_key_sink(source_tx), [] {
        // Called on the spot to change one field of the defaults; 10 ms lets the source key expire
        // within the test.
        Timings t;
        t.source_key_expiry = 10ms;
        return t;
    }());
    const auto now = Clock::now();
    for (int i = 0; i < 3; ++i) {
        // Already due when added, so three timers compete for a channel with one place.
        add(table, subnet(fmt::format("400:20:{}::/64", i).c_str()), {a}, now);
    }
    sources.insert(SourceKey{subnet("400:20::/64"), router(1)},
                   FeasibilityDistance{Metric(1), SeqNo(1)});

    // Capacity 1: the keys come one after the other as the router takes them.
    std::vector<Subnet> got;
    const auto end = Clock::now() + 5s;
    // The time limit makes a lost key fail the count below instead of hanging the test.
    while (got.size() < 3 && Clock::now() < end) {
        if (auto key = route_rx.try_receive()) {
            got.push_back(key->subnet);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    // Just the number is checked, since the keys may arrive in another order than the routes were
    // added.
    ASSERT_EQ(got.size(), 3u);
    ASSERT_TRUE(test::eventually([&] { return source_rx.try_receive().has_value(); }));

    // A closed channel is an error for the timer, not for the table.
    route_rx.reset();
    // Has to be in place before the route is added, because its timer is due at once and may log
    // straight away.
    log::Capture capture;
    add(table, subnet("400:21::/64"), {a}, Clock::now());
    EXPECT_TRUE(test::eventually(
        [&] { return capture.contains("Failed to send expired route key on cleanup channel"); }));
    // The key could not be delivered, yet the route stays: a timer reports an expiry and leaves
    // the list as it is.
    EXPECT_TRUE(table.routes(subnet("400:21::/64")).is_routes());
}

}  // namespace
}  // namespace ravelnet
