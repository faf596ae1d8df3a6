// 100 routers in a seeded random mesh over in-memory links. Every router must select a route
// to every other /64; after 10 random links are cut, every pair still connected reaches each
// other again, and no selected route runs through a dead link.
#include <gtest/gtest.h>

#include <cstdio>
#include <queue>
#include <random>
#include <set>

#include "mesh.hpp"

namespace ravelnet::testing {
namespace {

constexpr std::size_t kRouters = 100;

// Every period ten times shorter, static routes every 2 s, and a generous IHU time-out so that
// a loaded test machine does not declare live links dead.
Timings simulation_timings() {
    Timings t = default_timings().scaled(1, 10);
    t.static_route_interval = 2s;
    t.ihu_timeout = 10s;
    return t;
}

using Edge = std::pair<std::size_t, std::size_t>;

std::vector<std::size_t> components(std::size_t n, const std::vector<Edge>& edges) {
    std::vector<std::vector<std::size_t>> adj(n);
    for (auto [x, y] : edges) {
        adj[x].push_back(y);
        adj[y].push_back(x);
    }
    std::vector<std::size_t> comp(n, n);
    for (std::size_t s = 0; s < n; ++s) {
        if (comp[s] != n) {
            continue;
        }
        std::queue<std::size_t> q;
        q.push(s);
        comp[s] = s;
        while (!q.empty()) {
            auto v = q.front();
            q.pop();
            for (auto w : adj[v]) {
                if (comp[w] == n) {
                    comp[w] = s;
                    q.push(w);
                }
            }
        }
    }
    return comp;
}

// Pairs (from, to) in one component without a selected route; and selected routes through a
// dead neighbour. With `ask`, a router without a route asks for one, as its first packet to
// that destination would (learned routes are not dumped periodically, they are requested).
std::pair<std::size_t, std::size_t> check(Mesh& mesh, const std::vector<std::size_t>& comp,
                                          bool ask = false) {
    auto& nodes = mesh.nodes();
    std::size_t missing = 0, through_dead = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        for (std::size_t j = 0; j < nodes.size(); ++j) {
            if (i == j) {
                continue;
            }
            auto route = nodes[i]->router->routing_table().selected_route(nodes[j]->address);
            if (route && !route->neighbour.alive()) {
                ++through_dead;
            }
            if (comp[i] == comp[j] && !route) {
                ++missing;
                if (ask) {
                    nodes[i]->router->send_route_request(nodes[j]->subnet);
                }
            }
        }
    }
    return {missing, through_dead};
}

std::string describe_missing(Mesh& mesh, const std::vector<std::size_t>& comp) {
    auto& nodes = mesh.nodes();
    std::string out;
    int shown = 0;
    for (std::size_t i = 0; i < nodes.size() && shown < 6; ++i) {
        for (std::size_t j = 0; j < nodes.size() && shown < 6; ++j) {
            if (i == j || comp[i] != comp[j]) {
                continue;
            }
            auto& table = nodes[i]->router->routing_table();
            if (table.selected_route(nodes[j]->address)) {
                continue;
            }
            ++shown;
            out += fmt::format("{} -> {}: ", i, j);
            auto lookup = table.routes(nodes[j]->subnet);
            if (!lookup.is_routes()) {
                out += fmt::format("kind {}\n", int(lookup.kind()));
                continue;
            }
            for (const auto& e : *lookup.routes()) {
                out += fmt::format("[metric {} seqno {} sel {} alive {}] ", e.metric.value(),
                                   e.seqno.value(), e.selected, e.neighbour.alive());
            }
            out += fmt::format(" own seqno of {}: {}\n", j, nodes[j]->router->own_seqno().value());
        }
    }
    return out;
}

TEST(Simulation, HundredRoutersConvergeAndReconvergeAfterCuts) {
    std::mt19937 rng(20261231);
    Mesh mesh(simulation_timings(), 6);
    for (std::size_t i = 0; i < kRouters; ++i) {
        mesh.add_node();
    }
    auto& nodes = mesh.nodes();
    // A random spanning tree plus extra random links.
    std::set<Edge> edges;
    for (std::size_t i = 1; i < kRouters; ++i) {
        std::uniform_int_distribution<std::size_t> pick(0, i - 1);
        edges.insert({pick(rng), i});
    }
    std::uniform_int_distribution<std::size_t> any(0, kRouters - 1);
    while (edges.size() < 2 * kRouters) {
        auto x = any(rng), y = any(rng);
        if (x != y) {
            edges.insert({std::min(x, y), std::max(x, y)});
        }
    }
    std::vector<Edge> edge_list(edges.begin(), edges.end());
    std::vector<Mesh::Link> links;
    auto start = std::chrono::steady_clock::now();
    for (auto [x, y] : edge_list) {
        links.push_back(mesh.link_memory(*nodes[x], *nodes[y]));
    }

    auto comp = components(kRouters, edge_list);
    ASSERT_TRUE(eventually([&] { return check(mesh, comp).first == 0; }, 90s))
        << check(mesh, comp).first << " pairs without a route";
    auto converged = std::chrono::steady_clock::now() - start;
    std::printf("converged in %.1f s (static routes every %.1f s)\n",
                std::chrono::duration<double>(converged).count(),
                std::chrono::duration<double>(simulation_timings().static_route_interval).count());

    // Cut 10 random links.
    std::shuffle(edge_list.begin(), edge_list.end(), rng);
    std::vector<Edge> kept(edge_list.begin() + 10, edge_list.end());
    for (std::size_t k = 0; k < 10; ++k) {
        auto it = std::find(edges.begin(), edges.end(), edge_list[k]);
        auto index = static_cast<std::size_t>(std::distance(edges.begin(), it));
        links[index].a.died();
    }
    auto cut = std::chrono::steady_clock::now();
    auto comp_after = components(kRouters, kept);
    ASSERT_TRUE(eventually(
        [&] {
            auto [missing, dead] = check(mesh, comp_after, true);
            return missing == 0 && dead == 0;
        },
        90s))
        << check(mesh, comp_after).first << " pairs without a route, "
        << check(mesh, comp_after).second << " routes through dead links\n"
        << describe_missing(mesh, comp_after);
    std::printf("reconverged in %.1f s after 10 cuts\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count());
}

}  // namespace
}  // namespace ravelnet::testing
