// How a router finds routes again after a loss: route requests that reach new links, seqno
// requests that are retried and answer everyone who asked, and answers for destinations that
// nobody knows.
#include "fixture.hpp"

#include "../support/routing_support.hpp"
#include "ravelnet/data/ipv6.hpp"

namespace ravelnet::testing {
namespace {

using test::eventually;

std::optional<RouteEntry> selected(Router& router, const Identity& who) {
    return router.routing_table().selected_route(who.address);
}

bool eventually_nothing(Router& router, const Identity& who) {
    return eventually(
        [&] {
            return router.routing_table().routes(who.subnet).kind() == RouteLookup::Kind::nothing;
        },
        2000ms);
}

std::vector<SeqNoRequest> requests_for(Neighbour& n, const Identity& who,
                                       std::chrono::milliseconds wait = 200ms) {
    std::vector<SeqNoRequest> out;
    for (auto& r : n.receive_tlvs<SeqNoRequest>(wait)) {
        if (r.prefix == who.subnet && r.router_id == who.router_id) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<Update> updates_for(Neighbour& n, const Subnet& subnet,
                                std::chrono::milliseconds wait = 200ms) {
    std::vector<Update> out;
    for (auto& u : n.receive_tlvs<Update>(wait)) {
        if (u.subnet == subnet) {
            out.push_back(u);
        }
    }
    return out;
}

TEST_F(RouterTest, RouteRequestForwardLimit) {
    auto& router = make_router();
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    struct Case {
        std::uint8_t received;
        bool forwarded;
    } cases[] = {{0, true}, {14, true}, {15, false}, {16, false}, {255, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.received));
        Identity unknown;  // a subnet of its own, so that no earlier case is in the cache
        router.handle_incoming_route_request(RouteRequest{unknown.subnet, c.received}, a.peer());
        auto out = b.receive_tlvs<RouteRequest>();
        if (!c.forwarded) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].prefix, unknown.subnet);
        EXPECT_EQ(out[0].forward_count, c.received + 1) << "raised by one, at most 15";
        EXPECT_TRUE(a.receive_tlvs<RouteRequest>(50ms).empty()) << "not back to the asker";
    }
}

// A host packet to a destination that nobody answers for gets destination unreachable once
// the query times out, also when nobody could be asked or the request was sent already.
TEST_F(RouterTest, UnansweredDestinationIsUnreachable) {
    Timings t = quiet_timings();
    t.query_timeout = 300ms;
    t.no_route_expiry = 300ms;
    struct Case {
        const char* name;
        bool with_peer;
    } cases[] = {{"no peer up", false}, {"request already in the cache", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& router = make_router(t);
        auto secret = *self_.secret.shared_secret(self_.public_key);
        Identity unknown;
        auto send = [&] {
            router.route_packet(
                DataPacket{std::vector<std::uint8_t>(40), self_.address, unknown.address, 64});
        };
        auto expect_unreachable = [&] {
            auto start = std::chrono::steady_clock::now();
            auto answer = local_delivery(3s);
            ASSERT_TRUE(answer) << "no answer at all";
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
            auto opened = secret.decrypt(answer->raw_data);
            ASSERT_TRUE(opened);
            auto icmp = ipv6::parse_icmp_header(opened->payload().subspan(16 + 40));
            ASSERT_TRUE(icmp);
            EXPECT_EQ(icmp->type, 1) << "destination unreachable, not time exceeded";
        };
        Neighbour* a = nullptr;
        if (c.with_peer) {
            a = &add_neighbour(std::string("A-") + c.name);
            send();
            EXPECT_EQ(a->receive_tlvs<RouteRequest>().size(), 1u);
            expect_unreachable();
            // The query and its no-route entry are over; the request is still cached.
            ASSERT_TRUE(eventually_nothing(router, unknown));
        }
        send();
        EXPECT_TRUE(router.routing_table().routes(unknown.subnet).is_queried());
        expect_unreachable();
        if (a) {
            EXPECT_TRUE(a->receive_tlvs<RouteRequest>(50ms).empty()) << "asked once";
        }
        neighbours_.clear();
    }
}

// The first of several equal seqno requests is passed on; the others wait for its answer and
// get it too. A repeat after the retry interval is passed on again.
TEST_F(RouterTest, RepeatedSeqnoRequestsAreAnsweredAndRetried) {
    Timings t = quiet_timings();
    t.request_retry_interval = 300ms;
    auto& clock = manual_clock();
    auto& router = make_router(t);
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    auto& c = add_neighbour("C");
    Identity remote;
    router.handle_incoming_update(update_from(remote, 10, 3), a.peer());
    b.receive();
    c.receive();
    SeqNoRequest request{remote.subnet, SeqNo(9), 10, remote.router_id};

    router.handle_incoming_seqno_request(request, b.peer());
    EXPECT_EQ(requests_for(a, remote).size(), 1u);
    router.handle_incoming_seqno_request(request, c.peer());
    EXPECT_TRUE(requests_for(a, remote, 50ms).empty()) << "on its way already";
    EXPECT_EQ(metrics_->unhandled.load(), 1);

    clock.advance(299ms);
    router.handle_incoming_seqno_request(request, b.peer());
    EXPECT_TRUE(requests_for(a, remote, 50ms).empty()) << "within the retry interval";
    clock.advance(1ms);
    router.handle_incoming_seqno_request(request, b.peer());
    EXPECT_EQ(requests_for(a, remote).size(), 1u) << "a retry is passed on again";

    // The answer reaches both askers.
    router.handle_incoming_update(update_from(remote, 10, 9), a.peer());
    for (auto* asker : {&b, &c}) {
        auto got = updates_for(*asker, remote.subnet);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].seqno, SeqNo(9));
    }

