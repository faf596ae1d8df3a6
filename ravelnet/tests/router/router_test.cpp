#include "fixture.hpp"

#include <functional>

#include "ravelnet/data/ipv6.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::testing {
namespace {

std::optional<RouteEntry> selected(Router& router, const Identity& who) {
    return router.routing_table().selected_route(who.address);
}

TEST_F(RouterTest, UpdateInstallsRouteAndSplitHorizonSkipsTheSender) {
    auto& router = make_router();
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    Identity remote;
    router.handle_incoming_update(update_from(remote, 100), a.peer());

    auto route = selected(router, remote);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->neighbour, a.peer());
    EXPECT_EQ(route->metric, Metric(100));

    // Everyone but the next hop hears of it, with this node's cost added.
    auto to_b = b.receive_tlvs<Update>();
    ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(to_b[0].subnet, remote.subnet);
    EXPECT_EQ(to_b[0].metric, Metric(100) + Metric(a.peer().link_cost()));
    EXPECT_TRUE(a.receive_tlvs<Update>().empty());
}

// The views list what the entries hold: the announced metric. Only the wire adds the link cost.
TEST_F(RouterTest, RouteViewsShowTheStoredMetric) {
    auto& router = make_router();
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    auto& c = add_neighbour("C");
    a.peer().set_link_cost(940);
    Identity remote;
    router.handle_incoming_update(update_from(remote, 100), a.peer());
    router.handle_incoming_update(update_from(remote, 5000, 2), b.peer());
    auto selected_routes = router.load_selected_routes();
    ASSERT_EQ(selected_routes.size(), 1u);
    EXPECT_EQ(selected_routes[0].metric, Metric(100));
    auto fallback = router.load_fallback_routes();
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].metric, Metric(5000));
    auto to_c = c.receive_tlvs<Update>();
    ASSERT_FALSE(to_c.empty());
    EXPECT_EQ(to_c[0].metric, Metric(100) + Metric(a.peer().link_cost()));
    EXPECT_NE(to_c[0].metric, Metric(100));
}

