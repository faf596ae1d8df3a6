// The peer table, the connect loop and the listeners, over loopback with a stand-in router.
#include "ravelnet/peer_manager/peer_manager.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "fake_router.hpp"
#include "ravelnet/clock.hpp"
#include "ravelnet/connection/memory.hpp"
#include "ravelnet/connection/quic.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/packet/frame_codec.hpp"
#include "ravelnet/peer_manager/router_adapter.hpp"
#include "support.hpp"

namespace ravelnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CountingMetrics;
using test::eventually;
using test::FakeRouter;
using test::free_port;

Endpoint ep(std::string_view text) {
    return *Endpoint::parse(text);
}

Endpoint loopback(Protocol proto, std::uint16_t port) {
    return Endpoint(proto, SocketAddr(asio::ip::make_address("::1"), port));
}

NetworkKey key_of(std::uint8_t seed) {
    NetworkKey::Bytes b{};
    b.fill(seed);
    return NetworkKey(b);
}

// A clock the test steps for the connect loops of the nodes it is given to, and a count of
// the ticks those loops have run (each tick logs one line).
class Ticks {
  public:
    TimeSource source() const { return TimeSource(clock_); }
    ManualClock& clock() { return *clock_; }
    // Everything logged from debug up while it lives (a second capture would take over).
    const log::Capture& log() const { return capture_; }

    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& e : capture_.events()) {
            n += e.message == "Looking for dead peers";
        }
        return n;
    }
    // Waits until the loops have ticked n times in all.
    bool reach(std::size_t n) const {
        return eventually([&] { return count() >= n; }, 5s);
    }
    // Steps the clock and waits for `loops` more ticks. A step that lands while a loop is
    // still in its tick counts as missed by that loop (its next tick is one period on), so
    // a step that brings no tick is repeated.
    bool step(Duration d, std::size_t loops = 1) {
        const auto target = count() + loops;
        for (int i = 0; i < 5; ++i) {
            clock_->advance(d);
            if (eventually([&] { return count() >= target; }, 300ms)) {
                return true;
            }
        }
        return false;
    }

  private:
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    log::Capture capture_{log::Filter(log::LevelFilter::debug)};
};

// One node's peer manager with its stand-in router.
struct Node {
    std::shared_ptr<FakeRouter> router;
    std::shared_ptr<CountingMetrics> metrics;
    std::optional<PeerManager> pm;

    std::optional<PeerStats> stats(const Endpoint& e) const {
        for (auto& s : pm->peers()) {
            if (s.endpoint == e) {
                return s;
            }
        }
        return std::nullopt;
    }
};

class PeerManagerTest : public ::testing::Test {
  protected:
    ~PeerManagerTest() override {
        pool_.stop();
        pool_.join();
    }

    PeerManagerConfig config(std::uint16_t port) { return test::loopback_config(port); }

    Node start(PeerManagerConfig c, std::uint8_t seed = 1) {
        Node n{std::make_shared<FakeRouter>(seed), std::make_shared<CountingMetrics>(), {}};
        auto pm = PeerManager::create(pool_.get_executor(), n.router, std::move(c), n.metrics);
        EXPECT_TRUE(pm.has_value());
        n.pm.emplace(std::move(*pm));
        return n;
    }

    // A node whose connect loop has run its first tick and will not tick again, so that the
    // test alone drives the table.
    Node start_idle(PeerManagerConfig c, std::uint8_t seed = 1) {
        c.connect_interval = 1h;
        log::Capture capture{log::Filter(log::LevelFilter::debug)};
        auto n = start(std::move(c), seed);
        EXPECT_TRUE(eventually([&] { return capture.contains("Looking for dead peers"); }));
        return n;
    }

    // A Peer over an in-memory link reporting into `router`; the far end is kept open.
    Peer memory_peer(FakeRouter& router) {
        auto [near, far] = make_memory_pair(pool_.get_executor());
        far_ends_.push_back(std::move(far));
        auto peer =
            Peer::create(router.data_sink(), router.control_sink(),
                         Tracked(std::move(near), nullptr, nullptr), router.dead_peer_sink());
        EXPECT_TRUE(peer.has_value());
        return *peer;
    }

    asio::thread_pool pool_{4};
    std::vector<std::unique_ptr<MemoryConnection>> far_ends_;
};

TEST(PeerManagerNames, DisplayAndWireWords) {
    EXPECT_EQ(to_string(PeerType::Static), "Static");
    EXPECT_EQ(to_string(PeerType::LinkLocalDiscovery), "LinkLocalDiscovery");
    EXPECT_EQ(to_string(PeerType::Inbound), "Inbound");
    EXPECT_EQ(json_name(PeerType::Static), "static");
    EXPECT_EQ(json_name(PeerType::LinkLocalDiscovery), "linkLocalDiscovery");
    EXPECT_EQ(json_name(PeerType::Inbound), "inbound");
    EXPECT_EQ(to_string(ConnectionState::Alive), "Alive");
    EXPECT_EQ(to_string(ConnectionState::Connecting), "Connecting");
    EXPECT_EQ(to_string(ConnectionState::Dead), "Dead");
    EXPECT_EQ(json_name(ConnectionState::Alive), "alive");
    EXPECT_EQ(json_name(ConnectionState::Connecting), "connecting");
    EXPECT_EQ(json_name(ConnectionState::Dead), "dead");
}

