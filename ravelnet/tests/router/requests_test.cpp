// Route requests made on behalf of a neighbour (forwarded for it, or caused by its data
// packets) are cut to that neighbour's rate and go back to it only for the source of its
// data; the host's own requests draw on no neighbour's limit; a destination in a no-route
// entry is still asked for, at a backed-off rate.
#include "fixture.hpp"

#include <cstdio>
#include <map>

#include "../../src/router/request_limit.hpp"
#include "../../src/router/state.hpp"
#include "../support/routing_support.hpp"

namespace ravelnet::testing {
namespace {

using detail::RouterState;
using test::eventually;

constexpr int kBurst = static_cast<int>(RouterState::kRequestBurst);
constexpr int kPerSecond = static_cast<int>(RouterState::kRequestsPerSecond);

// A /64 of its own per index, not owned by any key (requests are not filtered by owner).
Subnet nth_subnet(int i, int block = 0x500) {
    char text[64];
    std::snprintf(text, sizeof text, "%x:%x:%x:%x::/64", block, (i >> 16) & 0xffff, i & 0xffff,
                  0x77);
    return *Subnet::parse(text);
}

asio::ip::address_v6 address_in(const Subnet& subnet) {
    auto bytes = subnet.network().to_v6().to_bytes();
    bytes[15] = 1;
    return asio::ip::address_v6(bytes);
}

// How many of the route requests arriving at n within `wait` ask for a subnet of each block.
std::map<int, int> requests_by_block(Neighbour& n, std::chrono::milliseconds wait = 300ms) {
    std::map<int, int> out;
    for (auto& r : n.receive_tlvs<RouteRequest>(wait)) {
        if (r.prefix) {
            auto bytes = r.prefix->network().to_v6().to_bytes();
            ++out[bytes[0] << 8 | bytes[1]];
        }
    }
    return out;
}

int requests_for_block(Neighbour& n, int block, std::chrono::milliseconds wait = 300ms) {
    return requests_by_block(n, wait)[block];
}

struct DropCounter : CountingMetrics {
    std::atomic<int> dropped{0};
    void router_route_request_dropped() noexcept override { ++dropped; }
};

class RequestLimitTest : public RouterTest {
  protected:
    RequestLimitTest() { metrics_ = drops_; }

    static Timings timings() {
        Timings t = quiet_timings();
        // Nothing expires by itself while the test steps the clock.
        t.route_request_cache_timeout = std::chrono::hours(10);
        t.route_request_cache_sweep_interval = std::chrono::hours(10);
        t.query_timeout = std::chrono::hours(10);
        return t;
    }

