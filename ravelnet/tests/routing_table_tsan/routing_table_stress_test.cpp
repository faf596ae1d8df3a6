// Readers doing longest-prefix lookups while writers add, re-stamp, retract and remove
// subnets, route timers fire and a consumer handles the expired keys. Run under
// ThreadSanitizer; every list a reader sees must be one that a writer published whole.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/routing_support.hpp"
#include "ravelnet/routing_table/routing_table.hpp"

namespace ravelnet {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address_v6;

// Subnet numbers run from 0 to 255, so address() puts them wholly in byte 5 and leaves byte 4 at
// zero.
constexpr int kSubnets = 256;
constexpr int kPeers = 4;

// Every list is written whole with one stamp: entry i has seqno = stamp, metric = stamp % 1000
// + i (all infinite for an odd stamp, a retraction), and the list holds stamp % kPeers + 1
// entries, the first one selected.
std::size_t size_for(std::uint16_t stamp) {
    // Stamp 6 gives three entries with metrics 6, 7 and 8; stamp 7 gives four infinite ones. The
    // result stays within 1 to kPeers, so it is a valid bound for indexing peers.
    return stamp % kPeers + 1;
}

// Bytes 4 and 5 carry the subnet and bytes 8 to 15 the host, lowest byte first; the rest of the
// prefix is fixed. address(18, h) lies in 401:0:12::/64 for any h.
address_v6 address(int subnet, std::uint64_t host) {
    address_v6::bytes_type b{};
    b[0] = 0x04;
    b[1] = 0x01;
    b[4] = static_cast<unsigned char>(subnet >> 8);
    b[5] = static_cast<unsigned char>(subnet);
    for (int i = 0; i < 8; ++i) {
        b[8 + i] = static_cast<unsigned char>(host >> (8 * i));
    }
    return address_v6(b);
}

Subnet subnet_of(int n) {
    // Every 16th is a /40 around many of the /64s, so that lookups take both paths.
    if (n % 16 == 0) {
        address_v6::bytes_type b = address(n, 0).to_bytes();
        // A /40 ends after byte 4, so byte 5 must be cleared to leave no bits beyond the prefix.
        // As byte 4 is zero for every n below 256, n = 0, 16, ... 240 all name the same /40, and
        // an address drawn for one of them has no /64 of its own.
        b[5] = 0;
        return Subnet::create(address_v6(b), 40).value();
    }
    return Subnet::create(address(n, 0), 64).value();
}

// State shared by all threads of the stress test. The peers are filled in before any thread starts
// and only read afterwards, so they need no lock; the counters and the stop flag are atomic. The
// channel precedes the table so that it outlives the table holding its sink.
struct Fixture {
    test::KeyChannel<RouteKey> expired{1};
    RoutingTable table{expired.sink()};
    std::vector<Peer> peers;
    // Each restamp takes the next value, so concurrent writers get different stamps until the 16
    // bits wrap from 65535 to 0. The wrap is harmless, because the checks use only the stamp found
    // in the list.
    std::atomic<std::uint16_t> stamps{1};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> lookups{0};
    std::atomic<std::uint64_t> failures{0};

    Fixture() {
        for (int i = 0; i < kPeers; ++i) {
            peers.push_back(test::peer(std::string("p").append(std::to_string(i))));
        }
    }

    // Runs inside an update_routes callback. The list is emptied and refilled one entry at a time,
    // so a reader that could see it midway would find a wrong size or mixed stamps and count a
    // failure.
    bool restamp(RouteList& list, RouteTimers& timers, const Subnet& s, std::mt19937_64& rng) {
        const auto stamp = stamps.fetch_add(1);
        // Goes through all peers, whatever the old list's size, because the new list may be
        // shorter: going from stamp 7 to stamp 8 shrinks it from four entries to one.
        for (int i = 0; i < kPeers; ++i) {
            list.remove(peers[i], timers);
        }
        for (std::size_t i = 0; i < size_for(stamp); ++i) {
            const bool retracted = stamp % 2 == 1;
            // Some routes expire within milliseconds, so the timers keep firing.
            const auto expires = Clock::now() + std::chrono::milliseconds(rng() % 200);
            list.insert(RouteEntry{SourceKey{s, RouterId{}}, peers[i],
                                   retracted ? Metric::infinite()
                                             : Metric(static_cast<std::uint16_t>(stamp % 1000 + i)),
                                   SeqNo(stamp), i == 0, expires},
                        timers);
        }
        return true;
    }