TEST_F(PeerManagerTest, StaticPeerLinksBothWaysAndCountsBytes) {
    const auto port_b = free_port();
    auto b = start(config(port_b), 2);
    auto ca = config(free_port());
    const auto target = loopback(Protocol::Tcp, port_b);
    ca.static_peers = {target, target};  // a repeated endpoint is one entry
    auto a = start(ca, 1);
    EXPECT_EQ(a.pm->peers().size(), 1u);

    ASSERT_TRUE(eventually([&] {
        auto s = a.stats(target);
        return s && s->connection_state == ConnectionState::Alive;
    }));
    ASSERT_TRUE(eventually([&] { return b.pm->peers().size() == 1; }));
    const auto inbound = b.pm->peers().at(0);
    EXPECT_EQ(inbound.pt, PeerType::Inbound);
    EXPECT_EQ(inbound.endpoint.proto(), Protocol::Tcp);
    EXPECT_NE(inbound.endpoint.address().port(), ca.tcp_listen_port) << "the ephemeral port";
    EXPECT_EQ(inbound.connection_state, ConnectionState::Alive);
    EXPECT_EQ(inbound.last_connected, std::optional<std::uint64_t>(0));

    // Both sides registered their link with their router.
    ASSERT_EQ(a.router->added_peers().size(), 1u);
    ASSERT_TRUE(eventually([&] { return b.router->added_peers().size() == 1; }));
    auto link = a.router->added_peers().at(0);
    EXPECT_TRUE(link.identifier().starts_with("TCP [::1]:")) << link.identifier();

    // A TLV sent over A's link arrives at B's router; the counters of both entries grow.
    ASSERT_TRUE(link.send_control_packet(new_hello(link, 4s)));
    ASSERT_TRUE(eventually([&] { return b.router->control_rx.try_receive().has_value(); }));
    // A write is counted once it completes, which may be after B has read it.
    std::optional<PeerStats> sa;
    ASSERT_TRUE(eventually([&] {
        sa = a.stats(target);
        return sa && sa->tx_bytes > 0;
    }));
    EXPECT_TRUE(eventually([&] { return b.pm->peers().at(0).rx_bytes == sa->tx_bytes; }));
    EXPECT_EQ(sa->pt, PeerType::Static);
    // (More than one attempt when B's listener was not bound yet at A's first tick.)
    EXPECT_GE(a.metrics->attempted, 1);
    EXPECT_EQ(a.metrics->finished, a.metrics->attempted.load());
    EXPECT_EQ(b.metrics->added[static_cast<int>(Metrics::PeerType::Inbound)], 1);
    EXPECT_EQ(b.metrics->known, 1u);
}

TEST_F(PeerManagerTest, UnreachableStaticPeerIsRetriedEveryInterval) {
    auto c = config(free_port());
    const auto target = loopback(Protocol::Tcp, free_port());
    c.static_peers = {target};
    Ticks ticks;
    c.clock = ticks.source();
    auto a = start(c);
    // The first tick at once, then one attempt per 100 ms tick.
    ASSERT_TRUE(eventually([&] { return a.metrics->finished >= 1; }, 5s));
    for (int tick = 2; tick <= 5; ++tick) {
        SCOPED_TRACE(tick);
        ASSERT_TRUE(ticks.step(100ms));
        ASSERT_TRUE(eventually([&] { return a.metrics->finished >= tick; }, 5s));
        EXPECT_EQ(a.metrics->attempted, tick);
    }
    // Ticks missed while the loop was held up are skipped, not made up in a burst.
    ASSERT_TRUE(ticks.step(1s));
    ASSERT_TRUE(eventually([&] { return a.metrics->finished >= 6; }, 5s));
    ASSERT_TRUE(ticks.step(100ms));
    ASSERT_TRUE(eventually([&] { return a.metrics->finished >= 7; }, 5s));
    EXPECT_EQ(a.metrics->attempted, 7);

    int errors = 0;
    std::vector<std::string> attempts;
    for (const auto& e : ticks.log().events()) {
        if (e.message == "Couldn't connect to endpoint, turn on debug logging for more details") {
            ++errors;
            EXPECT_EQ(e.level, log::Level::error);
            EXPECT_EQ(e.field("endpoint.proto"), "Tcp");
            EXPECT_EQ(e.field("endpoint.address"), target.address().to_string());
        }
        if (e.message == "Couldn't connect to endpoint") {
            EXPECT_EQ(e.level, log::Level::debug);
            attempts.push_back(e.field("attempt").value_or(""));
        }
    }
    EXPECT_EQ(errors, 1);
    ASSERT_GE(attempts.size(), 3u);
    EXPECT_EQ(attempts[0], "2");
    EXPECT_EQ(attempts[1], "3");
    EXPECT_EQ(attempts[2], "4");
    auto s = a.stats(target);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pt, PeerType::Static);
    EXPECT_NE(s->connection_state, ConnectionState::Alive);
    EXPECT_EQ(s->last_connected, std::nullopt);
}

// An endpoint that keeps failing is said once, then at most once a period with the count of
// attempts: a long list of unreachable peers must not flood the log.
TEST_F(PeerManagerTest, RepeatedFailureIsLoggedOnceAPeriodWithItsCount) {
    auto c = config(free_port());
    const auto target = loopback(Protocol::Tcp, free_port());
    c.static_peers = {target};
    c.failure_log_interval = 1s;
    Ticks ticks;
    c.clock = ticks.source();
    auto a = start(c);
    ASSERT_TRUE(eventually([&] { return a.metrics->finished >= 1; }, 5s));
    // 25 more failed attempts, 100 ms apart: 2.5 periods.
    for (int tick = 2; tick <= 26; ++tick) {
        ASSERT_TRUE(ticks.step(100ms));
        ASSERT_TRUE(eventually([&] { return a.metrics->finished >= tick; }, 5s));
    }
    int errors = 0;
    std::vector<std::pair<std::string, std::string>> reports;
    for (const auto& e : ticks.log().events()) {
        errors +=
            e.message == "Couldn't connect to endpoint, turn on debug logging for more details";
        if (e.message == "Still couldn't connect to endpoint") {
            EXPECT_EQ(e.level, log::Level::warn);
            EXPECT_EQ(e.field("endpoint.address"), target.address().to_string());
            reports.emplace_back(e.field("failed_attempts").value_or(""),
                                 e.field("since_last_report").value_or(""));
        }
    }
    EXPECT_EQ(errors, 1);
    // The first failure at 0 s; reports at 1 s and 2 s (attempts 11 and 21), each with the
    // attempts since the line before.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (std::pair<std::string, std::string>{"11", "10"}));
    EXPECT_EQ(reports[1], (std::pair<std::string, std::string>{"21", "10"}));
}

