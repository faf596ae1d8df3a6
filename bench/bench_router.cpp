// Updates handled per second by one router (1 and 4 update workers, through the control
// channel as links deliver them), and 1400-byte data packets forwarded per second between two
// routers over loopback TCP; and the memory a flood of routes leaves once it is gone
// (BM_FloodRoundsMemory, FLOOD_MALLOC_STATS=1 prints the allocator's arenas after it).
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

// Cleaning up after a dead peer that carried one route, while the table holds n subnets
// through another, live peer: the cost of a link going away on a node with a large table.
void BM_DeadPeerCleanup(benchmark::State& state) {
    Runtime rt(2);
    Node self;
    auto [ltx, lrx] = Channel<DataPacket>::unbounded();
    auto router = make_router(rt.io, self, 1, ltx);
    auto [near, far] = make_memory_pair(rt.io.get_executor());
    auto live = link(router, std::move(near));
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<Node> remotes(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& r = remotes[i];
        router.handle_incoming_update(Update{r.subnet, 30000, SeqNo(1), Metric(10), r.id}, live);
    }
    const Node& lone = remotes[n];
    std::vector<std::unique_ptr<MemoryConnection>> far_ends;
    for (auto _ : state) {
        state.PauseTiming();
        auto [dying_near, dying_far] = make_memory_pair(rt.io.get_executor());
        far_ends.push_back(std::move(dying_far));
        auto dying = link(router, std::move(dying_near));
        router.handle_incoming_update(Update{lone.subnet, 30000, SeqNo(1), Metric(10), lone.id},
                                      dying);
        state.ResumeTiming();
        router.handle_dead_peer({dying});
    }
    state.counters["subnets"] = static_cast<double>(n);
}
BENCHMARK(BM_DeadPeerCleanup)->Arg(1000)->Arg(11000)->Unit(benchmark::kMillisecond);

std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

// The same with the blocks the allocator maps on their own (large ones, such as the timer
// queues' arrays), which heap_in_use does not see.
std::size_t heap_and_mapped() {
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Discards what the far end of a link receives, so that queued frames cost nothing.
asio::awaitable<void> drain(std::unique_ptr<MemoryConnection> far) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = co_await far->async_read_some(asio::buffer(buf));
        if (!n) {
            co_return;
        }
    }
}

