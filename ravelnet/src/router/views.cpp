// What the management interfaces list of the routing table.
#include "selection.hpp"
#include "state.hpp"

namespace ravelnet {

namespace {

// The entry as stored: the metric its update announced, without the link cost (which only
// what this node advertises adds).
RouteInfo info_of(const Subnet& subnet, const RouteEntry& e) {
    return RouteInfo{subnet,  e.neighbour.identifier(), e.metric,
                     e.seqno, e.source.router_id,       e.selected};
}

}  // namespace

std::vector<RouteInfo> Router::load_selected_routes() const {
    std::vector<RouteInfo> out;
    for (const auto& [subnet, list] : s_->routing_table->read().iter().routes()) {
        if (!list->empty() && (*list)[0].selected) {
            out.push_back(info_of(subnet, (*list)[0]));
        }
    }
    return out;
}

std::vector<RouteInfo> Router::load_fallback_routes() const {
    std::vector<RouteInfo> out;
    for (const auto& [subnet, list] : s_->routing_table->read().iter().routes()) {
        for (const auto& entry : *list) {
            if (!entry.selected) {
                out.push_back(info_of(subnet, entry));
            }
        }
    }
    return out;
}

std::vector<std::pair<Subnet, Instant>> Router::load_queried_subnets() const {
    return s_->routing_table->read().iter().queried();
}

std::vector<std::pair<Subnet, Instant>> Router::load_no_route_entries() const {
    return s_->routing_table->read().iter().no_route();
}

}  // namespace ravelnet
