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

}  // namespace ravelnet::detail
