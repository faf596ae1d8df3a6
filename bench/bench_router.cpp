// Updates handled per second by one router (1 and 4 update workers, through the control
// channel as links deliver them), and 1400-byte data packets forwarded per second between two
// routers over loopback TCP.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ravelnet/connection/memory.hpp"
#include "ravelnet/connection/tcp.hpp"
#include "ravelnet/connection/tracked.hpp"
#include "ravelnet/filters.hpp"
#include "ravelnet/peer.hpp"
#include "ravelnet/router/router.hpp"

namespace {

using namespace ravelnet;
namespace asio = boost::asio;

struct Runtime {
    explicit Runtime(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            pool.emplace_back([this] { io.run(); });
        }
    }
    ~Runtime() {
        work.reset();
        io.stop();
        for (auto& t : pool) {
            t.join();
        }
    }
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        asio::make_work_guard(io)};
    std::vector<std::thread> pool;
};

struct Node {
    SecretKey secret;
    asio::ip::address_v6 address = secret.public_key().address();
    Subnet subnet = *Subnet::create(Subnet::create(asio::ip::address(address), 64)->network(), 64);
    RouterId id = RouterId(secret.public_key());
};

Router make_router(asio::io_context& io, const Node& n, std::uint8_t workers,
                   Sender<DataPacket> local) {
    RouterConfig c(n.subnet);
    c.update_workers = workers;
    c.static_routes = {n.subnet};
    c.secret_key = n.secret;
    c.metrics = std::make_shared<NoMetrics>();
    c.timings.hello_interval = std::chrono::hours(1);
    c.timings.static_route_interval = std::chrono::hours(1);
    return Router::create(io.get_executor(), std::move(c), std::move(local));
}

Peer link(Router& r, std::unique_ptr<Connection> c) {
    Tracked t(std::move(c), make_byte_counter(), make_byte_counter());
    auto p = Peer::create(r.data_sink(), r.control_sink(), std::move(t), r.dead_peer_sink());
    r.add_peer_interface(*p);
    return *p;
}

// Refreshes of known routes: the steady state of a busy router.
void BM_UpdatesPerSecond(benchmark::State& state) {
    Runtime rt(8);
    Node self;
    auto [ltx, lrx] = Channel<DataPacket>::unbounded();
    auto router = make_router(rt.io, self, static_cast<std::uint8_t>(state.range(0)), ltx);
    auto [near, far] = make_memory_pair(rt.io.get_executor());
    auto peer = link(router, std::move(near));
    constexpr int kSubnets = 256;
    std::vector<Node> remotes(kSubnets);
    for (auto& r : remotes) {
        router.handle_incoming_update(Update{r.subnet, 30000, SeqNo(1), Metric(10), r.id}, peer);
    }
    std::uint16_t metric = 11;
    auto control = router.control_sink();
    for (auto _ : state) {
        constexpr int kBatch = 20000;
        for (int i = 0; i < kBatch; ++i) {
            auto& r = remotes[i % kSubnets];
            (void)control.try_send(
                {Tlv{Update{r.subnet, 30000, SeqNo(1), Metric(metric), r.id}}, peer});
        }
        // Wait for the queue to drain: the last update of every subnet is visible.
        auto last = remotes[(kBatch - 1) % kSubnets];
        while (true) {
            auto route = router.routing_table().selected_route(last.address);
            if (route && route->metric == Metric(metric)) {
                break;
            }
            std::this_thread::yield();
        }
        metric = static_cast<std::uint16_t>(metric == 12 ? 11 : 12);
        state.SetItemsProcessed(state.items_processed() + kBatch);
    }
}
BENCHMARK(BM_UpdatesPerSecond)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// A -> B over loopback TCP; B delivers locally. Counts packets arriving at B.
void BM_ForwardOverTcp(benchmark::State& state) {
    Runtime rt(4);
    Node a, b;
    auto [atx, arx] = Channel<DataPacket>::unbounded();
    auto [btx, brx] = Channel<DataPacket>::unbounded();
    auto ra = make_router(rt.io, a, 1, atx);
    auto rb = make_router(rt.io, b, 1, btx);
    asio::ip::tcp::acceptor acceptor(rt.io, {asio::ip::make_address("::1"), 0});
    asio::ip::tcp::socket server(rt.io), client(rt.io);
    std::thread accept([&] { acceptor.accept(server); });
    client.connect(acceptor.local_endpoint());
    accept.join();
    auto pa = link(ra, std::make_unique<TcpConnection>(std::move(client)));
    link(rb, std::make_unique<TcpConnection>(std::move(server)));
    ra.handle_incoming_update(Update{b.subnet, 30000, SeqNo(1), Metric(1), b.id}, pa);
    std::vector<std::uint8_t> payload(1400 + 4 + 28, 0x5A);
    for (auto _ : state) {
        constexpr int kBatch = 5000;
        for (int i = 0; i < kBatch; ++i) {
            ra.route_packet(DataPacket{payload, a.address, b.address, 64});
        }
        int got = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got < kBatch && std::chrono::steady_clock::now() < deadline) {
            if (brx.try_receive()) {
                ++got;
            } else {
                std::this_thread::yield();
            }
        }
        state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(got) * 1400);
    }
}
BENCHMARK(BM_ForwardOverTcp)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