std::uint16_t free_udp_port();

// A node given its own address as a peer would link to itself, and redial every tick. The
// endpoints that reach its own listeners (loopback or an interface's address, and the port of
// the listener of that protocol) are never dialled, with one info line each.
TEST_F(PeerManagerTest, OwnListenerIsNeverDialled) {
    const auto port = free_port();
    auto c = config(port);
    c.quic_listen_port = free_udp_port();
    const std::vector<Endpoint> own = {
        loopback(Protocol::Tcp, port),
        Endpoint(Protocol::Tcp, SocketAddr(asio::ip::make_address("127.0.0.1"), port)),
        Endpoint(Protocol::Tcp, SocketAddr(asio::ip::make_address("::ffff:127.0.0.1"), port)),
        Endpoint(Protocol::Tcp, SocketAddr(asio::ip::make_address("::"), port)),
        loopback(Protocol::Quic, *c.quic_listen_port),
    };
    // Another port of this host is another node.
    const auto other = loopback(Protocol::Tcp, free_port());
    c.static_peers = own;
    c.static_peers.push_back(other);
    Ticks ticks;
    c.clock = ticks.source();
    auto a = start(c);
    ASSERT_TRUE(eventually([&] { return a.metrics->finished >= 1; }, 5s));
    for (int tick = 2; tick <= 4; ++tick) {
        ASSERT_TRUE(ticks.step(100ms));
        ASSERT_TRUE(eventually([&] { return a.metrics->finished >= tick; }, 5s));
    }
    // Only the other endpoint was dialled, once per tick.
    EXPECT_EQ(a.metrics->attempted, 4);
    std::map<std::string, int> said;
    for (const auto& e : ticks.log().events()) {
        if (e.message == "Not connecting to endpoint: it is this node's own listener") {
            EXPECT_EQ(e.level, log::Level::info);
            ++said[e.field("endpoint.address").value_or("") + " " +
                   e.field("endpoint.proto").value_or("")];
        }
    }
    EXPECT_EQ(said.size(), own.size());
    for (const auto& [endpoint, times] : said) {
        EXPECT_EQ(times, 1) << endpoint;
    }
    // They stay in the table (the operator added them), never alive.
    for (const auto& endpoint : own) {
        auto s = a.stats(endpoint);
        ASSERT_TRUE(s);
        EXPECT_NE(s->connection_state, ConnectionState::Alive);
    }
}

TEST_F(PeerManagerTest, DiscoveredPeerIsForgottenAfterThirdFailure) {
    auto a = start(config(free_port()));
    log::Capture capture;
    // Not link-local, so not subject to the address check.
    const auto target = loopback(Protocol::Tcp, free_port());
    a.pm->inner()->add_peer(target, PeerType::LinkLocalDiscovery, make_byte_counter(),
                            make_byte_counter(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return a.pm->peers().empty(); }, 5s));
    EXPECT_EQ(a.metrics->finished, 3);
    EXPECT_TRUE(capture.contains(
        "Forgetting about locally discovered peer after failing to connect to it"));
    EXPECT_EQ(a.metrics->known, 0u);
}

TEST_F(PeerManagerTest, AddDeleteAndListStaticPeers) {
    auto c = config(free_port());
    auto a = start_idle(c);
    EXPECT_TRUE(a.pm->peers().empty());

    const auto e = ep("tcp://[2001:db8::7]:9651");
    EXPECT_TRUE(a.pm->add_peer(e));
    EXPECT_EQ(a.pm->add_peer(e), unexpected(PeerManagerError::already_exists));
    // Another port or protocol is another peer.
    EXPECT_TRUE(a.pm->add_peer(ep("tcp://[2001:db8::7]:9652")));
    EXPECT_TRUE(a.pm->add_peer(ep("quic://[2001:db8::7]:9651")));

    auto s = a.stats(e);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pt, PeerType::Static);
    EXPECT_EQ(s->connection_state, ConnectionState::Dead);
    EXPECT_EQ(s->tx_bytes, 0u);
    EXPECT_EQ(s->rx_bytes, 0u);
    EXPECT_EQ(s->discovered, 0u);
    EXPECT_EQ(s->last_connected, std::nullopt);

    // The known-peers gauge is the size of the table after every add and delete.
    EXPECT_EQ(a.metrics->known, 3u);
    EXPECT_TRUE(a.pm->delete_peer(e));
    EXPECT_EQ(a.metrics->known, 2u);
    EXPECT_EQ(a.pm->delete_peer(e), unexpected(PeerManagerError::not_found));
    EXPECT_EQ(a.pm->peers().size(), 2u);
    EXPECT_EQ(a.metrics->known, 2u);
    // The API adds report no metric.
    EXPECT_EQ(a.metrics->added[0], 0);
}

TEST_F(PeerManagerTest, KnownPeersGaugeCountsStaticPeersOnce) {
    auto c = config(free_port());
    const auto e = ep("tcp://[2001:db8::7]:9651");
    c.static_peers = {e, e, ep("tcp://[2001:db8::8]:9651")};
    auto a = start_idle(c);
    EXPECT_EQ(a.pm->peers().size(), 2u);
    EXPECT_EQ(a.metrics->known, 2u);
}

