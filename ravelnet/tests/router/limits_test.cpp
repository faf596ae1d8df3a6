// What one neighbour can make the routing table hold: its limit of routes, the table's limit of
// subnets, and updates from keys no node can have.
#include <mutex>

#include "fixture.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::testing {
namespace {

class RouteLimitTest : public RouterTest {
  protected:
    // The peers the router reported as past their limit.
    Router& make_limited_router(std::size_t per_peer, std::size_t table) {
        max_routes_per_peer_ = per_peer;
        max_routes_ = table;
        auto& router = make_router();
        router.set_route_limit_handler([this](const Peer& peer) {
            std::lock_guard lock(mutex_);
            // The link is still open while the handler runs: its owner can find it.
            cut_alive_.push_back(peer.alive());
            cut_.push_back(peer);
        });
        return router;
    }

    // The events the capture holds that match.
    template <class F>
    static std::vector<log::Capture::Event> matching(const log::Capture& capture, F pred) {
        std::vector<log::Capture::Event> out;
        for (auto& e : capture.events()) {
            if (pred(e)) {
                out.push_back(std::move(e));
            }
        }
        return out;
    }

    std::vector<Peer> cut() {
        std::lock_guard lock(mutex_);
        return cut_;
    }

    static std::size_t routes_through(const Peer& peer) {
        return ravelnet::Neighbour(peer).route_count().load();
    }

    static std::optional<RouteEntry> selected(Router& router, const Identity& who) {
        return router.routing_table().selected_route(who.address);
    }

    bool holds(Router& router, const Identity& who, const Peer& via) {
        auto lookup = router.routing_table().routes(who.subnet);
        return lookup.is_routes() && lookup.routes()->find(via) != nullptr;
    }

    std::mutex mutex_;
    std::vector<Peer> cut_;
    std::vector<bool> cut_alive_;
};

TEST_F(RouteLimitTest, APeerPastItsLimitIsCutOffAndTheOthersKeepTheirRoutes) {
    log::Capture capture;
    auto& router = make_limited_router(3, 100);
    auto& a = add_neighbour("A");
    auto& w = add_neighbour("W");
    Identity honest;
    router.handle_incoming_update(update_from(honest, 10), w.peer());
    std::vector<Identity> flood(3);
    for (const auto& r : flood) {
        router.handle_incoming_update(update_from(r, 10), a.peer());
    }
    EXPECT_EQ(routes_through(a.peer()), 3u);
    // At its limit, A may still refresh and change the routes it has, and add a second route
    // to a subnet another neighbour gave: only a first route through A counts.
    router.handle_incoming_update(update_from(flood[0], 50, 2), a.peer());
    EXPECT_TRUE(cut().empty());
    EXPECT_TRUE(a.peer().alive());
    ASSERT_TRUE(selected(router, flood[0]));
    EXPECT_EQ(selected(router, flood[0])->metric, Metric(50));

    // One more subnet: A's link is closed, its route not installed.
    Identity over;
    router.handle_incoming_update(update_from(over, 10), a.peer());
    EXPECT_FALSE(router.routing_table().routes(over.subnet).is_routes());
    ASSERT_EQ(cut().size(), 1u);
    EXPECT_TRUE(cut()[0] == a.peer());
    EXPECT_TRUE(cut_alive_[0]);
    EXPECT_FALSE(a.peer().alive());
    auto warnings = matching(capture, [](const log::Capture::Event& e) {
        return e.level == log::Level::warn && e.field("max_routes_per_peer") == "3";
    });
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("peer"), a.peer().identifier());
    EXPECT_NE(warnings[0].message.find(a.peer().identifier()), std::string::npos);
    // What was queued from A before the cut finds it dead: no second report.
    Identity later;
    router.handle_incoming_update(update_from(later, 10), a.peer());
    EXPECT_EQ(cut().size(), 1u);

    // W keeps its link and its route, and may still add routes.
    EXPECT_TRUE(w.peer().alive());
    EXPECT_TRUE(holds(router, honest, w.peer()));
    Identity more;
    router.handle_incoming_update(update_from(more, 10), w.peer());
    EXPECT_TRUE(holds(router, more, w.peer()));
}

