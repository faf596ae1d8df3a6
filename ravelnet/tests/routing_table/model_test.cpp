// Seeded random inserts, retractions, removals, selections and lookups against a brute-force
// model of the table.
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "../support/routing_support.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/routing_table/routing_table.hpp"

namespace ravelnet {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address_v6;

// The peer is an index into the peers of run(), which lets the model compare neighbours as plain
// numbers.
struct ModelRoute {
    int peer;
    std::uint16_t metric;
};
// The order of routes is part of the model: it has to follow the moves that the table makes on
// selection and removal, since expect_same compares entry by entry.
struct ModelList {
    std::vector<ModelRoute> routes;
    bool selected = false;  // routes[0] is selected
};

// Addresses drawn from a small space so that prefixes overlap often.
address_v6 random_address(std::mt19937_64& rng) {
    // The choices below multiply to 2 * 4 * 2 * 3 * 2 = 96 addresses, few enough for subnets to be
    // hit again and again.
    address_v6::bytes_type b{};
    b[0] = 0x04;
    b[1] = static_cast<unsigned char>(rng() % 2);
    b[2] = static_cast<unsigned char>(rng() % 4);
    // 0x80 is the first bit of byte 5, the 41st of the address, so a /41 tells the two values
    // apart while a /24 covers both.
    b[5] = static_cast<unsigned char>(rng() % 2 == 0 ? 0 : 0x80);
    b[7] = static_cast<unsigned char>(rng() % 3);
    b[15] = static_cast<unsigned char>(rng() % 2);
    return address_v6(b);
}

Subnet random_subnet(std::mt19937_64& rng) {
    // The lengths go from one /7 over the whole space to 96 single addresses, 235 prefixes in all.
    // Several lengths split the space alike, such as /41 and /48 or /64 and /127, which gives
    // nested subnets over the same addresses.
    static const std::uint8_t lengths[] = {7, 16, 24, 41, 48, 64, 127, 128};
    auto len = lengths[rng() % std::size(lengths)];
    return Subnet::create(random_address(rng), len).value();
}

// Holds no empty list between steps: an insert fills the list it creates, and a removal erases the
// list it empties. A subnet in the map is therefore one the table should report as having routes.
class Model {
  public:
    std::map<Subnet, ModelList> lists;

    // The longest subnet containing the address.
    std::optional<Subnet> match(const address_v6& a) const {
        std::optional<Subnet> best;
        for (const auto& [s, l] : lists) {
            // The strict comparison needs no tie-break, because two prefixes of one length that
            // hold the same address are the same prefix.
            if (s.contains_ip(a) && (!best || s.prefix_len() > best->prefix_len())) {
                best = s;
            }
        }
        return best;
    }
};

void expect_same(const RouteList& got, const ModelList& want, const std::vector<Peer>& peers) {
    // Stops before the loop could index past the shorter list. It returns from this helper alone,
    // which is why run() looks for fatal failures after each step.
    ASSERT_EQ(got.size(), want.routes.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].neighbour, peers[want.routes[i].peer]) << "entry " << i;
        EXPECT_EQ(got[i].metric.value(), want.routes[i].metric) << "entry " << i;
        EXPECT_EQ(got[i].selected, want.selected && i == 0) << "entry " << i;
    }
}