TEST_F(RouterTest, FiltersAndOwnSubnetsAreRefused) {
    auto& router = make_router();
    auto& a = add_neighbour("A");
    Identity remote, other;
    struct Case {
        const char* name;
        Update update;
    } cases[] = {
        {"subnet not owned by the router id",
         Update{other.subnet, 30000, SeqNo(1), Metric(5), remote.router_id}},
        {"subnet larger than a /64", Update{*Subnet::create(remote.subnet.address(), 48), 30000,
                                            SeqNo(1), Metric(5), remote.router_id}},
        {"outside the overlay",
         Update{*Subnet::parse("2001:db8::/64"), 30000, SeqNo(1), Metric(5), remote.router_id}},
        {"our own subnet", Update{self_.subnet, 30000, SeqNo(9), Metric(0), self_.router_id}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router.handle_incoming_update(c.update, a.peer());
        EXPECT_TRUE(router.load_selected_routes().empty());
    }
}

// Through the control channel, as a link delivers them: an update whose prefix is not IPv6 is
// refused where it enters, and the router goes on learning and passing on routes.
TEST_F(RouterTest, NonIpv6UpdatesAreRefusedWhereTheyEnter) {
    log::Capture capture;
    auto& router = make_router();
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    Identity remote;
    auto control = router.control_sink();
    const char* prefixes[] = {"10.0.0.0/24", "0.0.0.0/0", "10.0.0.1/32"};
    for (const char* text : prefixes) {
        SCOPED_TRACE(text);
        Update v4{*Subnet::parse(text), 30000, SeqNo(1), Metric(5), remote.router_id};
        ASSERT_TRUE(control.try_send({Tlv{v4}, a.peer()}));
        ASSERT_TRUE(control.try_send({Tlv{v4}, a.peer()}));  // the next one met a dead worker
    }
    ASSERT_TRUE(control.try_send({Tlv{update_from(remote, 100)}, a.peer()}));
    auto to_b = b.receive_tlvs<Update>(1000ms);
    ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(to_b[0].subnet, remote.subnet);
    EXPECT_EQ(metrics_->denied_by_filter.load(), 6);
    EXPECT_TRUE(capture.contains("Update denied by filter"));
    // Called directly, without any filter, the handler refuses it too.
    auto unfiltered = Router::create(io_.get_executor(), RouterConfig(self_.subnet), {});
    unfiltered.handle_incoming_update(
        Update{*Subnet::parse("10.0.0.0/24"), 30000, SeqNo(1), Metric(5), remote.router_id},
        a.peer());
    EXPECT_TRUE(unfiltered.load_selected_routes().empty());
}

// A filter that throws on one subnet: that update is lost, the worker goes on.
TEST_F(RouterTest, AnUpdateWhoseHandlingThrowsCostsOnlyItself) {
    struct Throwing final : RouteUpdateFilter {
        explicit Throwing(Subnet s) : bad(std::move(s)) {}
        bool allow(const Update& u) const override {
            if (u.subnet == bad) {
                throw std::runtime_error("filter broke");
            }
            return true;
        }
        Subnet bad;
    };
    Identity poison, remote;
    auto filters = node_filters();
    filters.push_back(std::make_unique<Throwing>(poison.subnet));
    log::Capture capture(log::Filter(log::LevelFilter::error));
    auto& router = make_router(quiet_timings(), 1, std::move(filters));
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    auto control = router.control_sink();
    ASSERT_TRUE(control.try_send({Tlv{update_from(poison, 100)}, a.peer()}));
    ASSERT_TRUE(control.try_send({Tlv{update_from(remote, 100)}, a.peer()}));
    auto to_b = b.receive_tlvs<Update>(1000ms);
    ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(to_b[0].subnet, remote.subnet);
    bool logged = false;
    for (const auto& e : capture.events()) {
        logged = logged ||
                 (e.field("task") == "router.update_worker" && e.field("err") == "filter broke");
    }
    EXPECT_TRUE(logged);
}

// Route cost = metric + link cost; both neighbours here have the same link cost.
TEST_F(RouterTest, SelectionHysteresis) {
    struct Case {
        const char* name;
        std::uint16_t selected_metric;
        std::uint16_t rival_metric;
        bool rival_wins;
    } cases[] = {
        {"rival 10 cheaper stays out", 15, 5, false},
        {"rival more than 10 cheaper wins", 16, 5, true},
        {"rival with metric 0 wins though not 10 cheaper", 8, 0, true},
        {"equal cost keeps the selection", 20, 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& router = make_router();
        auto& a = add_neighbour(std::string("A-") + c.name);
        auto& b = add_neighbour(std::string("B-") + c.name);
        Identity remote;
        router.handle_incoming_update(update_from(remote, c.selected_metric), a.peer());
        router.handle_incoming_update(update_from(remote, c.rival_metric), b.peer());
        auto route = selected(router, remote);
        ASSERT_TRUE(route);
        EXPECT_EQ(route->neighbour, c.rival_wins ? b.peer() : a.peer());
    }
}

TEST_F(RouterTest, SmallMetricChangesTriggerNothing) {
    auto& router = make_router();
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    Identity remote;
    router.handle_incoming_update(update_from(remote, 100), a.peer());
    ASSERT_EQ(b.receive_tlvs<Update>().size(), 1u);

    router.handle_incoming_update(update_from(remote, 110), a.peer());
    EXPECT_TRUE(b.receive_tlvs<Update>().empty()) << "a change of 10 is not significant";
    router.handle_incoming_update(update_from(remote, 121), a.peer());
    auto updates = b.receive_tlvs<Update>();
    ASSERT_EQ(updates.size(), 1u) << "a change of 11 is";
    EXPECT_EQ(updates[0].metric, Metric(121) + Metric(a.peer().link_cost()));
}

TEST_F(RouterTest, UnfeasibleUpdateFromSelectedNeighbourAsksForANewSeqno) {
    auto& router = make_router();
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    Identity remote;
    router.handle_incoming_update(update_from(remote, 100, 5), a.peer());
    b.receive();
    // Our advertised distance is (seqno 5, metric 100 + cost); the same seqno with a worse
    // metric is not feasible.
    router.handle_incoming_update(update_from(remote, 2000, 5), a.peer());
    auto requests = a.receive_tlvs<SeqNoRequest>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].prefix, remote.subnet);
    EXPECT_EQ(requests[0].router_id, remote.router_id);
    EXPECT_EQ(requests[0].hop_count, 64);
    EXPECT_EQ(selected(router, remote)->metric, Metric(100)) << "the list is untouched";
    // A newer seqno is feasible again.
    router.handle_incoming_update(update_from(remote, 2000, 6), a.peer());
    EXPECT_EQ(selected(router, remote)->metric, Metric(2000));
}