TEST_F(RouteLimitTest, RoutesThatLeaveGiveTheirPlaceBack) {
    auto& router = make_limited_router(2, 100);
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    std::vector<Identity> remotes(2);
    for (const auto& r : remotes) {
        router.handle_incoming_update(update_from(r, 10), a.peer());
    }
    // Each neighbour is charged for the routes through it.
    EXPECT_EQ(routes_through(a.peer()), 2u);
    EXPECT_EQ(routes_through(b.peer()), 0u);
    router.handle_incoming_update(update_from(remotes[0], 10), b.peer());
    EXPECT_EQ(routes_through(b.peer()), 1u);
    // B dies: its route goes, and its count with it; A is not charged for it.
    router.handle_dead_peer({b.peer()});
    EXPECT_EQ(routes_through(a.peer()), 2u);
    EXPECT_FALSE(holds(router, remotes[0], b.peer()));
    EXPECT_TRUE(cut().empty());
}

TEST_F(RouteLimitTest, AFullTableRefusesNewSubnetsAndKeepsWhatItHas) {
    log::Capture capture;
    auto& router = make_limited_router(10, 3);
    auto& a = add_neighbour("A");
    auto& w = add_neighbour("W");
    std::vector<Identity> held(3);
    router.handle_incoming_update(update_from(held[0], 10), w.peer());
    router.handle_incoming_update(update_from(held[1], 10), a.peer());
    router.handle_incoming_update(update_from(held[2], 10), a.peer());
    ASSERT_EQ(router.load_selected_routes().size(), 3u);

    // New subnets from either neighbour are refused, counted, and logged once a minute.
    std::vector<Identity> refused(3);
    router.handle_incoming_update(update_from(refused[0], 10), a.peer());
    router.handle_incoming_update(update_from(refused[1], 10), a.peer());
    router.handle_incoming_update(update_from(refused[2], 10), w.peer());
    for (const auto& r : refused) {
        EXPECT_FALSE(router.routing_table().routes(r.subnet).is_routes());
    }
    EXPECT_EQ(metrics_->table_full.load(), 3);
    auto logged = matching(capture, [](const log::Capture::Event& e) {
        return e.message == "Routing table is full, refusing new subnets";
    });
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::warn);
    EXPECT_EQ(logged[0].field("max_routes"), "3");
    // Nobody is cut off for a full table, and every held route is still served.
    EXPECT_TRUE(cut().empty());
    EXPECT_TRUE(a.peer().alive());
    for (const auto& r : held) {
        EXPECT_TRUE(selected(router, r));
    }
    // A subnet already held takes a second route and its updates as before.
    router.handle_incoming_update(update_from(held[0], 20), a.peer());
    EXPECT_TRUE(holds(router, held[0], a.peer()));
    router.handle_incoming_update(update_from(held[1], 30, 2), a.peer());
    EXPECT_EQ(selected(router, held[1])->metric, Metric(30));
}

// Keys of low order give every node the same, all-zero secret: no real node has one. An
// update from such a router id is dropped where it enters, as a filtered one.
TEST_F(RouterTest, UpdatesFromLowOrderKeysAreDroppedWhereTheyEnter) {
    log::Capture capture;
    auto& router = make_router();
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    PublicKey::Bytes zero{};
    PublicKey::Bytes one{};
    one[0] = 1;
    PublicKey::Bytes high_bit{};
    high_bit[31] = 0x80;  // zero with the bit x25519 ignores
    auto control = router.control_sink();
    int sent = 0;
    for (const auto& bytes : {zero, one, high_bit}) {
        PublicKey key(bytes);
        ASSERT_TRUE(key.is_low_order());
        auto subnet =
            *Subnet::create(Subnet::create(asio::ip::address(key.address()), 64)->network(), 64);
        Update update{subnet, 30000, SeqNo(1), Metric(0), RouterId(key)};
        // Directly, as a worker calls the handler, and through the control channel.
        router.handle_incoming_update(update, a.peer());
        ASSERT_TRUE(control.try_send({Tlv{update}, a.peer()}));
        sent += 2;
        EXPECT_FALSE(router.routing_table().routes(subnet).is_routes());
    }
    Identity real;
    ASSERT_TRUE(control.try_send({Tlv{update_from(real, 100)}, a.peer()}));
    auto to_b = b.receive_tlvs<Update>(1000ms);
    ASSERT_EQ(to_b.size(), 1u) << "only the real key's route is relayed";
    EXPECT_EQ(to_b[0].subnet, real.subnet);
    EXPECT_EQ(metrics_->denied_by_filter.load(), sent);
    EXPECT_TRUE(capture.contains("Update denied by filter"));
}

}  // namespace
}  // namespace ravelnet::testing