TEST_F(PeerManagerTest, DeletingALiveStaticPeerEndsItsLink) {
    Ticks ticks;
    const auto port_b = free_port();
    auto cb = config(port_b);
    cb.clock = ticks.source();
    auto b = start(cb, 2);
    auto ca = config(free_port());
    const auto target = loopback(Protocol::Tcp, port_b);
    ca.static_peers = {target};
    ca.clock = ticks.source();
    auto a = start(ca, 1);
    ASSERT_TRUE(eventually([&] { return b.pm->peers().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return a.router->added_peers().size() == 1; }));
    auto link = a.router->added_peers().at(0);
    const auto attempts = a.metrics->attempted.load();
    EXPECT_TRUE(a.pm->delete_peer(target));
    EXPECT_FALSE(link.alive());
    // B sees its inbound link end, and forgets the entry at its next tick.
    for (int i = 0; i < 20 && !b.pm->peers().empty(); ++i) {
        ASSERT_TRUE(ticks.step(100ms, 2));
    }
    EXPECT_TRUE(b.pm->peers().empty());
    // A does not dial the deleted peer again: the second tick of each comes after the whole
    // first one.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ticks.step(100ms, 2));
    }
    EXPECT_EQ(a.metrics->attempted, attempts);
}

TEST_F(PeerManagerTest, TableRulesForDiscoveredAndInboundEntries) {
    auto c = config(free_port());
    auto a = start_idle(c);
    auto& inner = *a.pm->inner();
    auto add = [&](const Endpoint& e, PeerType t, std::optional<Peer> p = std::nullopt) {
        inner.add_peer(e, t, make_byte_counter(), make_byte_counter(), std::move(p));
    };
    log::Capture capture;

    // Link-local discovery: one entry per address and protocol, whatever the port or scope.
    add(ep("tcp://[fe80::1%2]:9651"), PeerType::LinkLocalDiscovery);
    add(ep("tcp://[fe80::1%3]:9700"), PeerType::LinkLocalDiscovery);
    EXPECT_EQ(a.pm->peers().size(), 1u);
    EXPECT_FALSE(capture.contains("Ignoring request to add as it already exists"));
    add(ep("tls://[fe80::1%2]:9651"), PeerType::LinkLocalDiscovery);
    EXPECT_EQ(a.pm->peers().size(), 2u);
    // Outside fe80::/64 only the exact endpoint counts.
    add(ep("tcp://[2001:db8::1]:1"), PeerType::LinkLocalDiscovery);
    add(ep("tcp://[2001:db8::1]:2"), PeerType::LinkLocalDiscovery);
    EXPECT_EQ(a.pm->peers().size(), 4u);
    add(ep("tcp://[2001:db8::1]:2"), PeerType::LinkLocalDiscovery);
    EXPECT_TRUE(capture.contains("Ignoring request to add as it already exists"));
    EXPECT_EQ(a.pm->peers().size(), 4u);
    // Every call is counted, also the ignored ones.
    EXPECT_EQ(a.metrics->added[1], 6);

    // A discovered entry never overrides a static one; an inbound link replaces a discovered
    // entry and makes it inbound.
    const auto stat = ep("tcp://[2001:db8::2]:9651");
    EXPECT_TRUE(a.pm->add_peer(stat));
    add(stat, PeerType::LinkLocalDiscovery);
    EXPECT_EQ(a.stats(stat)->pt, PeerType::Static);
    auto first = memory_peer(*a.router);
    add(ep("tcp://[2001:db8::1]:1"), PeerType::Inbound, first);
    EXPECT_EQ(a.stats(ep("tcp://[2001:db8::1]:1"))->pt, PeerType::Inbound);
    EXPECT_EQ(a.stats(ep("tcp://[2001:db8::1]:1"))->connection_state, ConnectionState::Alive);

    // A second inbound link from the same endpoint: the first goes to dead-peer handling.
    auto second = memory_peer(*a.router);
    add(ep("tcp://[2001:db8::1]:1"), PeerType::Inbound, second);
    ASSERT_EQ(a.router->dead_peers().size(), 1u);
    EXPECT_TRUE(a.router->dead_peers().at(0) == first);
    EXPECT_TRUE(capture.contains("Replaced existing inbound peer"));
    EXPECT_EQ(a.router->added_peers().size(), 2u);
}

TEST_F(PeerManagerTest, StaticEntryReplacedByInboundStaysStaticAndIsRedialled) {
    auto c = config(free_port());
    const auto stat = loopback(Protocol::Tcp, free_port());
    c.static_peers = {stat};
    Ticks ticks;
    c.clock = ticks.source();
    auto a = start(c);
    ASSERT_TRUE(eventually([&] { return a.metrics->finished >= 1; }));
    ASSERT_TRUE(ticks.step(1100ms));
    auto link = memory_peer(*a.router);
    a.pm->inner()->add_peer(stat, PeerType::Inbound, make_byte_counter(), make_byte_counter(),
                            link);
    auto s = a.stats(stat);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pt, PeerType::Static);
    EXPECT_GE(s->discovered, 1u) << "keeps its first discovered time";
    EXPECT_EQ(s->last_connected, std::optional<std::uint64_t>(0));
    EXPECT_EQ(s->connection_state, ConnectionState::Alive);

    // While the link lives nobody dials; once it dies the tick keeps the entry and dials it.
    const auto before = a.metrics->attempted.load();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ticks.step(100ms));
    }
    EXPECT_EQ(a.metrics->attempted, before);
    EXPECT_TRUE(a.stats(stat)->connection_state == ConnectionState::Alive);
    link.died();
    ASSERT_TRUE(ticks.step(100ms));
    ASSERT_TRUE(eventually([&] { return a.metrics->attempted > before; }));
    ASSERT_TRUE(eventually([&] { return a.metrics->finished >= before + 1; }));
    ASSERT_TRUE(ticks.step(100ms));
    s = a.stats(stat);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pt, PeerType::Static);
}

