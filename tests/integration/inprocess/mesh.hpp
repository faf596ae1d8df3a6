#pragma once
// Routers in one process, linked over loopback TCP or in-memory streams.
#include <atomic>
#include <string>

#include <fmt/format.h>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "ravelnet/connection/memory.hpp"
#include "ravelnet/connection/tcp.hpp"
#include "ravelnet/connection/tracked.hpp"
#include "ravelnet/filters.hpp"
#include "ravelnet/peer.hpp"
#include "ravelnet/router/router.hpp"

namespace ravelnet::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What all routers of a mesh did, summed.
struct MeshCounters : Metrics {
    std::atomic<std::uint64_t> updates{0}, route_requests{0}, seqno_requests{0}, triggered{0},
        seqno_unhandled{0}, seqno_bumps{0}, seqno_forwarded{0}, seqno_replied{0},
        updates_unchanged{0};
    void router_processed_tlv(ProcessedTlv kind) noexcept override {
        if (kind == ProcessedTlv::Update) {
            ++updates;
        } else if (kind == ProcessedTlv::SeqnoRequest) {
            ++seqno_requests;
        } else if (kind == ProcessedTlv::RouteRequest) {
            ++route_requests;
        }
    }
    void router_triggered_update() noexcept override { ++triggered; }
    void router_seqno_request_unhandled() noexcept override { ++seqno_unhandled; }
    void router_seqno_request_bump_seqno() noexcept override { ++seqno_bumps; }
    void router_seqno_request_forward_feasible() noexcept override { ++seqno_forwarded; }
    void router_seqno_request_forward_unfeasible() noexcept override { ++seqno_forwarded; }
    void router_seqno_request_reply_local() noexcept override { ++seqno_replied; }
    void router_update_skipped_route_selection() noexcept override { ++updates_unchanged; }

    std::string text() const {
        return fmt::format(
            "{} updates ({} changed nothing), {} triggered; {} route requests; {} seqno "
            "requests: {} unhandled, {} forwarded, {} answered, {} bumps",
            updates.load(), updates_unchanged.load(), triggered.load(), route_requests.load(),
            seqno_requests.load(), seqno_unhandled.load(), seqno_forwarded.load(),
            seqno_replied.load(), seqno_bumps.load());
    }
};

struct MeshNode {
    SecretKey secret;
    // While set, every link of the node carries nothing either way, as if a firewall dropped
    // all its traffic; the links stay open until a side finds the other dead.
    std::shared_ptr<std::atomic<bool>> silent = std::make_shared<std::atomic<bool>>(false);
    PublicKey public_key = secret.public_key();
    asio::ip::address_v6 address = public_key.address();
    Subnet subnet = *Subnet::create(Subnet::create(asio::ip::address(address), 64)->network(), 64);
    std::optional<Router> router;
    Receiver<DataPacket> local;
};

// When the threads of a mesh were last swamped. A check runs on them every 10 ms and sees how
// late it is; a check a fifth of a second late or more means every thread was busy with the
// backlog of all the routers at once, which daemons on their own CPUs do not queue for (a
// scheduler on a loaded machine delays a thread by far less).
class BusyWatch {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kSwamped = std::chrono::milliseconds(200);

    static std::shared_ptr<BusyWatch> start(asio::io_context& io) {
        auto watch = std::make_shared<BusyWatch>();
        asio::co_spawn(io, run(watch, io), asio::detached);
        return watch;
    }

    // The last moment the threads were swamped (a check that ran late, or one that is late
    // now), if ever.
    std::optional<Clock::time_point> last_swamped() const {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        if (waiting_ && now - due_ >= kSwamped) {
            return now;
        }
        return last_;
    }

  private:
    static asio::awaitable<void> run(std::shared_ptr<BusyWatch> self, asio::io_context& io) {
        asio::steady_timer timer(io);
        for (;;) {
            {
                std::lock_guard lock(self->mutex_);
                self->due_ = Clock::now() + std::chrono::milliseconds(10);
                self->waiting_ = true;
                timer.expires_at(self->due_);
            }
            co_await timer.async_wait(asio::use_awaitable);
            std::lock_guard lock(self->mutex_);
            auto now = Clock::now();
            if (now - self->due_ >= kSwamped) {
                self->last_ = now;
            }
            self->waiting_ = false;
        }
    }

    mutable std::mutex mutex_;
    Clock::time_point due_{};
    bool waiting_ = false;
    std::optional<Clock::time_point> last_;
};

class Mesh {
  public:
    explicit Mesh(Timings timings, unsigned threads = 4)
        : timings_(timings), busy_(BusyWatch::start(io_)) {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~Mesh() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }

    MeshNode& add_node() {
        nodes_.push_back(std::make_unique<MeshNode>());
        start_router(*nodes_.back());
        return *nodes_.back();
    }

    // A node that starts again with the same key: a new router (and so a new router id) with
    // empty tables. The old router keeps running, cut off from everything.
    void restart(MeshNode& node) { start_router(node); }

    // Both ends of one link, as registered with their routers.
    struct Link {
        Peer a;
        Peer b;
    };

    Link link_memory(MeshNode& a, MeshNode& b) {
        auto [ea, eb] = make_memory_pair(io_.get_executor(), {"mem-a", 10}, {"mem-b", 10});
        return register_link(a, std::make_unique<Silenceable>(std::move(ea), a.silent, b.silent), b,
                             std::make_unique<Silenceable>(std::move(eb), a.silent, b.silent));
    }

    Link link_tcp(MeshNode& a, MeshNode& b) {
        asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("::1"), 0});
        asio::ip::tcp::socket server(io_);
        asio::ip::tcp::socket client(io_);
        std::thread accept([&] { acceptor.accept(server); });
        client.connect(acceptor.local_endpoint());
        accept.join();
        return register_link(a, std::make_unique<TcpConnection>(std::move(client)), b,
                             std::make_unique<TcpConnection>(std::move(server)));
    }

    std::vector<std::unique_ptr<MeshNode>>& nodes() { return nodes_; }
    MeshCounters& counters() { return *counters_; }
    asio::io_context& io() { return io_; }
    const BusyWatch& busy() const { return *busy_; }

  private:
    // A stream that drops everything while either end's node is silent.
    class Silenceable final : public Connection {
      public:
        using Flag = std::shared_ptr<std::atomic<bool>>;
        Silenceable(std::unique_ptr<Connection> inner, Flag a, Flag b)
            : inner_(std::move(inner)), a_(std::move(a)), b_(std::move(b)) {}
        asio::any_io_executor get_executor() override { return inner_->get_executor(); }
        asio::awaitable<IoResult<std::size_t>> async_read_some(
            asio::mutable_buffer buffer) override {
            for (;;) {
                auto n = co_await inner_->async_read_some(buffer);
                if (!n || !silent()) {
                    co_return n;
                }
            }
        }
        asio::awaitable<IoResult<void>> async_write(asio::const_buffer buffer) override {
            if (silent()) {
                co_return IoResult<void>{};
            }
            co_return co_await inner_->async_write(buffer);
        }
        IoResult<void> close() override { return inner_->close(); }
        IoResult<std::string> identifier() const override { return inner_->identifier(); }
        IoResult<std::uint16_t> static_link_cost() const override {
            return inner_->static_link_cost();
        }

      private:
        bool silent() const { return a_->load() || b_->load(); }
        std::unique_ptr<Connection> inner_;
        Flag a_, b_;
    };

    void start_router(MeshNode& node_ref) {
        auto* node = &node_ref;
        auto [tx, rx] = Channel<DataPacket>::unbounded();
        node->local = std::move(rx);
        RouterConfig config(node->subnet);
        config.static_routes = {node->subnet};
        config.secret_key = node->secret;
        config.filters.push_back(std::make_unique<AllowedSubnet>(*Subnet::parse("400::/7")));
        config.filters.push_back(std::make_unique<MaxSubnetSize<64>>());
        config.filters.push_back(std::make_unique<RouterIdOwnsSubnet>());
        config.metrics = counters_;
        config.timings = timings_;
        node->router.emplace(Router::create(io_.get_executor(), std::move(config), std::move(tx)));
    }

    Link register_link(MeshNode& a, std::unique_ptr<Connection> ca, MeshNode& b,
                       std::unique_ptr<Connection> cb) {
        auto make = [](MeshNode& n, std::unique_ptr<Connection> c) {
            Tracked t(std::move(c), make_byte_counter(), make_byte_counter());
            auto peer = Peer::create(n.router->data_sink(), n.router->control_sink(), std::move(t),
                                     n.router->dead_peer_sink());
            RAVELNET_EXPECT(peer.has_value(), "a fresh link has its addresses; qed");
            n.router->add_peer_interface(*peer);
            return *peer;
        };
        Peer pa = make(a, std::move(ca));
        Peer pb = make(b, std::move(cb));
        return Link{pa, pb};
    }

    Timings timings_;
    std::shared_ptr<MeshCounters> counters_ = std::make_shared<MeshCounters>();
    asio::io_context io_;
    std::shared_ptr<BusyWatch> busy_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        asio::make_work_guard(io_)};
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<MeshNode>> nodes_;
};

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

}  // namespace ravelnet::testing