// Makes the same change to table and model in each step, or looks something up in both. Draws are
// plain rng() % n, so a seed repeats the same steps with another standard library too, and the
// trace names the seed to rerun.
void run(std::uint64_t seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // Selecting an absent neighbour logs an error; keep the output quiet.
    log::Capture quiet{log::Filter(log::LevelFilter::off)};
    std::mt19937_64 rng(seed);
    test::KeyChannel<RouteKey> expired;
    RoutingTable table(expired.sink());
    Model model;
    std::vector<Peer> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(test::peer(std::string("p").append(std::to_string(i))));
    }
    RouterId::Bytes id{};
    const RouterId origin(id);
    // Some lookups are kept, with what the model said then: a lookup is a snapshot, which
    // later edits of its subnet and of its neighbours in the map leave as it was.
    std::vector<std::pair<RouteLookup, ModelList>> held;

    for (int step = 0; step < 4000; ++step) {
        const Subnet s = random_subnet(rng);
        const int p = static_cast<int>(rng() % peers.size());
        // Looked up before the step changes anything. The insert case goes through model.lists[s]
        // instead, as this may be end().
        auto it = model.lists.find(s);
        // Two of the six values insert, so subnets gather several routes before removals empty
        // them.
        switch (rng() % 6) {
            case 0:
            case 1: {  // a route through p, inserted or updated
                const auto metric = static_cast<std::uint16_t>(rng() % 1000);
                auto change = [&](RouteList& list, RouteTimers& timers) {
                    // Looking first keeps one entry per neighbour. An update leaves place and
                    // selection alone, and a new route goes to the end, as push_back does in the
                    // model.
                    if (auto r = list.find_mut(peers[p])) {
                        (*r)->metric = Metric(metric);
                    } else {
                        // An hour is far longer than the run, so no timer fires and the count of
                        // timers at the end is exact.
                        list.insert(RouteEntry{SourceKey{s, origin}, peers[p], Metric(metric),
                                               SeqNo(1), false, Clock::now() + 1h},
                                    timers);
                    }
                    return true;
                };
                // An existing list must be edited through routes_mut, since add_subnet would
                // replace it and lose the other routes.
                if (auto guard = table.routes_mut(s)) {
                    guard->update_routes(change);
                } else {
                    auto added = table.add_subnet(s, test::secret());
                    added.update_routes(change);
                }
                auto& l = model.lists[s];
                auto r = std::find_if(l.routes.begin(), l.routes.end(),
                                      [&](const ModelRoute& m) { return m.peer == p; });
                if (r != l.routes.end()) {
                    r->metric = metric;
                } else {
                    l.routes.push_back(ModelRoute{p, metric});
                }
                break;
            }
            case 2: {  // retraction
                if (auto guard = table.routes_mut(s)) {
                    guard->update_routes([&](RouteList& list, RouteTimers&) {
                        if (auto r = list.find_mut(peers[p])) {
                            (*r)->metric = Metric::infinite();
                        }
                        return true;
                    });
                }
                if (it != model.lists.end()) {
                    for (auto& r : it->second.routes) {
                        if (r.peer == p) {
                            // The value that Metric::infinite() has to show. Inserted metrics stay
                            // below 1000, so it can't be mistaken for one of them.
                            r.metric = 0xFFFF;
                        }
                    }
                }
                break;
            }
            case 3: {  // removal
                if (auto guard = table.routes_mut(s)) {
                    guard->update_routes([&](RouteList& list, RouteTimers& timers) {
                        list.remove(peers[p], timers);
                        return true;
                    });
                }
                if (it != model.lists.end()) {
                    auto& l = it->second.routes;
                    // The last route fills the gap: [p2*, p0, p3] without p2 becomes [p3, p0],
                    // with nothing selected.
                    auto r = std::find_if(l.begin(), l.end(),
                                          [&](const ModelRoute& m) { return m.peer == p; });
                    if (r != l.end()) {
                        // The selected route sits in front, so taking out the first entry ends the
                        // selection; taking out another keeps it.
                        if (r == l.begin()) {
                            it->second.selected = false;
                        }
                        *r = l.back();
                        l.pop_back();
                    }
                    // Comes last, since erasing the list ends the life of both l and it.
                    if (l.empty()) {
                        model.lists.erase(it);
                    }
                }
                break;
            }
            case 4: {  // selection (or clearing it)
                const bool clear = rng() % 4 == 0;
                if (auto guard = table.routes_mut(s)) {
                    if (clear) {
                        guard->unselect();
                    } else {
                        guard->set_selected(peers[p]);
                    }
                }
                if (it != model.lists.end()) {
                    auto& l = it->second;
                    if (clear) {
                        l.selected = false;
                    } else {
                        // Selecting swaps the route with the first: [p0*, p1, p2] with p2 selected
                        // becomes [p2*, p1, p0]. A neighbour that has no route here changes
                        // nothing, and an earlier selection stays.
                        auto r = std::find_if(l.routes.begin(), l.routes.end(),
                                              [&](const ModelRoute& m) { return m.peer == p; });
                        if (r != l.routes.end()) {
                            std::iter_swap(l.routes.begin(), r);
                            l.selected = true;
                        }
                    }
                }
                break;
            }
            default: {  // lookups
                const auto a = random_address(rng);
                const auto want = model.match(a);
                auto got = table.best_routes(a);
                if (!want) {
                    ASSERT_TRUE(got.is_nothing()) << a.to_string();
                    ASSERT_FALSE(table.selected_route(a).has_value());
                } else {
                    ASSERT_TRUE(got.is_routes()) << a.to_string();
                    ASSERT_FALSE(got.routes()->empty());
                    EXPECT_EQ((*got.routes())[0].source.subnet, *want) << a.to_string();
                    expect_same(*got.routes(), model.lists.at(*want), peers);
                    // About one hit in eight is kept, up to 64. The lookup is moved out here, so
                    // got must not be used below.
                    if (held.size() < 64 && rng() % 8 == 0) {
                        held.emplace_back(std::move(got), model.lists.at(*want));
                    }
                    auto selected = table.selected_route(a);
                    // The longest match alone decides: if it has no selected route there is no
                    // answer, even when a shorter prefix has one.
                    EXPECT_EQ(selected.has_value(), model.lists.at(*want).selected);
                }
                auto exact = table.routes(s);
                if (it == model.lists.end()) {
                    ASSERT_TRUE(exact.is_nothing()) << s.to_string();
                } else {
                    ASSERT_TRUE(exact.is_routes()) << s.to_string();
                    expect_same(*exact.routes(), it->second, peers);
                }
                break;
            }
        }
        // Later steps build on this state, so going on after a mismatch would bury the first
        // failure under others.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }

    for (const auto& [lookup, then] : held) {
        expect_same(*lookup.routes(), then, peers);
    }

    // The full walk agrees too, in prefix order.
    auto listed = table.read().iter().routes();
    ASSERT_EQ(listed.size(), model.lists.size());
    std::vector<Subnet> want;
    for (const auto& [s, l] : model.lists) {
        want.push_back(s);
    }
    std::vector<Subnet> got;
    for (const auto& [s, list] : listed) {
        got.push_back(s);
        expect_same(*list, model.lists.at(s), peers);
    }
    std::vector<Subnet> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    // Two separate claims: the table lists its subnets in order by itself, and after sorting they
    // are the same subnets as the model's.
    EXPECT_EQ(got, sorted);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
    std::size_t routes = 0;
    for (const auto& [s, l] : model.lists) {
        routes += l.routes.size();
    }
    // One timer for each route left: metric changes must not add timers, and removals must stop
    // theirs.
    EXPECT_EQ(table.running_timers(), routes);
}

TEST(RoutingTableModel, RandomOperationsMatchBruteForce) {
    for (std::uint64_t seed : {1ULL, 2ULL, 3ULL, 0xC0FFEEULL}) {
        run(seed);
    }
}

}  // namespace
}  // namespace ravelnet