TEST_F(PeerManagerTest, DeadInboundEntriesAreForgottenAndNeverDialled) {
    Ticks ticks;
    auto c = config(free_port());
    c.clock = ticks.source();
    auto a = start(c);
    ASSERT_TRUE(ticks.reach(1));
    auto link = memory_peer(*a.router);
    const auto e = ep("tcp://[2001:db8::3]:40000");
    a.pm->inner()->add_peer(e, PeerType::Inbound, make_byte_counter(), make_byte_counter(), link);
    // A live inbound entry stays through the ticks.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ticks.step(100ms));
    }
    EXPECT_EQ(a.pm->peers().size(), 1u);
    EXPECT_EQ(a.metrics->known, 1u);
    link.died();
    ASSERT_TRUE(ticks.step(100ms));
    ASSERT_TRUE(eventually([&] { return a.pm->peers().empty(); }));
    EXPECT_EQ(a.metrics->attempted, 0);
    // The entry that left the table leaves the gauge too.
    EXPECT_EQ(a.metrics->known, 0u);
}

TEST_F(PeerManagerTest, RunningAttemptIsNotStartedTwice) {
    // A server that accepts and never speaks TLS: the attempt runs until its time-out.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0));
    auto c = config(free_port());
    c.private_network = PrivateNetworkConfig{"ravel-net", key_of(1)};
    c.connect_timeout = 1500ms;
    const auto target = loopback(Protocol::Tls, silent.local_endpoint().port());
    c.static_peers = {target};
    Ticks ticks;
    c.clock = ticks.source();
    auto a = start(c);
    ASSERT_TRUE(eventually([&] { return a.metrics->attempted == 1; }));
    // Ticks while the attempt runs (its time-out is on the steady clock) start no other.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(ticks.step(100ms));
    }
    EXPECT_EQ(a.metrics->attempted, 1);
    EXPECT_EQ(a.stats(target)->connection_state, ConnectionState::Connecting);
    ASSERT_TRUE(eventually([&] { return a.metrics->finished == 1; }, 5s));
}

TEST_F(PeerManagerTest, PrivateNetworkNodesLinkOnlyWithTheSameKey) {
    const auto port_b = free_port();
    auto cb = config(port_b);
    cb.private_network = PrivateNetworkConfig{"ravel-net", key_of(5)};
    log::Capture capture;
    auto b = start(cb, 2);
    EXPECT_TRUE(capture.contains("Enabled private network mode"));

    // A "tcp" endpoint in a private network is dialled over TLS.
    const auto target = loopback(Protocol::Tcp, port_b);
    auto ca = config(free_port());
    ca.private_network = PrivateNetworkConfig{"ravel-net", key_of(5)};
    ca.static_peers = {target, loopback(Protocol::Quic, port_b)};
    auto a = start(ca, 1);
    ASSERT_TRUE(eventually([&] {
        auto s = a.stats(target);
        return s && s->connection_state == ConnectionState::Alive;
    }));
    ASSERT_TRUE(eventually([&] { return b.pm->peers().size() == 1; }));
    EXPECT_EQ(b.pm->peers().at(0).endpoint.proto(), Protocol::Tls);
    EXPECT_TRUE(a.router->added_peers().at(0).identifier().starts_with("TLS "));
    // QUIC is off in a private network.
    EXPECT_TRUE(capture.contains("Attempting to connect to quic peer while quic is disabled"));

    // Another key gets nowhere.
    auto cc = config(free_port());
    cc.private_network = PrivateNetworkConfig{"ravel-net", key_of(6)};
    cc.static_peers = {target};
    auto c = start(cc, 3);
    ASSERT_TRUE(eventually([&] { return c.metrics->finished >= 2; }));
    EXPECT_EQ(b.pm->peers().size(), 1u);
    EXPECT_TRUE(c.router->added_peers().empty());
}

TEST_F(PeerManagerTest, ASuccessResetsTheFailuresOfADiscoveredPeer) {
    auto c = config(free_port());
    auto a = start_idle(c);  // the test plays the attempts itself
    auto& inner = *a.pm->inner();
    const auto e = ep("tcp://[fe80::9%2]:9651");
    inner.add_peer(e, PeerType::LinkLocalDiscovery, make_byte_counter(), make_byte_counter(),
                   std::nullopt);
    inner.finish_attempt(e, std::nullopt);
    inner.finish_attempt(e, std::nullopt);
    auto link = memory_peer(*a.router);
    inner.finish_attempt(e, link);
    EXPECT_EQ(a.stats(e)->connection_state, ConnectionState::Alive);
    EXPECT_EQ(a.router->added_peers().size(), 1u);
    // A link is a success only once it carried a frame, and only the entry's own link counts.
    EXPECT_EQ(inner.table.at(e).failed_attempts, 2u);
    inner.link_proven(e, memory_peer(*a.router));
    EXPECT_EQ(inner.table.at(e).failed_attempts, 2u);
    inner.link_proven(e, link);
    EXPECT_EQ(inner.table.at(e).failed_attempts, 0u);
    EXPECT_FALSE(inner.table.at(e).awaiting_frame);
    inner.finish_attempt(e, std::nullopt);
    inner.finish_attempt(e, std::nullopt);
    EXPECT_TRUE(a.stats(e)) << "two failures since the success";
    inner.finish_attempt(e, std::nullopt);
    EXPECT_FALSE(a.stats(e));

    // A finished attempt for an endpoint deleted meanwhile registers nothing and ends its link.
    auto orphan = memory_peer(*a.router);
    inner.finish_attempt(ep("tcp://[2001:db8::5]:1"), orphan);
    EXPECT_FALSE(orphan.alive());
    EXPECT_EQ(a.router->added_peers().size(), 1u);
}