    // A list published whole: one stamp, the right size, only the first selected.
    bool consistent(const RouteList& list, const Subnet& s) const {
        if (list.empty()) {
            return true;  // a subnet that is just leaving
        }
        // The expected list is rebuilt from the first entry's seqno alone, so readers need no
        // record of what was published. A mix of stamps 6 and 10, both three entries long, still
        // fails on the seqno of a later entry.
        const auto stamp = list[0].seqno.value();
        if (list.size() != size_for(stamp)) {
            return false;
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& e = list[i];
            const bool retracted = stamp % 2 == 1;
            const Metric want = retracted ? Metric::infinite()
                                          : Metric(static_cast<std::uint16_t>(stamp % 1000 + i));
            // Order counts as well: entry i must belong to peers[i], as restamp inserted it. The
            // size check above keeps i within peers.
            if (e.seqno.value() != stamp || e.metric != want || e.selected != (i == 0) ||
                !(e.source.subnet == s) || !(e.neighbour == peers[i])) {
                return false;
            }
        }
        return true;
    }
};

TEST(RoutingTableStress, ReadersSeeWholeListsWhileWritersChurn) {
    Fixture f;
    std::vector<std::thread> threads;

    for (int r = 0; r < 8; ++r) {
        // The loop variable is captured by value because it changes while the thread starts; f
        // outlives the threads, which are joined before the test returns.
        threads.emplace_back([&f, r] {
            std::mt19937_64 rng(100 + r);
            std::uint64_t n = 0;
            while (!f.stop.load(std::memory_order_relaxed)) {
                const int s = static_cast<int>(rng() % kSubnets);
                const auto a = address(s, rng());
                auto found = f.table.best_routes(a);
                if (found.is_routes()) {
                    const auto& list = *found.routes();
                    if (!list.empty()) {
                        // The owner is read from the list, not computed from s: the match may be
                        // the /64 or, when that is absent, the /40 around it.
                        const Subnet owner = list[0].source.subnet;
                        if (!owner.contains_ip(a) || !f.consistent(list, owner)) {
                            f.failures.fetch_add(1);
                        }
                    }
                }
                // This is a second lookup, and a writer may have published in between, so its
                // result is checked by itself and not compared with the list above.
                if (auto sel = f.table.selected_route(a)) {
                    if (!sel->selected || !sel->source.subnet.contains_ip(a)) {
                        f.failures.fetch_add(1);
                    }
                }
                if (++n % 4096 == 0) {
                    // A whole walk: sorted, each subnet once, every list whole.
                    auto all = f.table.read().iter().routes();
                    for (std::size_t i = 0; i < all.size(); ++i) {
                        // Strict ordering of neighbouring keys rules out duplicates as well as
                        // disorder.
                        if ((i > 0 && !(all[i - 1].first < all[i].first)) ||
                            !f.consistent(*all[i].second, all[i].first)) {
                            f.failures.fetch_add(1);
                        }
                    }
                }
            }
            // Added once at the end, which keeps the readers from contending on a shared counter
            // during the run.
            f.lookups.fetch_add(n);
        });
    }

    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&f, w] {
            // Seeds 100 to 107, 200 to 203 and 300 give every thread its own sequence.
            std::mt19937_64 rng(200 + w);
            while (!f.stop.load(std::memory_order_relaxed)) {
                const Subnet s = subnet_of(static_cast<int>(rng() % kSubnets));
                auto edit = [&](RouteList& list, RouteTimers& timers) {
                    return f.restamp(list, timers, s, rng);
                };
                switch (rng() % 8) {
                    case 0:
                    case 1:
                    case 2:  // add or re-stamp
                        // routes_mut yields nothing for a subnet that is not in the table, as at
                        // the start of the run, and the list is then created through add_subnet.
                        if (auto guard = f.table.routes_mut(s)) {
                            guard->update_routes(edit);
                        } else {
                            auto added = f.table.add_subnet(s, test::secret());
                            added.update_routes(edit);
                        }
                        break;
                    case 3:
                    case 4:  // remove every route: the subnet leaves
                        if (auto guard = f.table.routes_mut(s)) {
                            guard->update_routes([&](RouteList& list, RouteTimers& timers) {
                                // Entries only ever belong to these peers, so removing each of
                                // them leaves the list empty.
                                for (const auto& p : f.peers) {
                                    list.remove(p, timers);
                                }
                                return true;
                            });
                        }
                        break;
                    case 5:
                        // Called whether or not s is present, with a time 0 to 19 ms ahead.
                        f.table.mark_queried(s,
                                             Clock::now() + std::chrono::milliseconds(rng() % 20));
                        break;
                    case 6:
                        // Only the first writer walks; for the other three this case does nothing.
                        // The write guard is held for the whole walk, which re-stamps about one
                        // entry in eight.
                        if (w == 0) {  // a dead-peer style walk over everything
                            auto guard = f.table.write();
                            for (auto& entry : guard.iter_mut()) {
                                if (rng() % 8 == 0) {
                                    entry.update_routes([&](RouteList& list, RouteTimers& timers) {
                                        return f.restamp(list, timers, entry.subnet(), rng);
                                    });
                                }
                            }
                        }
                        break;
                    default:
                        std::this_thread::yield();
                        break;
                }
            }
        });
    }

    // The router's part: expired keys re-stamp their subnet's list.
    threads.emplace_back([&f] {
        std::mt19937_64 rng(300);
        while (!f.stop.load(std::memory_order_relaxed)) {
            // The bounded wait lets the thread notice the stop flag even when no key arrives.
            auto key = f.expired.receive(10ms);
            if (!key) {
                continue;
            }
            // The subnet may have left since its timer fired; the key is then dropped and the
            // subnet is not added again.
            if (auto guard = f.table.routes_mut(key->subnet)) {
                guard->update_routes([&](RouteList& list, RouteTimers& timers) {
                    return f.restamp(list, timers, key->subnet, rng);
                });
            }
        }
    });

    std::this_thread::sleep_for(3s);
    f.stop = true;
    for (auto& t : threads) {
        t.join();
    }
    // Read after the joins, since readers add to lookups only on leaving their loop. The two lower
    // bounds keep the test from passing when readers or timers did nothing.
    EXPECT_EQ(f.failures.load(), 0u);
    EXPECT_GT(f.lookups.load(), 1000u);
    EXPECT_GT(f.expired.sent(), 0u);
}

}  // namespace
}  // namespace ravelnet
