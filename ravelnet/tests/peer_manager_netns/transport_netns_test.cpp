// Discovery and firewall marks on real interfaces (root only; skipped otherwise).
//
// The peer managers of A and B find each other by beacon on the veth and link over TCP.
//
//   ns A                          ns B
//   +-----------------+           +-----------------+
//   | va 2001:db8::1  |-- veth ---| vb 2001:db8::2  |
//   | rvtun0 (tun)    |           |                 |
//   +-----------------+           +-----------------+
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "../../../tests/netns/netns.hpp"
#include "../peer_manager/fake_router.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/peer_manager/discovery.hpp"
#include "ravelnet/peer_manager/peer_manager.hpp"
#include "ravelnet/peer_manager/transport.hpp"

namespace ravelnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Gives each test two fresh network namespaces joined by a veth pair and runs the code under test
// on a runtime of the namespace it belongs to. On Linux a socket belongs to the namespace of the
// thread that opens it, so coroutines are spawned on a runtime's executor and the test thread
// waits for futures or polls shared state. The tests go from single parts, such as the discovery
// task and a marked dial, up to two complete peer managers that find each other. Runtimes are torn
// down before the namespaces they run in.
RouterId id_of(std::uint8_t seed) {
    RouterId::Bytes b{};
    b.fill(seed);
    return RouterId(b);
}

class NetnsPair : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::can_make_netns()) {
            GTEST_SKIP() << "needs root and iproute2 to make network namespaces";
        }
        a_ = std::make_unique<test::Netns>("pm");
        b_ = std::make_unique<test::Netns>("pm");
        test::veth(*a_, "va", *b_, "vb");
    }
    void TearDown() override {
        // The runtimes go first, since their threads still work inside the namespaces. TearDown
        // also runs after a skipped SetUp, when both pointers are null and the resets do nothing.
        runtimes_.clear();
        a_.reset();
        b_.reset();
    }
    test::NetnsRuntime& runtime(const test::Netns& ns) {
        // Held by pointer so that the returned reference stays valid when a second runtime makes
        // the vector grow.
        runtimes_.push_back(std::make_unique<test::NetnsRuntime>(ns));
        return *runtimes_.back();
    }

    std::unique_ptr<test::Netns> a_, b_;
    std::vector<std::unique_ptr<test::NetnsRuntime>> runtimes_;
};

