// The whole control path under hostile frames. One router runs for the life of the process
// with three neighbours on in-memory links: H, whose frames the input is, and the witnesses A
// and B. Each input is decoded as H's link decodes it and handed to the router the same way;
// then the router must still work: a hello from A is answered with an IHU, and an update
// from A that changes A's route reaches B. Anything else aborts.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "control_path.hpp"
#include "ravelnet/connection/memory.hpp"
#include "ravelnet/connection/tracked.hpp"
#include "ravelnet/filters.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/packet/frame_codec.hpp"
#include "ravelnet/peer.hpp"
#include "ravelnet/router/router.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace ravelnet;

constexpr auto kAnswerWait = 10s;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "control path broken: %s\n", what);
    std::abort();
}

// The far end of one link: what the router sends is decoded into a queue the checks wait on.
class FarEnd {
  public:
    FarEnd(asio::io_context& io, std::unique_ptr<MemoryConnection> far) : far_(std::move(far)) {
        asio::co_spawn(io, read_loop(), asio::detached);
    }

    void keep(bool on) {
        std::lock_guard lock(mutex_);
        keep_ = on;
        packets_.clear();
    }

    void write(asio::io_context& io, const Packet& packet) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>();
        encode_frame(packet, *bytes);
        if (!asio::co_spawn(io, write_all(*far_, bytes), asio::use_future).get()) {
            fail("a witness link was closed");
        }
    }

    // Waits for a packet that `match` accepts; the packets before it are dropped.
    bool wait_for(const std::function<bool(const Packet&)>& match) {
        std::unique_lock lock(mutex_);
        auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
        for (;;) {
            while (!packets_.empty()) {
                bool hit = match(packets_.front());
                packets_.pop_front();
                if (hit) {
                    return true;
                }
            }
            if (woken_.wait_until(lock, deadline) == std::cv_status::timeout && packets_.empty()) {
                return false;
            }
        }
    }

  private:
    // A member, not a capturing lambda: the coroutine outlives the constructor.
    asio::awaitable<void> read_loop() {
        ByteBuffer in;
        FrameDecoder decoder;
        for (;;) {
            auto room = in.prepare(65536);
            auto n = co_await far_->async_read_some(asio::buffer(room.data(), room.size()));
            if (!n) {
                co_return;
            }
            in.commit(*n);
            for (;;) {
                auto p = decoder.decode(in);
                if (!p || !*p) {
                    break;
                }
                std::lock_guard lock(mutex_);
                if (keep_) {
                    packets_.push_back(std::move(**p));
                    woken_.notify_all();
                }
            }
        }
    }

    static asio::awaitable<bool> write_all(MemoryConnection& far,
                                           std::shared_ptr<std::vector<std::uint8_t>> bytes) {
        auto r = co_await far.async_write(asio::buffer(*bytes));
        co_return r.has_value();
    }

    std::unique_ptr<MemoryConnection> far_;
    std::mutex mutex_;
    std::condition_variable woken_;
    std::deque<Packet> packets_;
    bool keep_ = true;
};

template <class T>
const T* tlv_of(const Packet& p) {
    if (const auto* c = std::get_if<ControlPacket>(&p)) {
        return std::get_if<T>(&c->tlv);
    }
    return nullptr;
}

RouteUpdateFilters node_filters() {
    RouteUpdateFilters f;
    f.push_back(std::make_unique<AllowedSubnet>(*Subnet::parse("400::/7")));
    f.push_back(std::make_unique<MaxSubnetSize<64>>());
    f.push_back(std::make_unique<RouterIdOwnsSubnet>());
    return f;
}

struct Link {
    Peer peer;
    std::unique_ptr<FarEnd> far;
};