// Any type with the router's link operations fits the adapter.
struct RouterLike {
    std::shared_ptr<FakeRouter> fake;
    Sender<DataPacket> data_sink() const { return fake->data_sink(); }
    Sender<PeerControlMessage> control_sink() const { return fake->control_sink(); }
    Sender<Peer> dead_peer_sink() const { return fake->dead_peer_sink(); }
    RouterId router_id() const { return fake->router_id(); }
    void add_peer_interface(Peer p) { fake->add_peer_interface(std::move(p)); }
    void handle_dead_peer(std::vector<Peer> d) { fake->handle_dead_peer(std::move(d)); }
};

TEST_F(PeerManagerTest, RouterAdapterForwardsTheLinkOperations) {
    auto fake = std::make_shared<FakeRouter>(9);
    RouterAdapter<RouterLike> adapter(RouterLike{fake});
    EXPECT_EQ(adapter.router_id(), fake->router_id());
    auto peer = memory_peer(*fake);
    adapter.add_peer_interface(peer);
    adapter.handle_dead_peer({peer});
    EXPECT_EQ(fake->added_peers().size(), 1u);
    EXPECT_EQ(fake->dead_peers().size(), 1u);
    EXPECT_FALSE(adapter.data_sink().is_closed());
}

// A UDP port on loopback nobody uses.
std::uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("::"), 0));
    return s.local_endpoint().port();
}

TEST_F(PeerManagerTest, QuicPeersLinkFromTheNodesEndpoint) {
    const auto quic_b = free_udp_port();
    auto cb = config(free_port());
    cb.quic_listen_port = quic_b;
    auto b = start(cb, 2);

    const auto quic_a = free_udp_port();
    auto ca = config(free_port());
    ca.quic_listen_port = quic_a;
    const auto target = loopback(Protocol::Quic, quic_b);
    ca.static_peers = {target};
    log::Capture capture;
    auto a = start(ca, 1);
    ASSERT_TRUE(eventually([&] {
        auto s = a.stats(target);
        return s && s->connection_state == ConnectionState::Alive;
    }));
    // The server learns of the link's stream with its first bytes.
    auto link = a.router->added_peers().at(0);
    ASSERT_TRUE(link.send_control_packet(new_hello(link, 4s)));
    ASSERT_TRUE(eventually([&] { return b.pm->peers().size() == 1; }));
    const auto inbound = b.pm->peers().at(0);
    EXPECT_EQ(inbound.pt, PeerType::Inbound);
    EXPECT_EQ(inbound.endpoint.proto(), Protocol::Quic);
    // Dialled from A's endpoint: the remote is A's QUIC port.
    EXPECT_EQ(inbound.endpoint.address().port(), quic_a);
    EXPECT_TRUE(capture.contains("Accepted new inbound quic peer"));
    EXPECT_TRUE(link.identifier().starts_with("QUIC -> ")) << link.identifier();
}

TEST_F(PeerManagerTest, QuicPortInUseFailsStartAndPrivateNetworkBindsNoQuic) {
    asio::io_context io;
    asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("::"), 0));
    auto c = config(free_port());
    c.quic_listen_port = taken.local_endpoint().port();
    auto pm = PeerManager::create(pool_.get_executor(), std::make_shared<FakeRouter>(), c,
                                  std::make_shared<CountingMetrics>());
    ASSERT_FALSE(pm.has_value());
    // The error names the listener and its address, not only the system's reason.
    EXPECT_EQ(pm.error().message, "QUIC listener on [::]:" + std::to_string(*c.quic_listen_port) +
                                      ": Address already in use");

    // In a private network no QUIC endpoint is made: the port stays free.
    const auto port = free_udp_port();
    auto cp = config(free_port());
    cp.quic_listen_port = port;
    cp.private_network = PrivateNetworkConfig{"ravel-net", key_of(1)};
    auto private_pm = start(cp);
    std::this_thread::sleep_for(100ms);
    boost::system::error_code ec;
    asio::ip::udp::socket probe(io);
    probe.open(asio::ip::udp::v6());
    probe.bind(asio::ip::udp::endpoint(asio::ip::make_address("::"), port), ec);
    EXPECT_FALSE(ec) << ec.message();
}

// The TCP (TLS) listener is bound by create: a taken port ends start-up naming the listener,
// where a listener task that only logged left a node nobody could reach. Port 0 reports the
// port the kernel chose.
TEST_F(PeerManagerTest, TcpPortInUseFailsStartAndPortZeroReportsTheBoundPort) {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("::"), 0));
    const auto port = taken.local_endpoint().port();
    for (const bool private_network : {false, true}) {
        SCOPED_TRACE(private_network);
        auto c = config(port);
        if (private_network) {
            c.private_network = PrivateNetworkConfig{"ravel-net", key_of(1)};
        }
        auto pm = PeerManager::create(pool_.get_executor(), std::make_shared<FakeRouter>(), c,
                                      std::make_shared<CountingMetrics>());
        ASSERT_FALSE(pm.has_value());
        EXPECT_EQ(pm.error().message, std::string(private_network ? "TLS" : "TCP") +
                                          " listener on [::]:" + std::to_string(port) +
                                          ": Address already in use");
    }

    auto c = config(0);
    c.quic_listen_port = 0;
    auto n = start(c);
    const auto tcp = n.pm->tcp_listen_port();
    ASSERT_NE(tcp, 0);
    ASSERT_TRUE(n.pm->quic_listen_port());
    EXPECT_NE(*n.pm->quic_listen_port(), 0);
    // The reported port is the listener's: a dial to it is accepted as an inbound link.
    asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({asio::ip::make_address("::1"), tcp}, ec);
    EXPECT_FALSE(ec) << ec.message();
    // Without QUIC there is no QUIC port.
    EXPECT_FALSE(start(config(0)).pm->quic_listen_port());
}

}  // namespace
}  // namespace ravelnet