// Heap per learned route at n routes (one new /64 per update, each from its own node), before
// any packet went to them ("learned"), and after one lookup of each subnet's secret, as the
// first packet to it makes ("with_secrets"); "with_mapped" also counts the blocks the
// allocator maps on their own (before any packet).
void BM_LearnedRouteMemory(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<Node> remotes(n);
    double learned = 0;
    double with_secrets = 0;
    double all = 0;
    for (auto _ : state) {
        Runtime rt(2);
        Node self;
        auto [ltx, lrx] = Channel<DataPacket>::unbounded();
        auto router = make_router(rt.io, self, 1, ltx);
        auto [near, far] = make_memory_pair(rt.io.get_executor());
        asio::co_spawn(rt.io, drain(std::move(far)), asio::detached);
        auto peer = link(router, std::move(near));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::malloc_trim(0);
        const std::size_t before = heap_in_use();
        const std::size_t before_all = heap_and_mapped();
        for (const auto& r : remotes) {
            router.handle_incoming_update(Update{r.subnet, 30000, SeqNo(1), Metric(10), r.id},
                                          peer);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::size_t after_routes = heap_in_use();
        all = static_cast<double>(heap_and_mapped() - before_all) / static_cast<double>(n);
        for (const auto& r : remotes) {
            auto secret = router.lookup_shared_secret(r.address, Router::SecretRoute::selected);
            benchmark::DoNotOptimize(secret);
        }
        const std::size_t after_secrets = heap_in_use();
        learned = static_cast<double>(after_routes - before) / static_cast<double>(n);
        with_secrets = static_cast<double>(after_secrets - before) / static_cast<double>(n);
    }
    state.counters["bytes_per_route"] = learned;
    state.counters["bytes_per_route_with_secret"] = with_secrets;
    state.counters["bytes_per_route_with_mapped"] = all;
}
BENCHMARK(BM_LearnedRouteMemory)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

double rss_mib() {
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// Polls the table's subnet count until done(count), for at most two minutes.
template <class Done>
void wait_for_table(const Router& router, Done done) {
    for (int i = 0; i < 1200 && !done(router.routing_table().read().size()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Four rounds of n fresh routes from a neighbour that then goes away, with the source
// entries' lifetime scaled down to seconds: the process's RSS before, after each round once
// the routes are gone, and after the last round's source entries expired. The allocator's
// trims are the router's own (after large releases); nothing here trims.
void BM_FloodRoundsMemory(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    constexpr int kRounds = 4;
    for (auto _ : state) {
        Runtime rt(4);
        Node self;
        auto [ltx, lrx] = Channel<DataPacket>::unbounded();
        RouterConfig c(self.subnet);
        c.static_routes = {self.subnet};
        c.secret_key = self.secret;
        c.metrics = std::make_shared<NoMetrics>();
        c.timings.hello_interval = std::chrono::hours(1);
        c.timings.static_route_interval = std::chrono::hours(1);
        c.timings.retraction_expiry = std::chrono::milliseconds(300);
        c.timings.source_key_expiry = std::chrono::seconds(3);
        // The request caches' lifetimes too, so that what stays is what the tables keep.
        c.timings.seqno_cache_sweep_interval = std::chrono::seconds(1);
        c.timings.seqno_cache_entry_lifetime = std::chrono::seconds(1);
        c.timings.route_request_cache_timeout = std::chrono::seconds(1);
        c.timings.route_request_cache_sweep_interval = std::chrono::seconds(1);
        auto router = Router::create(rt.io.get_executor(), std::move(c), std::move(ltx));
        std::vector<std::unique_ptr<MemoryConnection>> far_ends;
        auto [near, far] = make_memory_pair(rt.io.get_executor());
        asio::co_spawn(rt.io, drain(std::move(far)), asio::detached);
        auto honest = link(router, std::move(near));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double before = rss_mib();
        state.counters["rss_before_mib"] = before;
        double peak = before;
        for (int round = 0; round < kRounds; ++round) {
            auto [hn, hf] = make_memory_pair(rt.io.get_executor());
            asio::co_spawn(rt.io, drain(std::move(hf)), asio::detached);
            auto hostile = link(router, std::move(hn));
            for (std::size_t i = 0; i < n; ++i) {
                const Node r;
                router.handle_incoming_update(Update{r.subnet, 30000, SeqNo(1), Metric(10), r.id},
                                              hostile);
            }
            // Until the workers have taken every update.
            wait_for_table(router, [&](std::size_t size) { return size >= n; });
            peak = std::max(peak, rss_mib());
            router.handle_dead_peer({hostile});
            // Until the retractions expired, then past the trim that follows a large release.
            wait_for_table(router, [](std::size_t size) { return size == 0; });
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            state.counters["rss_round" + std::to_string(round + 1) + "_mib"] = rss_mib();
        }
        // Past the last round's source entries (and the trim after them).
        std::this_thread::sleep_for(std::chrono::seconds(6));
        state.counters["rss_peak_mib"] = peak;
        state.counters["rss_expired_mib"] = rss_mib();
        state.counters["heap_in_use_mib"] = static_cast<double>(heap_in_use()) / (1024.0 * 1024.0);
        state.counters["heap_mapped_mib"] =
            static_cast<double>(heap_and_mapped() - heap_in_use()) / (1024.0 * 1024.0);
        if (std::getenv("FLOOD_MALLOC_STATS") != nullptr) {
            ::malloc_stats();
        }
    }
}
BENCHMARK(BM_FloodRoundsMemory)
    ->Arg(20000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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