// An unfeasible route from another neighbour that would beat the selected one by more than
// the hysteresis asks that neighbour for a newer seqno; its answer is then selected. One that
// would not beat it, or a retraction, asks nothing.
TEST_F(RouterTest, BetterUnfeasibleRouteAsksItsSenderForANewSeqno) {
    struct Case {
        const char* name;
        std::uint16_t seqno;
        std::uint16_t metric;
        bool asks;
    } cases[] = {
        {"older seqno, much cheaper", 4, 50, true},
        {"older seqno, not cheaper by the hysteresis", 4, 495, false},
        {"older seqno, dearer", 4, 900, false},
        {"retraction", 4, 0xFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& router = make_router();
        auto& a = add_neighbour(std::string("A-") + c.name);
        auto& b = add_neighbour(std::string("B-") + c.name);
        Identity remote;
        router.handle_incoming_update(update_from(remote, 500, 5), a.peer());
        a.receive();
        b.receive();
        router.handle_incoming_update(update_from(remote, c.metric, c.seqno), b.peer());
        auto requests = b.receive_tlvs<SeqNoRequest>();
        EXPECT_TRUE(a.receive_tlvs<SeqNoRequest>(50ms).empty());
        EXPECT_EQ(selected(router, remote)->neighbour, a.peer()) << "unfeasible: not selected";
        if (!c.asks) {
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].prefix, remote.subnet);
        EXPECT_EQ(requests[0].router_id, remote.router_id);
        EXPECT_EQ(requests[0].seqno, SeqNo(6)) << "newer than the distance we advertised";
        // The answer, with the seqno asked for, is feasible and wins.
        router.handle_incoming_update(update_from(remote, c.metric, 6), b.peer());
        EXPECT_EQ(selected(router, remote)->neighbour, b.peer());
    }
}

TEST_F(RouterTest, DeadPeerRetractsItsRoutesForSixSeconds) {
    auto& clock = manual_clock();
    auto& router = make_router();
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    Identity remote;
    router.handle_incoming_update(update_from(remote, 100), a.peer());
    b.receive();

    router.handle_dead_peer({a.peer()});
    EXPECT_TRUE(router.peer_interfaces().size() == 1);
    // The route stays, retracted and unselected, and the retraction goes out.
    auto lookup = router.routing_table().routes(remote.subnet);
    ASSERT_TRUE(lookup.is_routes());
    ASSERT_EQ(lookup.routes()->size(), 1u);
    const auto& entry = (*lookup.routes())[0];
    EXPECT_TRUE(entry.metric.is_infinite());
    EXPECT_FALSE(entry.selected);
    EXPECT_EQ(entry.expires, clock.now() + 6s);
    // The link task reports the death too; that second clean-up may overlap the first and
    // send the same retraction again, which is harmless.
    auto updates = b.receive_tlvs<Update>();
    ASSERT_GE(updates.size(), 1u);
    for (const auto& u : updates) {
        EXPECT_TRUE(u.metric.is_infinite());
        EXPECT_EQ(u.router_id, router.router_id()) << "retractions carry our own id";
    }
    // Six seconds later the retraction is gone.
    clock.advance(6s - 1ms);
    EXPECT_TRUE(router.routing_table().routes(remote.subnet).is_routes());
    clock.advance(1ms);
    EXPECT_TRUE(
        wait_for_state([&] { return router.routing_table().routes(remote.subnet).is_nothing(); }));
}

TEST_F(RouterTest, DataPacketHopLimits) {
    auto& router = make_router();
    auto& a = add_neighbour("A");
    Identity remote;
    router.handle_incoming_update(update_from(remote, 10), a.peer());
    auto secret = *remote.secret.shared_secret(self_.public_key);

    auto packet = [&](std::uint8_t hop) {
        PacketBuffer buffer;
        buffer.set_size(8);
        return DataPacket{secret.encrypt(std::move(buffer)), remote.address, self_.address, hop};
    };
    router.route_packet(packet(2));
    auto delivered = local_delivery();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->hop_limit, 1);

    // Hop limit 1 is answered with time exceeded, even for this node, sent back to the source.
    router.route_packet(packet(1));
    EXPECT_FALSE(local_delivery(100ms));
    auto answers = a.receive_data(500ms);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].dst_ip, remote.address);
    EXPECT_EQ(answers[0].src_ip, self_.address);
    EXPECT_EQ(answers[0].hop_limit, 63);  // made with 64, one hop spent leaving this node
    auto opened = secret.decrypt(answers[0].raw_data);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->header()[1], 2);  // out-of-band ICMP
    auto icmp = ipv6::parse_icmp_header(opened->payload().subspan(16 + 40));
    ASSERT_TRUE(icmp);
    EXPECT_EQ(icmp->type, 3);
    EXPECT_EQ(metrics_->ttl_expired.load(), 1);
}

