/*
 * Runs a router on an io_context served by two background threads, while the test thread steers it
 * with blocking calls. Packets travel from the router over an in-memory link to a Neighbour, which
 * decodes them on the context and hands them back through a future; packets for the node itself
 * arrive on a channel that local_delivery polls. The order of calls matters: route limits and the
 * manual clock are read by make_router, and add_neighbour needs the router's sinks, so it comes
 * after.
 */
#pragma once
// One router on a running runtime, with neighbours that are plain in-memory links: the test
// holds the far end of each link and sees what the router sends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "ravelnet/clock.hpp"
#include "ravelnet/connection/memory.hpp"
#include "ravelnet/connection/tracked.hpp"
#include "ravelnet/filters.hpp"
#include "ravelnet/packet/frame_codec.hpp"
#include "ravelnet/peer.hpp"
#include "ravelnet/router/router.hpp"

namespace ravelnet::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A node identity: keys, address and /64.
struct Identity {
    // Members are initialised in declaration order and the later ones are computed from earlier
    // ones, so reordering them would read a value that is not yet set.
    SecretKey secret;
    PublicKey public_key = secret.public_key();
    asio::ip::address_v6 address = public_key.address();
    // The inner subnet serves only to get the network address of the /64 around the node's
    // address; the outer one is built from that.
    Subnet subnet = *Subnet::create(Subnet::create(asio::ip::address(address), 64)->network(), 64);
    RouterId router_id = RouterId(public_key);
};

inline RouteUpdateFilters node_filters() {
    RouteUpdateFilters f;
    // 400::/7 fixes the first seven bits, so it spans 400:: up to the end of 5ff::/16.
    f.push_back(std::make_unique<AllowedSubnet>(*Subnet::parse("400::/7")));
    f.push_back(std::make_unique<MaxSubnetSize<64>>());
    f.push_back(std::make_unique<RouterIdOwnsSubnet>());
    return f;
}

// Counts the verdicts the tests look at.
struct CountingMetrics : Metrics {
    // Atomic, because a test reads these while the router may be counting on the context's
    // threads.
    std::atomic<int> ttl_expired{0}, local{0}, forward{0}, no_route{0}, bump{0}, reply_local{0},
        unhandled{0}, triggered{0}, dead_peer_update{0}, source_key_expired{0}, denied_by_filter{0},
        table_full{0};
    void router_route_packet_ttl_expired() noexcept override { ++ttl_expired; }
    void router_route_packet_local() noexcept override { ++local; }
    void router_route_packet_forward() noexcept override { ++forward; }
    void router_route_packet_no_route() noexcept override { ++no_route; }
    void router_seqno_request_bump_seqno() noexcept override { ++bump; }
    void router_seqno_request_reply_local() noexcept override { ++reply_local; }
    void router_seqno_request_unhandled() noexcept override { ++unhandled; }
    void router_triggered_update() noexcept override { ++triggered; }
    void router_update_dead_peer() noexcept override { ++dead_peer_update; }
    void router_source_key_expired() noexcept override { ++source_key_expired; }
    void router_update_denied_by_filter() noexcept override { ++denied_by_filter; }
    void router_update_table_full() noexcept override { ++table_full; }
};

// The far end of a link to the router: reads what the router sends, can send frames back.
class Neighbour {
  public:
    Neighbour(asio::io_context& io, Peer peer, std::unique_ptr<MemoryConnection> far)
        : io_(io), peer_(std::move(peer)), far_(std::move(far)) {}

    const Peer& peer() const { return peer_; }
    MemoryConnection& far() { return *far_; }

    // Everything that arrives within `wait` (stops early after a quiet gap).
    std::vector<Packet> receive(std::chrono::milliseconds wait = 200ms) {
        // The coroutine uses this closure's captures after it suspends. The closure stays alive
        // long enough because get() below blocks until the coroutine has ended.
        auto task = [this, wait]() -> asio::awaitable<std::vector<Packet>> {
            using namespace asio::experimental::awaitable_operators;
            std::vector<Packet> out;
            auto deadline = std::chrono::steady_clock::now() + wait;
            for (;;) {
                // Decoding comes before reading, so bytes left by an earlier call are used first
                // and one read can yield several packets.
                while (auto p = decoder_.decode(in_)) {
                    if (!*p) {
                        break;
                    }
                    out.push_back(std::move(**p));
                }
                auto now = std::chrono::steady_clock::now();
                if (now >= deadline) {
                    break;
                }
                asio::steady_timer timer(io_, deadline - now);
                auto room = in_.prepare(65536);
                // Whichever operation finishes first cancels the other. The timer aims at the same
                // deadline in each round, so traffic does not extend the wait, and a silent link
                // takes all of it.
                auto r = co_await (far_->async_read_some(asio::buffer(room.data(), room.size())) ||
                                   timer.async_wait(asio::use_awaitable));
                if (r.index() == 1) {
                    break;
                }
                auto n = std::get<0>(r);
                if (!n) {
                    break;
                }
                in_.commit(*n);
            }
            co_return out;
        };
        // Blocks the caller until the context's threads have run the task, so it must not be
        // called from one of those threads.
        return asio::co_spawn(strand_, task(), asio::use_future).get();
    }

    template <class T>
    std::vector<T> receive_tlvs(std::chrono::milliseconds wait = 200ms) {
        // Packets of other kinds are taken off the link and dropped here. A test that needs two
        // kinds from the same burst must call receive once and sort them itself.
        std::vector<T> out;
        for (auto& p : receive(wait)) {
            if (auto* c = std::get_if<ControlPacket>(&p)) {
                if (auto* t = std::get_if<T>(&c->tlv)) {
                    out.push_back(*t);
                }
            }
        }
        return out;
    }