// Endpoints a discovery task reported.
struct Seen {
    std::mutex mutex;
    std::vector<Endpoint> endpoints;
    void add(const Endpoint& e) {
        std::lock_guard lock(mutex);
        endpoints.push_back(e);
    }
    // Counts reports, not different endpoints, so repeated beacons of one peer add up. The lock is
    // dropped before the sleep, otherwise add() could hardly get in between two looks.
    bool wait_for(std::size_t n, std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(mutex);
                if (endpoints.size() >= n) {
                    return true;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

TEST_F(NetnsPair, BeaconsCrossTheLinkButNeverLoopbackOrTun) {
    auto [tun_out, tun_status] =
        a_->exec("ip tuntap add mode tun name rvtun0 && ip link set rvtun0 up");
    ASSERT_EQ(tun_status, 0) << tun_out;
    const auto ll_a = a_->link_local_of("va");
    const auto ll_b = b_->link_local_of("vb");
    ASSERT_FALSE(ll_a.empty());
    // An empty `ll_b` would turn the prefix comparison further down into one that matches any
    // address.
    ASSERT_FALSE(ll_b.empty());

    auto& rt_a = runtime(*a_);
    auto& rt_b = runtime(*b_);
    // Only the veth is eligible in A: not lo, not the point-to-point TUN.
    auto ids = asio::co_spawn(
                   rt_a.executor(),
                   []() -> asio::awaitable<Result<std::set<std::uint32_t>, Error>> {
                       // Has to run on a thread of A, because the interfaces a thread can list are
                       // those of its own namespace.
                       co_return list_ipv6_interface_ids();
                   },
                   asio::use_future)
                   .get();
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, std::set<std::uint32_t>{a_->index_of("va")});

    auto seen_a = std::make_shared<Seen>();
    auto seen_b = std::make_shared<Seen>();
    // Both sides share port 9650 but announce different TCP ports, 9651 for A and 9700 for B. A
    // beacon that came back to its own sender would therefore show up with the wrong port.
    DiscoverySettings sa{9650, 9651, id_of(1), std::nullopt, false, 200ms};
    DiscoverySettings sb{9650, 9700, id_of(2), std::nullopt, false, 200ms};
    // The callback shares ownership of the list, because the detached task keeps running after the
    // test body has ended, until its runtime is taken down.
    asio::co_spawn(rt_a.executor(), local_discovery(sa, [seen_a](Endpoint e) { seen_a->add(e); }),
                   asio::detached);
    asio::co_spawn(rt_b.executor(), local_discovery(sb, [seen_b](Endpoint e) { seen_b->add(e); }),
                   asio::detached);
    ASSERT_TRUE(seen_a->wait_for(2, 5s));
    ASSERT_TRUE(seen_b->wait_for(2, 5s));

    // Each side sees only the other (its own beacon is not looped back), with the sender's
    // link-local address, the receiving interface as scope and the beacon's port.
    std::lock_guard la(seen_a->mutex), lb(seen_b->mutex);
    for (const auto& e : seen_a->endpoints) {
        EXPECT_EQ(e.proto(), Protocol::Tcp);
        // Compares just the length of the expected address, since the text of a link-local address
        // with a scope can carry a `%` suffix.
        EXPECT_EQ(e.address().ip().to_v6().to_string().substr(0, ll_b.size()), ll_b);
        EXPECT_EQ(e.address().scope_id(), a_->index_of("va"));
        EXPECT_EQ(e.address().port(), 9700);
    }
    for (const auto& e : seen_b->endpoints) {
        EXPECT_EQ(e.address().scope_id(), b_->index_of("vb"));
        EXPECT_EQ(e.address().port(), 9651);
    }
}

TEST_F(NetnsPair, DiscoveryPortInUseDisablesDiscoveryOnly) {
    auto& rt = runtime(*a_);
    auto first = std::make_shared<Seen>();
    DiscoverySettings s{9650, 9651, id_of(1), std::nullopt, false, 1s};
    // A socket already bound on the port without address reuse: the task logs and ends.
    auto blocker = asio::co_spawn(
        rt.executor(),
        []() -> asio::awaitable<std::shared_ptr<asio::ip::udp::socket>> {
            // Opened inside the coroutine so that the socket lands in A, where it can collide with
            // the discovery task. Waiting for the result below makes sure that the port is taken
            // before that task starts.
            auto s = std::make_shared<asio::ip::udp::socket>(
                co_await asio::this_coro::executor,
                asio::ip::udp::endpoint(asio::ip::address_v6::any(), 9650));
            co_return s;
        },
        asio::use_future);
    auto held = blocker.get();
    auto ended =
        asio::co_spawn(rt.executor(), local_discovery(s, [](Endpoint) {}), asio::use_future);
    // A ready future means that the task has returned instead of going on to send beacons.
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
    // Closed on the executor the socket was made for; the captured pointer keeps it alive until
    // then.
    asio::post(rt.executor(), [held] { held->close(); });
}

TEST_F(NetnsPair, FirewallMarkSelectsTheRoutingTable) {
    // nodad skips duplicate address detection, so the addresses can be used at once.
    ASSERT_EQ(a_->exec("ip -6 addr add 2001:db8::1/64 dev va nodad").second, 0);
    ASSERT_EQ(b_->exec("ip -6 addr add 2001:db8::2/64 dev vb nodad").second, 0);
    // 0x2a is the mark 42 used below. Packets with it look in table 100 first, where B's address
    // is unreachable; packets with mark 7 or none do not match the rule and use the route over the
    // veth.
    auto [rule_out, rule_status] = a_->exec(
        "ip -6 rule add fwmark 0x2a lookup 100 && "
        "ip -6 route add unreachable 2001:db8::2/128 table 100");
    ASSERT_EQ(rule_status, 0) << rule_out;

    auto& rt_a = runtime(*a_);
    auto& rt_b = runtime(*b_);
    auto acceptor =
        asio::co_spawn(
            rt_b.executor(),
            []() -> asio::awaitable<std::optional<asio::ip::tcp::acceptor>> {
                auto r = bind_tcp_listener(co_await asio::this_coro::executor, 9651, std::nullopt);
                if (!r) {
                    co_return std::nullopt;
                }
                co_return std::move(*r);
            },
            asio::use_future)
            .get();
    ASSERT_TRUE(acceptor);
    auto accepted = std::make_shared<std::atomic<int>>(0);
    // The accepted links stay open: one closed at once would leave the dialling peer manager
    // alive only for a moment, and the check below would catch that moment by chance.
    struct Held {
        std::mutex mutex;
        std::vector<LinkStream> links;
    };
    auto held = std::make_shared<Held>();
    asio::co_spawn(rt_b.executor(),
                   tcp_accept_loop(std::move(*acceptor), {},
                                   [accepted, held](LinkStream link, SocketAddr) {
                                       std::lock_guard lock(held->mutex);
                                       // Stored before the count goes up, so a count of 2 means
                                       // that both links are already being held.
                                       held->links.push_back(std::move(link));
                                       ++*accepted;
                                   }),
                   asio::detached);

    const Endpoint peer(Protocol::Tcp, SocketAddr(asio::ip::make_address("2001:db8::2"), 9651));
    auto dial_with = [&](std::optional<std::uint32_t> mark) {
        DialSettings settings;
        settings.fw_mark = mark;
        settings.timeout = 3s;
        auto f = asio::co_spawn(rt_a.executor(), dial_tcp(peer, settings), asio::use_future);
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        // The dialed link is a temporary and closes at the end of this statement; the accepted end
        // in B stays open in `held`.
        return f.get().has_value();
    };
    EXPECT_FALSE(dial_with(42u)) << "the marked SYN must take table 100";
    EXPECT_TRUE(dial_with(std::nullopt));
    EXPECT_TRUE(dial_with(7u)) << "another mark takes the main table";
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (*accepted < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    // Exactly the unmarked dial and the one with mark 7. A third link would mean that the dial
    // with mark 42 had reached B after all.
    EXPECT_EQ(*accepted, 2);

    // The same through the peer manager: the node with mark 42 never links, the other does.
    auto node = [&](std::optional<std::uint32_t> mark, std::uint16_t port) {
        PeerManagerConfig c;
        c.tcp_listen_port = port;
        c.disable_peer_discovery = true;
        c.connect_interval = 100ms;
        c.connect_timeout = 1s;
        c.firewall_mark = mark;
        c.static_peers = {peer};
        auto pm = PeerManager::create(rt_a.executor(), std::make_shared<test::FakeRouter>(),
                                      std::move(c), std::make_shared<test::CountingMetrics>());
        EXPECT_TRUE(pm.has_value());
        return std::move(*pm);
    };
    auto marked = node(42u, 9701);
    auto plain = node(std::nullopt, 9702);
    auto state = [](PeerManager& pm) { return pm.peers().at(0).connection_state; };
    // Waiting for the unmarked node first proves that B can be reached. The following 500 ms, at a
    // connect interval of 100 ms, leave the marked node time for further attempts.
    ASSERT_TRUE(test::eventually([&] { return state(plain) == ConnectionState::Alive; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(state(marked), ConnectionState::Alive);
    // Covers the time between the looks at the state: a link that came up and went down again
    // would have left a time here.
    EXPECT_EQ(marked.peers().at(0).last_connected, std::nullopt);
    // Stops A's runtime while the two peer managers still exist; they are destroyed at the end of
    // the body, before TearDown removes the runtimes.
    rt_a.stop();
}

TEST_F(NetnsPair, NodesWithoutStaticPeersDiscoverAndLinkOverTcp) {
    ASSERT_FALSE(a_->link_local_of("va").empty());
    ASSERT_FALSE(b_->link_local_of("vb").empty());
    auto& rt_a = runtime(*a_);
    auto& rt_b = runtime(*b_);
    auto config = [] {
        PeerManagerConfig c;
        // Both nodes can use the same ports because each namespace has a port space of its own.
        c.tcp_listen_port = 9651;
        c.peer_discovery_port = 9650;
        c.connect_interval = 200ms;
        c.discovery_beacon_interval = 300ms;
        return c;
    };
    // Set up before the peer managers so that their first messages are included; the events are
    // printed if no link comes up.
    log::Capture capture{log::Filter(log::LevelFilter::debug)};
    auto router_a = std::make_shared<test::FakeRouter>(1);
    auto router_b = std::make_shared<test::FakeRouter>(2);
    // Made on a thread of the node's namespace: the listener is bound by create itself.
    auto make = [&](test::NetnsRuntime& rt, std::shared_ptr<test::FakeRouter> router) {
        std::promise<Result<PeerManager, Error>> made;
        asio::post(rt.executor(), [&] {
            made.set_value(PeerManager::create(rt.executor(), router, config(),
                                               std::make_shared<test::CountingMetrics>()));
        });
        // Blocks until the posted function has delivered its result, which is why that function
        // may refer to the locals of this call.
        return made.get_future().get();
    };
    auto pm_a = make(rt_a, router_a);
    auto pm_b = make(rt_b, router_b);
    // The text is evaluated just on failure, when at least one result holds an error; if A is
    // fine, the error must be B's.
    ASSERT_TRUE(pm_a && pm_b) << (pm_a ? pm_b.error().message : pm_a.error().message);

    // Whoever hears a beacon first dials; the other side then knows the address already (as
    // an inbound entry) and ignores the beacon, so there may be one link or two.
    auto linked = [](PeerManager& pm) {
        int alive = 0;
        for (const auto& s : pm.peers()) {
            if (s.connection_state != ConnectionState::Alive) {
                continue;
            }
            // Checked at each poll, so a live peer of the wrong kind is noticed even if the wait
            // itself succeeds.
            EXPECT_TRUE(s.pt == PeerType::LinkLocalDiscovery || s.pt == PeerType::Inbound);
            EXPECT_TRUE(is_link_local_64(s.endpoint.address().ip()));
            EXPECT_EQ(s.endpoint.proto(), Protocol::Tcp);
            ++alive;
        }
        return alive;
    };
    const bool both =
        test::eventually([&] { return linked(*pm_a) >= 1 && linked(*pm_b) >= 1; }, 10s);
    // Printed before the assertion below, which would leave the test at once.
    if (!both) {
        for (const auto& e : capture.events()) {
            std::string line = e.message;
            for (const auto& [k, v] : e.fields) {
                line += " " + k + "=" + v;
            }
            ADD_FAILURE() << line;
        }
        for (auto* pm : {&*pm_a, &*pm_b}) {
            for (const auto& st : pm->peers()) {
                ADD_FAILURE() << st.endpoint.to_string() << " " << to_string(st.pt) << " "
                              << to_string(st.connection_state);
            }
        }
    }
    ASSERT_TRUE(both);

    // Traffic over every link grows the counters of both ends.
    auto total = [](PeerManager& pm) {
        std::uint64_t tx = 0, rx = 0;
        for (const auto& s : pm.peers()) {
            tx += s.tx_bytes;
            rx += s.rx_bytes;
        }
        return std::pair(tx, rx);
    };
    const auto before_a = total(*pm_a);
    // Loops over all added peers because there may be one link or two. A hello raises the sent
    // count on its own side and the received count on the other, so both directions are covered
    // once both nodes have sent.
    for (auto& peer : router_a->added_peers()) {
        ASSERT_TRUE(peer.send_control_packet(new_hello(peer, 4s)));
    }
    for (auto& peer : router_b->added_peers()) {
        ASSERT_TRUE(peer.send_control_packet(new_hello(peer, 4s)));
    }
    EXPECT_TRUE(test::eventually([&] {
        const auto now_a = total(*pm_a);
        const auto now_b = total(*pm_b);
        return now_a.first > before_a.first && now_a.second > before_a.second && now_b.first > 0 &&
               now_b.second > 0;
    }));
    rt_a.stop();
    rt_b.stop();
}

}  // namespace
}  // namespace ravelnet
