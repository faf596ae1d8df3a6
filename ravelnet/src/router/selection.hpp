#pragma once
#include "ravelnet/router/router.hpp"

namespace ravelnet::detail {

struct RouterState;

// Route cost: the route's metric plus its neighbour's link cost, saturating.
Metric route_cost(const RouteEntry& route);
// Route selection with hysteresis over one subnet's list; nullptr when nothing qualifies.
const RouteEntry* find_best_route(const RouterState& s, const RouteList& list);
// Records the feasibility distance of an update this node is about to send.
void update_source_table(RouterState& s, const Update& update);

// Keeps a neighbour's count of routes (what its limit is checked against) in step with the
// route entries through it.
inline void count_route_added(const Neighbour& neighbour) {
    neighbour.route_count().fetch_add(1, std::memory_order_relaxed);
}
inline void count_route_removed(const Neighbour& neighbour) {
    neighbour.route_count().fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace ravelnet::detail