    std::vector<DataPacket> receive_data(std::chrono::milliseconds wait = 200ms) {
        std::vector<DataPacket> out;
        for (auto& p : receive(wait)) {
            if (auto* d = std::get_if<DataPacket>(&p)) {
                out.push_back(std::move(*d));
            }
        }
        return out;
    }

  private:
    asio::io_context& io_;
    Peer peer_;
    std::unique_ptr<MemoryConnection> far_;
    asio::strand<asio::io_context::executor_type> strand_{asio::make_strand(io_)};
    // The buffer and decoder outlive a single receive, so a frame cut off by one deadline can be
    // completed by the next call.
    ByteBuffer in_;
    FrameDecoder decoder_;
};

class RouterTest : public ::testing::Test {
  protected:
    RouterTest() {
        for (int i = 0; i < 2; ++i) {
            // The work guard already exists at this point; without it run() could return at once
            // for lack of handlers.
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~RouterTest() override {
        // The threads must be joined before any member is destroyed, since their handlers may use
        // the router and the links.
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }

    // Long periods by default, so that periodic tasks stay out of the way of a test.
    static Timings quiet_timings() {
        Timings t;
        t.hello_interval = std::chrono::hours(1);
        t.dead_peer_check_interval = std::chrono::hours(1);
        t.static_route_interval = std::chrono::hours(1);
        return t;
    }

    // Runs the next router on a clock the test steps; called before make_router.
    ManualClock& manual_clock() {
        // Repeated calls return the same clock. Stepping it moves only the router's time; receive,
        // wait_for_state and local_delivery keep waiting in real time.
        if (!clock_) {
            clock_ = std::make_shared<ManualClock>();
        }
        return *clock_;
    }

    Router& make_router(Timings timings = quiet_timings(), std::uint8_t workers = 1,
                        RouteUpdateFilters filters = node_filters()) {
        // The router gets the sending end for packets addressed to this node, and the test keeps
        // the receiving end.
        auto [tx, rx] = Channel<DataPacket>::unbounded();
        local_rx_ = std::move(rx);
        RouterConfig config(self_.subnet);
        config.update_workers = workers;
        config.max_routes_per_peer = max_routes_per_peer_;
        config.max_routes = max_routes_;
        config.static_routes = {self_.subnet};
        config.secret_key = self_.secret;
        config.filters = std::move(filters);
        config.metrics = metrics_;
        config.timings = timings;
        config.clock = clock_ ? TimeSource(clock_) : TimeSource();
        // A second call destroys the previous router, so references to it dangle, and neighbours
        // added before remain tied to the old one's sinks.
        router_.emplace(Router::create(io_.get_executor(), std::move(config), std::move(tx)));
        return *router_;
    }

    // A neighbour linked to the router and registered with it; what the router greets it
    // with (a hello and our own subnet) is read off unless `keep_greeting`.
    Neighbour& add_neighbour(std::string name, bool keep_greeting = false) {
        auto [near, far] = make_memory_pair(io_.get_executor(), {name, 10}, {name + "-far", 10});
        Tracked tracked(std::move(near), make_byte_counter(), make_byte_counter());
        auto peer = Peer::create(router_->data_sink(), router_->control_sink(), std::move(tracked),
                                 router_->dead_peer_sink());
        EXPECT_TRUE(peer);
        // Held by pointer, so references returned earlier stay valid when the vector grows.
        neighbours_.push_back(std::make_unique<Neighbour>(io_, *peer, std::move(far)));
        router_->add_peer_interface(*peer);
        if (!keep_greeting) {
            neighbours_.back()->receive(50ms);
        }
        return *neighbours_.back();
    }

    // An update as `owner` would announce its /64.
    static Update update_from(const Identity& owner, std::uint16_t metric, std::uint16_t seqno = 1,
                              std::uint16_t interval_cs = 30000) {
        // The interval is in hundredths of a second: the default 30000 is 300 s, while 10 is 100
        // ms, for which the expiry test sees a route live 350 ms.
        return Update{owner.subnet, interval_cs, SeqNo(seqno), Metric(metric), owner.router_id};
    }

    // Polls cond until it holds or the limit passes.
    template <class F>
    static bool wait_for_state(F cond, std::chrono::milliseconds limit = 2000ms) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the clock, so it gets at least one try even with a limit
        // of zero.
        while (!cond()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::optional<DataPacket> local_delivery(std::chrono::milliseconds wait = 500ms) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            // Each success removes one packet from the channel, so repeated calls return
            // successive deliveries.
            if (auto p = local_rx_.try_receive()) {
                return std::move(*p);
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    // Declared first and therefore destroyed last, after the members that refer to it.
    asio::io_context io_{2};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        asio::make_work_guard(io_)};
    std::vector<std::thread> threads_;
    Identity self_;
    std::shared_ptr<ManualClock> clock_;
    // The route limits of the next router (set before make_router).
    std::size_t max_routes_per_peer_ = kDefaultMaxRoutesPerPeer;
    std::size_t max_routes_ = kDefaultMaxRoutes;
    std::shared_ptr<CountingMetrics> metrics_ = std::make_shared<CountingMetrics>();
    std::optional<Router> router_;
    Receiver<DataPacket> local_rx_;
    std::vector<std::unique_ptr<Neighbour>> neighbours_;
};

}  // namespace ravelnet::testing