namespace ravelnet {
namespace {

// A listener on ::1 that accepts, optionally writes one valid frame, and closes at once.
class AcceptAndClose {
  public:
    explicit AcceptAndClose(bool speak)
        : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0)), speak_(speak) {
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                asio::ip::tcp::socket s(io_);
                acceptor_.accept(s, ec);
                if (ec || stop_) {
                    return;
                }
                if (speak_) {
                    std::vector<std::uint8_t> frame;
                    encode_frame(ControlPacket{Tlv{Hello{0x8000, SeqNo(1), 400}}}, frame);
                    asio::write(s, asio::buffer(frame), ec);
                }
                ++accepted;
                s.close(ec);
            }
        });
    }
    ~AcceptAndClose() {
        stop_ = true;
        // Wakes the blocking accept.
        boost::system::error_code ec;
        asio::ip::tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    std::atomic<int> accepted{0};

  private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    bool speak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An attempt succeeds only when the remote has spoken: a discovered peer whose listener
// accepts and closes is forgotten after three attempts; a static one is redialled; a
// discovered one that says one valid frame each time is a success each time.
TEST_F(PeerManagerTest, AcceptAndCloseIsAFailedAttempt) {
    struct Case {
        const char* name;
        PeerType type;
        bool speak;
        bool forgotten;
    };
    const Case cases[] = {
        {"discovered, accept and close", PeerType::LinkLocalDiscovery, false, true},
        {"static, accept and close", PeerType::Static, false, false},
        {"discovered, a hello and close", PeerType::LinkLocalDiscovery, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcceptAndClose listener(c.speak);
        auto a = start(config(free_port()));
        log::Capture capture;
        const auto target = loopback(Protocol::Tcp, listener.port());
        if (c.type == PeerType::Static) {
            ASSERT_TRUE(a.pm->add_peer(target));
        } else {
            a.pm->inner()->add_peer(target, c.type, make_byte_counter(), make_byte_counter(),
                                    std::nullopt);
        }
        if (c.forgotten) {
            ASSERT_TRUE(eventually([&] { return !a.stats(target); }, 5s));
            std::this_thread::sleep_for(400ms);
            EXPECT_EQ(listener.accepted, 3);
            EXPECT_TRUE(capture.contains(
                "Forgetting about locally discovered peer after failing to connect to it"));
        } else {
            ASSERT_TRUE(eventually([&] { return listener.accepted >= 6; }, 5s));
            auto s = a.stats(target);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->pt, c.type);
        }
        // The first failure at error level, the later ones at debug level only.
        int errors = 0;
        for (const auto& e : capture.events()) {
            errors +=
                e.message == "Couldn't connect to endpoint, turn on debug logging for more details";
        }
        EXPECT_EQ(errors, c.speak ? 0 : 1);
    }
}

// Inbound connections that have not sent a frame are capped; silent ones are closed at the
// first-frame limit, and a link that speaks gives its place back at once.
TEST_F(PeerManagerTest, UnprovenInboundConnectionsAreCappedAndTimedOut) {
    const auto port = free_port();
    auto c = config(port);
    c.max_unproven_inbound = 2;
    c.first_frame_timeout = 500ms;
    log::Capture capture;
    auto a = start(c);
    auto& gate = *a.pm->inner()->unproven;

    asio::io_context io;
    const asio::ip::tcp::endpoint where(asio::ip::make_address("::1"), port);
    auto connect = [&] {
        auto s = std::make_unique<asio::ip::tcp::socket>(io);
        boost::system::error_code ec;
        for (int i = 0; i < 100 && (s->close(), s->connect(where, ec), ec); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(ec) << ec.message();
        return s;
    };
    // Whether the server closed the connection (bounded wait).
    auto closed_by_server = [](asio::ip::tcp::socket& s, std::chrono::milliseconds within) {
        ::timeval tv{0, static_cast<long>(within.count() * 1000)};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte;
        const auto n = ::recv(s.native_handle(), &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    };

    auto silent1 = connect();
    auto silent2 = connect();
    ASSERT_TRUE(eventually([&] { return a.pm->peers().size() == 2; }));
    EXPECT_EQ(gate.count(), 2u);
    auto refused1 = connect();
    auto refused2 = connect();
    EXPECT_TRUE(closed_by_server(*refused1, 1000ms));
    EXPECT_TRUE(closed_by_server(*refused2, 1000ms));
    int lines = 0;
    for (const auto& e : capture.events()) {
        if (e.message == "Refusing inbound connections: too many have not sent a frame yet") {
            ++lines;
            EXPECT_EQ(e.level, log::Level::warn);
        }
    }
    EXPECT_EQ(lines, 1) << "once per interval";
    EXPECT_EQ(a.pm->peers().size(), 2u);

    // The silent ones end at the limit and give their places back.
    EXPECT_TRUE(closed_by_server(*silent1, 2000ms));
    EXPECT_TRUE(closed_by_server(*silent2, 2000ms));
    ASSERT_TRUE(eventually([&] { return gate.count() == 0; }));

    // One that speaks at once is proved and leaves the count; the link stays past the limit.
    auto speaker = connect();
    std::vector<std::uint8_t> frame;
    encode_frame(ControlPacket{Tlv{Hello{0x8000, SeqNo(1), 400}}}, frame);
    asio::write(*speaker, asio::buffer(frame));
    ASSERT_TRUE(eventually([&] { return a.router->control_rx.try_receive().has_value(); }));
    EXPECT_TRUE(eventually([&] { return gate.count() == 0; }));
    EXPECT_FALSE(closed_by_server(*speaker, 800ms));
}

// A QUIC link that opened its stream but sends no frame holds a place among the unproven
// links like a TCP one: past the cap a new one is closed at once.
TEST_F(PeerManagerTest, UnprovenQuicLinksShareTheCap) {
    using asio::ip::udp;
    const auto quic_port = free_udp_port();
    auto c = config(free_port());
    c.quic_listen_port = quic_port;
    c.max_unproven_inbound = 1;
    c.first_frame_timeout = 1500ms;
    log::Capture capture;
    auto a = start(c);
    auto& gate = *a.pm->inner()->unproven;
    RouterId::Bytes id{};
    id.fill(0x33);
    auto client = QuicEndpoint::create(
        pool_.get_executor(), udp::endpoint(asio::ip::address_v6::loopback(), 0), RouterId(id), {});
    ASSERT_TRUE(client);
    const auto where = SocketAddr::from(udp::endpoint(asio::ip::address_v6::loopback(), quic_port));
    // Dials and writes half a frame header: a stream the node learns of, and no frame.
    auto half_link = [&] {
        auto dial = [&]() -> asio::awaitable<std::unique_ptr<Quic>> {
            auto link = co_await dial_quic(*client, where);
            if (!link) {
                co_return nullptr;
            }
            const std::uint8_t version = 1;
            (void)co_await (*link)->async_write(asio::buffer(&version, 1));
            co_return std::move(*link);
        };
        return asio::co_spawn(pool_, dial(), asio::use_future).get();
    };
    // Whether the node closed the link within `within`.
    auto closed_by_node = [&](Quic& link, std::chrono::milliseconds within) {
        auto read = [&]() -> asio::awaitable<bool> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, within);
            std::uint8_t byte;
            auto r = co_await (link.async_read_some(asio::buffer(&byte, 1)) ||
                               timer.async_wait(asio::use_awaitable));
            co_return r.index() == 0 && !std::get<0>(r);
        };
        return asio::co_spawn(pool_, read(), asio::use_future).get();
    };

    auto held = half_link();
    ASSERT_TRUE(held);
    ASSERT_TRUE(eventually([&] { return a.pm->peers().size() == 1; }));
    EXPECT_EQ(gate.count(), 1u);
    auto refused = half_link();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(closed_by_node(*refused, 1000ms));
    EXPECT_TRUE(
        capture.contains("Refusing inbound connections: too many have not sent a frame yet"));
    EXPECT_EQ(a.pm->peers().size(), 1u);
    // The held one ends at the first-frame limit and gives its place back.
    EXPECT_TRUE(closed_by_node(*held, 3000ms));
    EXPECT_TRUE(eventually([&] { return gate.count() == 0; }));
    held.reset();
    refused.reset();
    (*client)->close();
}

}  // namespace
}  // namespace ravelnet