    // A source may answer with a newer seqno than the one asked for: it satisfies the request.
    router.handle_incoming_seqno_request(
        SeqNoRequest{remote.subnet, SeqNo(20), 10, remote.router_id}, b.peer());
    EXPECT_EQ(requests_for(a, remote).size(), 1u);
    router.handle_incoming_update(update_from(remote, 10, 22), a.peer());
    auto got = updates_for(b, remote.subnet);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seqno, SeqNo(22));
}

// A link that comes up hears our subnet at once and gets the questions nobody answered.
TEST_F(RouterTest, NewLinkHearsOwnSubnetAndUnansweredQueries) {
    Timings t = quiet_timings();
    t.query_timeout = 200ms;
    auto& clock = manual_clock();
    auto& router = make_router(t);
    Identity gone, waiting;
    auto send = [&](const Identity& to) {
        router.route_packet(
            DataPacket{std::vector<std::uint8_t>(40), self_.address, to.address, 64});
    };
    send(gone);
    ASSERT_TRUE(router.routing_table().routes(gone.subnet).is_queried());
    clock.advance(200ms);
    ASSERT_TRUE(eventually([&] { return router.routing_table().routes(gone.subnet).is_no_route(); },
                           2000ms));
    // Its packet, parked for one retry interval, gets destination unreachable.
    bool unreachable = false;
    for (int i = 0; i < 20 && !unreachable; ++i) {
        clock.advance(t.route_packet_retry_interval);
        unreachable = local_delivery(100ms).has_value();
    }
    ASSERT_TRUE(unreachable);
    send(waiting);
    ASSERT_TRUE(router.routing_table().routes(waiting.subnet).is_queried());

    auto& a = add_neighbour("A", true);
    bool own_subnet = false;
    std::vector<Subnet> asked;
    auto take = [&](std::chrono::milliseconds wait) {
        for (auto& p : a.receive(wait)) {
            if (auto* cp = std::get_if<ControlPacket>(&p)) {
                if (auto* u = std::get_if<Update>(&cp->tlv)) {
                    own_subnet |= u->subnet == self_.subnet && u->metric == Metric(0) &&
                                  u->router_id == router.router_id();
                }
                if (auto* r = std::get_if<RouteRequest>(&cp->tlv); r && r->prefix) {
                    asked.push_back(*r->prefix);
                }
            }
        }
    };
    // The parked packet tries again one retry interval after it was parked. It is parked on
    // the router's threads, which a loaded machine can hold up until after a step of the
    // clock: so the clock steps until the request comes. Then a short while more, in which a
    // second request would show.
    take(100ms);
    for (int i = 0; i < 20 && asked.empty(); ++i) {
        clock.advance(t.route_packet_retry_interval);
        take(100ms);
    }
    take(100ms);
    EXPECT_TRUE(own_subnet) << "one announcement of our own subnet";
    EXPECT_EQ(asked, std::vector<Subnet>{waiting.subnet}) << "the waiting packet asks the link";
    auto kind = router.routing_table().routes(gone.subnet).kind();
    EXPECT_EQ(kind, RouteLookup::Kind::nothing) << "the no-route entry ended";
}

// A selected route that expires with nothing feasible left asks for a newer seqno at once.
TEST_F(RouterTest, ExpiredSelectedRouteAsksForANewSeqno) {
    auto& clock = manual_clock();
    auto& router = make_router();
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    Identity remote;
    router.handle_incoming_update(update_from(remote, 10, 4, 10), a.peer());  // lives 350 ms
    ASSERT_TRUE(selected(router, remote));
    b.receive();
    clock.advance(349ms);
    EXPECT_TRUE(requests_for(b, remote, 50ms).empty());
    EXPECT_TRUE(selected(router, remote));
    clock.advance(1ms);
    auto got = requests_for(b, remote, 1500ms);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].seqno, SeqNo(5)) << "newer than the one we advertised";
    EXPECT_FALSE(selected(router, remote));
}

// A host packet towards a subnet of which only retractions are left asks the neighbours for a
// route: a retraction carries its neighbour's router id, so a seqno request would go to no one
// that can answer it. Asked again after the retry interval, not before.
TEST_F(RouterTest, OnlyRetractionsLeftAsksForARoute) {
    Timings t = quiet_timings();
    t.request_retry_interval = 300ms;
    auto& clock = manual_clock();
    auto& router = make_router(t);
    auto& a = add_neighbour("A");
    Identity remote, neighbour;
    router.handle_incoming_update(update_from(remote, 10, 2), a.peer());
    router.handle_incoming_update(
        Update{remote.subnet, 30000, SeqNo(7), Metric::infinite(), neighbour.router_id}, a.peer());
    ASSERT_FALSE(selected(router, remote));
    a.receive();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (int packet = 0; packet < 3; ++packet) {
            EXPECT_FALSE(
                router.lookup_shared_secret(remote.address, Router::SecretRoute::selected).secret);
        }
        auto got = a.receive(100ms);
        std::size_t route_requests = 0, seqno_requests = 0;
        for (auto& p : got) {
            if (auto* c = std::get_if<ControlPacket>(&p)) {
                route_requests += std::holds_alternative<RouteRequest>(c->tlv);
                seqno_requests += std::holds_alternative<SeqNoRequest>(c->tlv);
            }
        }
        EXPECT_EQ(route_requests, 1u) << "one request per retry interval";
        EXPECT_EQ(seqno_requests, 0u);
        clock.advance(300ms);
    }
}

}  // namespace
}  // namespace ravelnet::testing