class Harness {
  public:
    Harness() {
        // Quiet: hostile input makes the router log a lot, and that is not what is measured.
        log::install(log::Filter(log::LevelFilter::off), log::make_stdout_sink({}));
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
        auto [tx, rx] = Channel<DataPacket>::unbounded();
        local_rx_ = std::move(rx);
        const auto& self = fuzz::router_identity();
        RouterConfig config(self.subnet);
        config.static_routes = {self.subnet};
        config.secret_key = self.secret;
        config.filters = node_filters();
        // Periodic work stays out of the way; the checks drive everything.
        config.timings.hello_interval = std::chrono::hours(1);
        config.timings.dead_peer_check_interval = std::chrono::hours(1);
        config.timings.static_route_interval = std::chrono::hours(1);
        // Small route limits, so that a seed of a few dozen routes reaches both: the hostile
        // link is cut off past its own, and a full table refuses new subnets.
        config.max_routes_per_peer = kHostileRouteLimit;
        config.max_routes = kTableLimit;
        router_.emplace(Router::create(io_.get_executor(), std::move(config), std::move(tx)));
        hostile_.emplace(link("H"));
        a_.emplace(link("A"));
        b_.emplace(link("B"));
        // The witness route is in before any input can fill the table.
        check();
        // Stop the runtime before the statics it uses go away at exit.
        std::atexit([] { instance().stop(); });
    }

    static Harness& instance() {
        // Never destroyed: the router's tasks hold it until the runtime stops.
        static Harness* harness = new Harness();
        return *harness;
    }

    void stop() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
        threads_.clear();
    }

    static constexpr std::size_t kHostileRouteLimit = 32;
    static constexpr std::size_t kTableLimit = 48;

    void run(std::span<const std::uint8_t> input) {
        drain_local();
        // A hostile link cut off for its routes by an earlier input comes back as a new one.
        if (!hostile_->peer.alive()) {
            hostile_.emplace(link("H"));
        }
        hostile_->far->keep(false);
        // As H's link task does: every frame until one that ends the link.
        ByteBuffer in;
        in.append(input);
        FrameDecoder decoder;
        auto control = router_->control_sink();
        auto data = router_->data_sink();
        for (;;) {
            auto p = decoder.decode(in);
            if (!p || !*p) {
                break;
            }
            if (auto* d = std::get_if<DataPacket>(&**p)) {
                (void)data.try_send(std::move(*d));
            } else {
                auto& c = std::get<ControlPacket>(**p);
                (void)control.try_send({std::move(c.tlv), hostile_->peer});
            }
        }
        check();
    }

  private:
    Link link(const std::string& name) {
        auto [near, far] = make_memory_pair(io_.get_executor(), {name, 10}, {name + "-far", 10});
        Tracked tracked(std::move(near), make_byte_counter(), make_byte_counter());
        auto peer = Peer::create(router_->data_sink(), router_->control_sink(), std::move(tracked),
                                 router_->dead_peer_sink());
        if (!peer) {
            fail("no peer");
        }
        Link l{*peer, std::make_unique<FarEnd>(io_, std::move(far))};
        router_->add_peer_interface(*peer);
        return l;
    }

    void check() {
        if (!a_->peer.alive() || !b_->peer.alive()) {
            fail("a witness link died");
        }
        a_->far->keep(true);
        b_->far->keep(true);
        a_->far->write(io_, ControlPacket{Tlv{Hello{0, SeqNo(seqno_), 2000}}});
        if (!a_->far->wait_for([](const Packet& p) { return tlv_of<Ihu>(p) != nullptr; })) {
            fail("a hello got no IHU");
        }
        // A's route changes by more than 10 each time, so B hears of it.
        ++seqno_;
        std::uint16_t metric = seqno_ % 2 ? 100 : 300;
        Update u{witness_.subnet, 30000, SeqNo(seqno_), Metric(metric), witness_.router_id};
        a_->far->write(io_, ControlPacket{Tlv{u}});
        auto expected = witness_.subnet;
        if (!b_->far->wait_for([&](const Packet& p) {
                const auto* got = tlv_of<Update>(p);
                return got && got->subnet == expected && got->seqno == SeqNo(seqno_) &&
                       !got->metric.is_infinite();
            })) {
            fail("a valid update did not reach the other peer");
        }
    }

    void drain_local() {
        while (local_rx_.try_receive()) {
        }
    }

    asio::io_context io_{2};
    asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(io_)};
    std::vector<std::thread> threads_;
    std::optional<Router> router_;
    Receiver<DataPacket> local_rx_;
    std::optional<Link> hostile_;
    std::optional<Link> a_;
    std::optional<Link> b_;
    // Random, so that no input can learn the witness's key and take its route away.
    fuzz::FixedIdentity witness_;
    std::uint16_t seqno_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness::instance().run(std::span<const std::uint8_t>(data, size));
    return 0;
}