TEST_F(RouterTest, OutOfBandQuoteSizes) {
    auto& router = make_router();
    auto& a = add_neighbour("A");
    Identity source, dest;
    router.handle_incoming_update(update_from(source, 10), a.peer());
    router.handle_incoming_update(update_from(dest, 10), a.peer());
    router.handle_dead_peer({});  // nothing happens
    auto secret = *source.secret.shared_secret(self_.public_key);
    // A quote too long to go whole keeps the start of the ciphertext and its own tag and nonce.
    struct Case {
        std::size_t data_bytes;
        std::size_t head;  // bytes quoted from the start; the rest of the quote is the trailer
    } cases[] = {{1232, 1232}, {1233, 1204}, {1428, 1204}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_bytes);
        std::vector<std::uint8_t> data(c.data_bytes);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(i % 251);
        }
        std::vector<std::uint8_t> quote(data.begin(), data.begin() + c.head);
        quote.insert(quote.end(), data.end() - (1232 - c.head), data.end());
        // A packet with one hop left towards a remote destination expires here.
        DataPacket p{data, source.address, dest.address, 1};
        router.route_packet(std::move(p));
        auto answers = a.receive_data(500ms);
        ASSERT_EQ(answers.size(), 1u);
        auto opened = secret.decrypt(answers[0].raw_data);
        ASSERT_TRUE(opened);
        auto payload = opened->payload();
        ASSERT_EQ(payload.size(), 1296u);
        EXPECT_TRUE(std::equal(quote.begin(), quote.end(), payload.begin() + 64));
    }
}

// Every packet that expires here earns an ICMP error, which may wait for its source's secret:
// how many wait at once is bounded, and the bound frees up as they finish.
TEST_F(RouterTest, IcmpErrorsWaitingForASecretAreBounded) {
    auto timings = quiet_timings();
    timings.query_timeout = 1s;
    log::Capture capture;
    auto& router = make_router(timings);
    for (int i = 0; i < 1100; ++i) {
        // Sources nobody knows a route to, made without keys so that the loop is quick.
        asio::ip::address_v6::bytes_type b{0x04, 0x99, static_cast<std::uint8_t>(i >> 8),
                                           static_cast<std::uint8_t>(i)};
        router.route_packet(DataPacket{std::vector<std::uint8_t>(40, 1), asio::ip::address_v6(b),
                                       self_.address, 1});
    }
    EXPECT_TRUE(capture.contains("Too many ICMP errors waiting to be sent, dropping one"));
    // Once they have given up, errors go out again.
    auto& a = add_neighbour("A");
    Identity source;
    router.handle_incoming_update(update_from(source, 10), a.peer());
    bool answered = false;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        router.route_packet(
            DataPacket{std::vector<std::uint8_t>(40, 1), source.address, self_.address, 1});
        answered = !a.receive_data(200ms).empty();
    }
    EXPECT_TRUE(answered);
}

TEST_F(RouterTest, SeqnoRequestsForOwnSubnet) {
    auto& router = make_router();
    auto& a = add_neighbour("A");
    auto request = [&](std::uint16_t seqno) {
        return SeqNoRequest{self_.subnet, SeqNo(seqno), 10, router.router_id()};
    };
    // Not newer than ours (0): answered with the static route, nothing bumped.
    router.handle_incoming_seqno_request(request(0), a.peer());
    EXPECT_EQ(router.own_seqno(), SeqNo(0));
    auto updates = a.receive_tlvs<Update>();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].metric, Metric(0));
    EXPECT_EQ(updates[0].subnet, self_.subnet);

    // Newer, but our sequence number changed less than 3 s ago (at start): not raised.
    router.handle_incoming_seqno_request(request(5), a.peer());
    EXPECT_EQ(router.own_seqno(), SeqNo(0));
    EXPECT_EQ(a.receive_tlvs<Update>().size(), 1u);
    EXPECT_EQ(metrics_->bump.load(), 0);
}