    std::shared_ptr<DropCounter> drops_ = std::make_shared<DropCounter>();
};

// A storm of requests for distinct unknown subnets from one neighbour goes on to the others at
// its rate: the burst at once, then kPerSecond a second; the excess is dropped and counted.
// Another neighbour's requests and the host's own still go out in full.
TEST_F(RequestLimitTest, ForwardedRequestsAreCutToTheAskersRate) {
    auto& clock = manual_clock();
    auto& router = make_router(timings());
    auto& h = add_neighbour("H");
    auto& b = add_neighbour("B");
    auto& c = add_neighbour("C");
    for (int i = 0; i < kBurst + 50; ++i) {
        router.handle_incoming_route_request(RouteRequest{nth_subnet(i), 0}, h.peer());
    }
    EXPECT_EQ(requests_for_block(b, 0x500), kBurst);
    EXPECT_EQ(requests_for_block(c, 0x500), kBurst);
    EXPECT_EQ(requests_for_block(h, 0x500, 50ms), 0) << "never back to the asker";
    EXPECT_EQ(drops_->dropped.load(), 50);

    clock.advance(std::chrono::seconds(1));
    for (int i = 0; i < 50; ++i) {
        router.handle_incoming_route_request(RouteRequest{nth_subnet(1000 + i), 0}, h.peer());
    }
    EXPECT_EQ(requests_for_block(b, 0x500), kPerSecond) << "refilled at the rate";

    // C and the host are not slowed by H's storm.
    for (int i = 0; i < 30; ++i) {
        router.handle_incoming_route_request(RouteRequest{nth_subnet(i, 0x600), 0}, c.peer());
        EXPECT_TRUE(router.send_route_request(nth_subnet(i, 0x700)));
    }
    auto at_h = requests_by_block(h);
    auto at_b = requests_by_block(b);
    EXPECT_EQ(at_h[0x600], 30);
    EXPECT_EQ(at_b[0x600], 30);
    EXPECT_EQ(at_b[0x700], 30);
    EXPECT_EQ(at_h[0x700], 30) << "the host's own go to everyone";
}

// Data packets from a neighbour to unknown destinations cause requests under the same limit,
// never sent back to that neighbour; packets whose request was refused are dropped, not parked.
TEST_F(RequestLimitTest, DataForUnknownDestinationsSharesTheSendersLimit) {
    auto& router = make_router(timings());
    auto& h = add_neighbour("H");
    auto& b = add_neighbour("B");
    Identity source;
    for (int i = 0; i < kBurst + 40; ++i) {
        DataPacket packet{std::vector<std::uint8_t>(40), source.address, address_in(nth_subnet(i)),
                          64};
        packet.link = h.peer().id();
        router.route_packet(std::move(packet));
    }
    EXPECT_EQ(requests_for_block(b, 0x500), kBurst);
    EXPECT_EQ(requests_for_block(h, 0x500, 50ms), 0);
    EXPECT_EQ(drops_->dropped.load(), 40);
    EXPECT_EQ(router.state().parked_packets.load(), static_cast<std::size_t>(kBurst));
    EXPECT_TRUE(router.routing_table().routes(nth_subnet(0)).is_queried());
    EXPECT_EQ(router.routing_table().routes(nth_subnet(kBurst)).kind(), RouteLookup::Kind::nothing)
        << "a refused request marks nothing";

    // The host's packet to an unknown destination is asked for at once.
    router.route_packet(DataPacket{std::vector<std::uint8_t>(40), self_.address,
                                   address_in(nth_subnet(1, 0x700)), 64});
    EXPECT_EQ(requests_for_block(b, 0x700), 1);
    EXPECT_EQ(requests_for_block(h, 0x700), 1);
}

// The source of a neighbour's data is asked for from that neighbour too: the path to the
// source runs through it, and on a node with one link nobody else could answer. The request
// still draws on the neighbour's limit.
TEST_F(RequestLimitTest, AnUnknownSourceIsAskedOfTheLinkItCameOn) {
    auto& router = make_router(timings());
    auto& h = add_neighbour("H");
    auto& b = add_neighbour("B");
    for (int i = 0; i < kBurst + 10; ++i) {
        auto lookup = router.lookup_shared_secret(address_in(nth_subnet(i)),
                                                  Router::SecretRoute::any, h.peer().id());
        EXPECT_NE(lookup.kind, Router::SecretLookup::Kind::found);
    }
    EXPECT_EQ(requests_for_block(h, 0x500), kBurst);
    EXPECT_EQ(requests_for_block(b, 0x500), kBurst);
    EXPECT_EQ(drops_->dropped.load(), 10);
}

// The request cache has a bound: a neighbour's requests fill only its shared part, the host
// keeps the rest. Tokens come back with time, so one neighbour alone reaches the bound here.
TEST_F(RequestLimitTest, RequestCacheIsBoundedAndKeepsRoomForTheHost) {
    auto& clock = manual_clock();
    auto& router = make_router(timings());
    auto& h = add_neighbour("H");
    auto& b = add_neighbour("B");
    const int shared = static_cast<int>(RouterState::kMaxPeerRequests);
    int sent = 0;
    while (sent < shared + 10) {
        for (int i = 0; i < kBurst; ++i, ++sent) {
            router.handle_incoming_route_request(RouteRequest{nth_subnet(sent), 0}, h.peer());
        }
        clock.advance(std::chrono::seconds(kBurst / kPerSecond));
        b.receive(1ms);
    }
    EXPECT_EQ(router.state().rr_cache->size(), RouterState::kMaxPeerRequests);
    EXPECT_GE(drops_->dropped.load(), sent - shared);
    EXPECT_TRUE(router.send_route_request(nth_subnet(1, 0x700))) << "the host has room";
    EXPECT_EQ(router.state().rr_cache->size(), RouterState::kMaxPeerRequests + 1);
}

TEST(RequestBucketsTest, BurstRateAndBoundOnNeighbours) {
    const Instant t0{};
    detail::RequestBuckets buckets(10, 5, 2);
    int a = 0, b = 0, c = 0;
    struct Step {
        const char* name;
        const void* who;
        Duration at;
        int takes;
        int granted;
    };
    const Step steps[] = {
        {"a's burst", &a, Duration::zero(), 7, 5},
        {"b has its own", &b, Duration::zero(), 1, 1},
        {"c finds no room: a and b are not full", &c, Duration::zero(), 1, 0},
        {"a refills at the rate", &a, std::chrono::milliseconds(300), 5, 3},
        {"b full again: its bucket gives way to c", &c, std::chrono::milliseconds(300), 1, 1},
        {"a never above its burst", &a, std::chrono::seconds(100), 8, 5},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        int granted = 0;
        for (int i = 0; i < s.takes; ++i) {
            granted += buckets.take(s.who, t0 + s.at) ? 1 : 0;
        }
        EXPECT_EQ(granted, s.granted);
        EXPECT_LE(buckets.size(), 2u);
    }
}

// A relay passes a retry of a request on again once the retry interval has passed (backing
// off after that), not before: a retry must reach a path that formed since the first one.
TEST_F(RequestLimitTest, RelaysPassOnRetriesBackingOff) {
    auto& clock = manual_clock();
    auto& router = make_router(timings());
    auto& a = add_neighbour("A");
    auto& b = add_neighbour("B");
    const auto wanted = nth_subnet(5);
    const auto retry = router.state().timings.request_retry_interval;
    struct Step {
        Duration after;
        int forwarded;
    };
    const Step steps[] = {
        {Duration::zero(), 1}, {retry / 2, 0}, {retry / 2, 1}, {retry, 0}, {retry, 1},
        {retry * 3, 0},        {retry, 1},     {retry * 7, 0}, {retry, 1}, {retry * 8, 1},
    };
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(n++);
        clock.advance(s.after);
        router.handle_incoming_route_request(RouteRequest{wanted, 0}, a.peer());
        EXPECT_EQ(requests_for_block(b, 0x500, 100ms), s.forwarded);
    }
}

// A no-route entry does not keep a destination cut off: its packets still get destination
// unreachable, and still ask for a route, at a backed-off rate; an answer ends the entry.
TEST_F(RouterTest, NoRouteEntryStillAsksAndAnAnswerEndsIt) {
    auto& clock = manual_clock();
    Timings t = quiet_timings();
    t.query_timeout = 200ms;
    t.route_request_cache_timeout = std::chrono::hours(10);
    t.route_request_cache_sweep_interval = std::chrono::hours(10);
    auto& router = make_router(t);
    auto& a = add_neighbour("A");
    Identity far;
    auto send = [&] {
        router.route_packet(
            DataPacket{std::vector<std::uint8_t>(40), self_.address, far.address, 64});
    };
    auto asked = [&] {
        int n = 0;
        for (auto& r : a.receive_tlvs<RouteRequest>(100ms)) {
            n += r.prefix == far.subnet ? 1 : 0;
        }
        return n;
    };
    send();
    EXPECT_EQ(asked(), 1);
    clock.advance(300ms);
    ASSERT_TRUE(eventually([&] { return router.routing_table().routes(far.subnet).is_no_route(); },
                           2000ms));
    // The parked packet's answer: it may have looked once more before the entry was made,
    // and waits a retry of the data path for the clock.
    bool answered = false;
    for (int i = 0; i < 5 && !answered; ++i) {
        clock.advance(t.route_packet_retry_interval);
        answered = local_delivery(300ms).has_value();
    }
    ASSERT_TRUE(answered);

    const auto retry = t.request_retry_interval;
    struct Step {
        Duration after;
        int requests;
    };
    // Under a second after the first request; then 1, 2, 4 retry intervals between retries.
    const Step steps[] = {{Duration::zero(), 0}, {retry, 1}, {retry, 0}, {retry, 1},
                          {retry * 3, 0},        {retry, 1}};
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(n++);
        clock.advance(s.after);
        int before = metrics_->no_route.load();
        send();
        EXPECT_EQ(asked(), s.requests);
        EXPECT_EQ(metrics_->no_route.load(), before + 1) << "still answered as unreachable";
        EXPECT_TRUE(local_delivery(1s)) << "the host gets its ICMPv6 answer";
        EXPECT_TRUE(router.routing_table().routes(far.subnet).is_no_route());
    }
    router.handle_incoming_update(update_from(far, 100), a.peer());
    ASSERT_TRUE(router.routing_table().selected_route(far.address));
    int forwarded = metrics_->forward.load();
    send();
    EXPECT_EQ(metrics_->forward.load(), forwarded + 1);
}

}  // namespace
}  // namespace ravelnet::testing
