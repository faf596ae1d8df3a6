// Longest-prefix lookups on a routing table of /64 subnets, one and several threads, and the
// memory one route costs with its expiry timer.
#include <malloc.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "ravelnet/channel.hpp"
#include "ravelnet/connection/memory.hpp"
#include "ravelnet/connection/tracked.hpp"
#include "ravelnet/peer.hpp"
#include "ravelnet/routing_table/routing_table.hpp"

namespace {

using namespace ravelnet;
using boost::asio::ip::address_v6;

std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

// The same with the blocks the allocator maps on their own (large ones, such as the timer
// queues' arrays), which heap_in_use does not see.
std::size_t heap_and_mapped() {
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Peers over in-memory links whose tasks never run: real handles, idle links.
struct PeerFactory {
    boost::asio::io_context io;
    std::pair<Sender<DataPacket>, Receiver<DataPacket>> data = Channel<DataPacket>::bounded(1000);
    std::pair<Sender<PeerControlMessage>, Receiver<PeerControlMessage>> control =
        Channel<PeerControlMessage>::unbounded();
    std::pair<Sender<Peer>, Receiver<Peer>> dead = Channel<Peer>::bounded(100);
    std::vector<std::unique_ptr<MemoryConnection>> far;

    Peer make(int i) {
        MemoryConnection::Options options;
        options.identifier = "peer" + std::to_string(i);
        auto [near, other] = make_memory_pair(io.get_executor(), options);
        far.push_back(std::move(other));
        Tracked tracked(std::move(near), make_byte_counter(), make_byte_counter());
        return Peer::create(data.first, control.first, std::move(tracked), dead.first).value();
    }
};

SharedSecret secret_for(std::uint32_t i) {
    SharedSecret::Bytes b{};
    for (int k = 0; k < 4; ++k) {
        b[k] = static_cast<std::uint8_t>(i >> (8 * k));
    }
    return SharedSecret(b);
}

struct Table {
    PeerFactory factory;  // first: outlives the table's peers
    std::shared_ptr<const SecretKey> own_key = std::make_shared<const SecretKey>();
    RoutingTable table{[](RouteKey, const TimerScope&) { return true; }};
    std::vector<Peer> peers;
    std::vector<address_v6> addresses;  // one inside every subnet
    double bytes_per_route = 0;
    // The same with the blocks the allocator maps on their own (the timer queue's arrays).
    double bytes_per_route_with_mapped = 0;

    // n /64 subnets in 400::/7, one selected route each, expiring in an hour. With
    // own_secrets every subnet gets its own shared secret (as when every subnet is another
    // node); otherwise they share one, so the figure is the table's own cost. With owners,
    // every subnet gets a secret agreed on first use with its owner's key (as a router
    // learns them); bytes_per_route is then the cost before any packet went to them.
    Table(std::size_t n, bool own_secrets, const std::vector<PublicKey>* owners = nullptr) {
        for (int i = 0; i < 8; ++i) {
            peers.push_back(factory.make(i));
        }
        std::mt19937_64 rng(n);
        const SharedSecret shared = secret_for(0);
        RouterId origin;
        const auto expires = Clock::now() + std::chrono::hours(1);
        addresses.reserve(n);
        std::vector<Subnet> subnets;
        subnets.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            address_v6::bytes_type b{};
            const std::uint64_t r = rng();
            b[0] = 0x04 | static_cast<unsigned char>(r & 1);
            for (int k = 1; k < 8; ++k) {
                b[k] = static_cast<unsigned char>(r >> (8 * k));
            }
            b[15] = 1;
            addresses.emplace_back(b);
            subnets.push_back(Subnet::create(addresses.back(), 64).value());
        }
        const std::size_t before = heap_in_use();
        const std::size_t before_all = heap_and_mapped();
        for (std::size_t i = 0; i < n; ++i) {
            const auto& s = subnets[i];
            const Peer& via = peers[i % peers.size()];
            std::shared_ptr<const SubnetSecret> secret;
            if (owners != nullptr) {
                secret = std::make_shared<const SubnetSecret>(own_key, (*owners)[i]);
            } else {
                secret = std::make_shared<const SubnetSecret>(
                    own_secrets ? secret_for(static_cast<std::uint32_t>(i + 1)) : shared);
            }
            auto guard = table.add_subnet(s, std::move(secret));
            guard.update_routes([&](RouteList& list, RouteTimers& timers) {
                list.insert(
                    RouteEntry{SourceKey{s, origin}, via, Metric(10), SeqNo(1), false, expires},
                    timers);
                return true;
            });
            guard.set_selected(via);
        }
        bytes_per_route = static_cast<double>(heap_in_use() - before) / static_cast<double>(n);
        bytes_per_route_with_mapped =
            static_cast<double>(heap_and_mapped() - before_all) / static_cast<double>(n);
        std::shuffle(addresses.begin(), addresses.end(), rng);
    }
};

Table& table_of(std::size_t n) {
    static std::mutex mutex;
    static std::map<std::size_t, std::unique_ptr<Table>> tables;
    std::lock_guard lock(mutex);
    auto& t = tables[n];
    if (!t) {
        t = std::make_unique<Table>(n, false);
    }
    return *t;
}

void BM_BestRoutes(benchmark::State& state) {
    Table& t = table_of(static_cast<std::size_t>(state.range(0)));
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    const std::size_t n = t.addresses.size();
    for (auto _ : state) {
        auto found = t.table.best_routes(t.addresses[i % n]);
        benchmark::DoNotOptimize(found);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes_per_route"] = t.bytes_per_route;
}
BENCHMARK(BM_BestRoutes)->Arg(10000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();

// The forwarding path: the selected route's next hop, borrowed from the thread's snapshot.
void BM_InspectSelected(benchmark::State& state) {
    Table& t = table_of(static_cast<std::size_t>(state.range(0)));
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    const std::size_t n = t.addresses.size();
    for (auto _ : state) {
        const Neighbour* next_hop = t.table.inspect_best_routes(
            t.addresses[i % n], [](const RouteLookupView& view) -> const Neighbour* {
                if (view.routes == nullptr || view.routes->selected() == nullptr) {
                    return nullptr;
                }
                return &view.routes->selected()->neighbour;
            });
        benchmark::DoNotOptimize(next_hop);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InspectSelected)->Arg(10000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();

void BM_SelectedRoute(benchmark::State& state) {
    Table& t = table_of(static_cast<std::size_t>(state.range(0)));
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    const std::size_t n = t.addresses.size();
    for (auto _ : state) {
        auto found = t.table.selected_route(t.addresses[i % n]);
        benchmark::DoNotOptimize(found);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectedRoute)->Arg(10000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();

// Lookups that miss (no covering subnet): the cost of the prefix walk alone.
void BM_BestRoutesMiss(benchmark::State& state) {
    Table& t = table_of(static_cast<std::size_t>(state.range(0)));
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    const std::size_t n = t.addresses.size();
    for (auto _ : state) {
        auto b = t.addresses[i % n].to_bytes();
        b[0] = 0x20;  // outside 400::/7
        auto found = t.table.best_routes(address_v6(b));
        benchmark::DoNotOptimize(found);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BestRoutesMiss)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();

// One route edit (metric change and a re-armed timer), published: what an update costs the
// table.
void BM_UpdateRoute(benchmark::State& state) {
    Table& t = table_of(static_cast<std::size_t>(state.range(0)));
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    const std::size_t n = t.addresses.size();
    const auto expires = Clock::now() + std::chrono::hours(2);
    for (auto _ : state) {
        const auto s = Subnet::create(t.addresses[i % n], 64).value();
        auto guard = t.table.routes_mut(s);
        guard->update_routes([&](RouteList& list, RouteTimers& timers) {
            auto r = list.at_mut(0);
            r->metric = Metric(static_cast<std::uint16_t>(i % 1000));
            r.set_expires(expires, timers);
            return true;
        });
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateRoute)->Arg(100000)->Threads(1)->Threads(4)->UseRealTime();

// Memory per route at 100,000 routes with their timers, with one secret per subnet.
void BM_MemoryWithOwnSecrets(benchmark::State& state) {
    double bytes = 0;
    for (auto _ : state) {
        Table t(static_cast<std::size_t>(state.range(0)), true);
        bytes = t.bytes_per_route;
    }
    state.counters["bytes_per_route"] = bytes;
}
BENCHMARK(BM_MemoryWithOwnSecrets)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Memory per route at 100,000 routes as the router learns them: each subnet's secret with its
// own owner, agreed on first use. bytes_per_route: before any packet; with_secrets: after
// every secret was asked for once (as the first packet to each subnet does).
void BM_MemoryWithSecretsOnFirstUse(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<PublicKey> owners;
    owners.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        owners.push_back(SecretKey().public_key());
    }
    double learned = 0;
    double with_secrets = 0;
    double with_mapped = 0;
    for (auto _ : state) {
        Table t(n, true, &owners);
        learned = t.bytes_per_route;
        with_mapped = t.bytes_per_route_with_mapped;
        const std::size_t routes = heap_in_use();
        for (const auto& a : t.addresses) {
            auto secret = t.table.best_routes(a).routes()->shared_secret();
            benchmark::DoNotOptimize(secret);
        }
        with_secrets =
            learned + static_cast<double>(heap_in_use() - routes) / static_cast<double>(n);
    }
    state.counters["bytes_per_route"] = learned;
    state.counters["bytes_per_route_with_secret"] = with_secrets;
    state.counters["bytes_per_route_with_mapped"] = with_mapped;
}
BENCHMARK(BM_MemoryWithSecretsOnFirstUse)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