namespace ravelnet {
namespace {

// A link closed for passing its route limit: a static entry is dialled again only after a
// back-off that doubles with every cut; an inbound or discovered entry is forgotten at once.
TEST_F(PeerManagerTest, PeersCutOffForTheirRoutesWaitOrAreForgotten) {
    auto c = config(free_port());
    const auto stat = loopback(Protocol::Tcp, free_port());
    c.static_peers = {stat};
    Ticks ticks;
    c.clock = ticks.source();
    auto a = start(c);
    ASSERT_TRUE(eventually([&] { return a.metrics->finished >= 1; }));

    // Each round: a link of the static entry is cut, then no dial until the back-off passed.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const Duration backoff = detail::kRouteLimitBackoff * (1 << round);
        auto link = memory_peer(*a.router);
        a.pm->inner()->add_peer(stat, PeerType::Inbound, make_byte_counter(), make_byte_counter(),
                                link);
        a.pm->inner()->route_limit_passed(link);
        link.died();
        const auto before = a.metrics->attempted.load();
        ASSERT_TRUE(ticks.step(backoff - 1s));
        ASSERT_TRUE(ticks.step(500ms));
        EXPECT_EQ(a.metrics->attempted, before) << "dialled within the back-off";
        ASSERT_TRUE(a.stats(stat));
        EXPECT_EQ(a.stats(stat)->pt, PeerType::Static);
        ASSERT_TRUE(ticks.step(600ms));
        ASSERT_TRUE(eventually([&] { return a.metrics->attempted > before; }));
        ASSERT_TRUE(eventually([&] { return a.metrics->finished >= before + 1; }));
    }

    // The back-off stops growing at its longest.
    {
        std::lock_guard lock(a.pm->inner()->table_mutex);
        a.pm->inner()->table.at(stat).route_limit_strikes = 40;
    }
    auto link = memory_peer(*a.router);
    a.pm->inner()->add_peer(stat, PeerType::Inbound, make_byte_counter(), make_byte_counter(),
                            link);
    const auto now = ticks.clock().now();
    a.pm->inner()->route_limit_passed(link);
    {
        std::lock_guard lock(a.pm->inner()->table_mutex);
        ASSERT_TRUE(a.pm->inner()->table.at(stat).redial_after);
        EXPECT_EQ(*a.pm->inner()->table.at(stat).redial_after, now + detail::kMaxRouteLimitBackoff);
    }
    link.died();

    struct Case {
        const char* name;
        PeerType type;
        Endpoint endpoint;
    } cases[] = {
        {"inbound", PeerType::Inbound, ep("tcp://[2001:db8::3]:40000")},
        {"discovered", PeerType::LinkLocalDiscovery, ep("tcp://[2001:db8::4]:9651")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto other = memory_peer(*a.router);
        a.pm->inner()->add_peer(k.endpoint, k.type, make_byte_counter(), make_byte_counter(),
                                other);
        ASSERT_TRUE(a.stats(k.endpoint));
        EXPECT_EQ(a.stats(k.endpoint)->pt, k.type);
        a.pm->inner()->route_limit_passed(other);
        EXPECT_FALSE(a.stats(k.endpoint)) << "forgotten";
        other.died();
    }
    // A peer the table does not hold changes nothing.
    auto stranger = memory_peer(*a.router);
    const auto entries = a.pm->peers().size();
    a.pm->inner()->route_limit_passed(stranger);
    EXPECT_EQ(a.pm->peers().size(), entries);
}

}  // namespace
}  // namespace ravelnet