TEST_F(RouterTest, SeqnoBumpAfterTheWindow) {
    auto& clock = manual_clock();
    auto& router = make_router();
    auto& a = add_neighbour("A");
    // Our sequence number last changed at start, more than the 3 s window ago.
    clock.advance(3s + 1ms);
    router.handle_incoming_seqno_request(
        SeqNoRequest{self_.subnet, SeqNo(1), 10, router.router_id()}, a.peer());
    EXPECT_EQ(router.own_seqno(), SeqNo(1));
    EXPECT_EQ(metrics_->bump.load(), 1);
    auto updates = a.receive_tlvs<Update>();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].seqno, SeqNo(1));
    // The same request again within the dedup window is dropped.
    router.handle_incoming_seqno_request(
        SeqNoRequest{self_.subnet, SeqNo(1), 10, router.router_id()}, a.peer());
    EXPECT_EQ(router.own_seqno(), SeqNo(1));
}

TEST_F(RouterTest, SeqnoRequestWithSpentHopCountIsDropped) {
    auto& router = make_router();
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    Identity remote;
    router.handle_incoming_update(update_from(remote, 10, 3), a.peer());
    b.receive();
    for (std::uint8_t hops : {0, 1}) {
        SCOPED_TRACE(int(hops));
        router.handle_incoming_seqno_request(
            SeqNoRequest{remote.subnet, SeqNo(9), hops, remote.router_id}, b.peer());
        EXPECT_TRUE(a.receive_tlvs<SeqNoRequest>().empty());
    }
    // With hops left it goes to the next hop, one hop shorter.
    router.handle_incoming_seqno_request(SeqNoRequest{remote.subnet, SeqNo(9), 5, remote.router_id},
                                         b.peer());
    auto forwarded = a.receive_tlvs<SeqNoRequest>();
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].hop_count, 4);
}

TEST_F(RouterTest, UnknownDestinationSendsOneRouteRequest) {
    auto& router = make_router();
    auto& a = add_neighbour("A");
    Identity source, unknown;
    router.handle_incoming_update(update_from(source, 10), a.peer());
    a.receive();
    for (int i = 0; i < 3; ++i) {
        router.route_packet(
            DataPacket{std::vector<std::uint8_t>(40), source.address, unknown.address, 64});
    }
    auto requests = a.receive_tlvs<RouteRequest>(300ms);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].prefix, unknown.subnet);
    EXPECT_TRUE(router.routing_table().routes(unknown.subnet).is_queried());
}

TEST_F(RouterTest, PubkeyLookupNeverAsks) {
    auto& router = make_router();
    auto& a = add_neighbour("A");
    Identity remote, unknown;
    router.handle_incoming_update(update_from(remote, 10), a.peer());
    a.receive();
    EXPECT_EQ(router.get_pubkey(asio::ip::address(remote.address)), remote.public_key);
    EXPECT_FALSE(router.get_pubkey(asio::ip::address(unknown.address)));
    EXPECT_FALSE(router.get_pubkey(asio::ip::make_address("10.0.0.1")));
    EXPECT_TRUE(a.receive_tlvs<RouteRequest>(100ms).empty());
}

}  // namespace
}  // namespace ravelnet::testing

namespace ravelnet::testing {
namespace {

// A learned subnet's secret is agreed with the first packet for it, not with the update: the
// lookups of the data path agree it, and every later version of the list keeps it.
TEST_F(RouterTest, LearnedSubnetsAgreeTheirSecretOnFirstUse) {
    auto& router = make_router();
    auto& a = add_neighbour("A");
    Identity remote;
    router.handle_incoming_update(update_from(remote, 100), a.peer());
    auto lookup = router.routing_table().routes(remote.subnet);
    ASSERT_TRUE(lookup.is_routes());
    EXPECT_FALSE(lookup.routes()->secret().agreed()) << "nothing sent to it yet";

    struct Case {
        const char* name;
        Router::SecretRoute route;
    };
    const Case cases[] = {
        {"selected route", Router::SecretRoute::selected},
        {"any route", Router::SecretRoute::any},
    };
    const auto expected = self_.secret.shared_secret(remote.public_key);
    ASSERT_TRUE(expected);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = router.lookup_shared_secret(remote.address, c.route);
        EXPECT_EQ(found.kind, Router::SecretLookup::Kind::found);
        ASSERT_TRUE(found.secret);
        EXPECT_TRUE(*found.secret == *expected);
    }
    // A refresh (a new version of the list) keeps the agreed secret.
    router.handle_incoming_update(update_from(remote, 90, 2), a.peer());
    lookup = router.routing_table().routes(remote.subnet);
    ASSERT_TRUE(lookup.is_routes());
    EXPECT_TRUE(lookup.routes()->secret().agreed());
}

// The lookup's options differ on a subnet with routes but none selected (only a retraction
// is left): any route still gives the secret of a packet's source, while a destination to send
// to gets none and a route is asked for.
TEST_F(RouterTest, SecretLookupOptionsOnASubnetWithoutASelectedRoute) {
    using Kind = Router::SecretLookup::Kind;
    auto& router = make_router();
    auto& a = add_neighbour("A");
    Identity remote, neighbour;
    router.handle_incoming_update(update_from(remote, 10, 2), a.peer());
    router.handle_incoming_update(
        Update{remote.subnet, 30000, SeqNo(7), Metric::infinite(), neighbour.router_id}, a.peer());
    a.receive();
    struct Case {
        const char* name;
        Router::SecretRoute route;
        Kind kind;
        bool asks;
    };
    const Case cases[] = {
        {"any route", Router::SecretRoute::any, Kind::found, false},
        {"selected route", Router::SecretRoute::selected, Kind::none, true},
    };
    const auto expected = self_.secret.shared_secret(remote.public_key);
    ASSERT_TRUE(expected);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = router.lookup_shared_secret(remote.address, c.route);
        EXPECT_EQ(found.kind, c.kind);
        EXPECT_EQ(found.secret.has_value(), c.kind == Kind::found);
        if (found.secret) {
            EXPECT_TRUE(*found.secret == *expected);
        }
        auto asked = a.receive_tlvs<RouteRequest>(100ms);
        EXPECT_EQ(!asked.empty(), c.asks);
    }
}

// A key that gives no shared secret (here all zeros, of low order) leaves its subnet without
// one: lookups find none and the packet is not sealed.
TEST(SubnetSecretTest, LowOrderOwnerGivesNoneForGood) {
    auto own = std::make_shared<const SecretKey>();
    SubnetSecret low(own, PublicKey(PublicKey::Bytes{}));
    EXPECT_FALSE(low.agreed());
    EXPECT_FALSE(low.get());
    EXPECT_TRUE(low.agreed());
    EXPECT_FALSE(low.get());

    const auto other = SecretKey().public_key();
    SubnetSecret good(own, other);
    auto first = good.get();
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first == *own->shared_secret(other));
    EXPECT_TRUE(*good.get() == *first);
}

// Dead-peer cleanup edits only the subnets that had a route through the dead peer: every
// other subnet keeps the very list it had.
TEST_F(RouterTest, DeadPeerCleanupLeavesOtherSubnetsAlone) {
    auto& router = make_router();
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    std::vector<Identity> through_a(5);
    std::vector<Identity> through_b(3);
    for (const auto& r : through_a) {
        router.handle_incoming_update(update_from(r, 100), a.peer());
    }
    for (const auto& r : through_b) {
        router.handle_incoming_update(update_from(r, 100), b.peer());
    }
    // One subnet reached through both, selected through B.
    Identity both;
    router.handle_incoming_update(update_from(both, 100), b.peer());
    router.handle_incoming_update(update_from(both, 500), a.peer());
    std::vector<RouteListSnapshot> before;
    for (const auto& r : through_b) {
        before.push_back(router.routing_table().routes(r.subnet).routes());
    }

    router.handle_dead_peer({a.peer()});
    for (std::size_t i = 0; i < through_b.size(); ++i) {
        auto now = router.routing_table().routes(through_b[i].subnet);
        ASSERT_TRUE(now.is_routes());
        EXPECT_EQ(now.routes().get(), before[i].get()) << "not copied, not republished";
    }
    for (const auto& r : through_a) {
        auto now = router.routing_table().routes(r.subnet);
        ASSERT_TRUE(now.is_routes());
        EXPECT_TRUE((*now.routes())[0].metric.is_infinite()) << "retracted";
    }
    // The unselected route through A is gone, the selection through B stays.
    auto shared = router.routing_table().routes(both.subnet);
    ASSERT_TRUE(shared.is_routes());
    ASSERT_EQ(shared.routes()->size(), 1u);
    EXPECT_TRUE((*shared.routes())[0].neighbour == b.peer());
    EXPECT_TRUE((*shared.routes())[0].selected);
}

}  // namespace
}  // namespace ravelnet::testing
