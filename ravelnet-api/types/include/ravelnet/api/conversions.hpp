#pragma once
// From the node's own records to the wire records that both management APIs answer with.
#include <string>
#include <utility>

#include "ravelnet/api/admin.hpp"
#include "ravelnet/api/message.hpp"
#include "ravelnet/message/message_stack.hpp"
#include "ravelnet/peer_manager/peer_manager.hpp"
#include "ravelnet/subnet.hpp"
#include "ravelnet/timings.hpp"

namespace ravelnet::api {

PeerStatsWire to_wire(const PeerStats& stats);

// An empty topic is no topic on the wire.
MessageReceiveInfo to_wire(const ReceivedMessage& message);

// Whole seconds left until `expiry` as decimal text; "0" once it has passed.
std::string expiration_text(Instant expiry, Instant now);

QueriedSubnet queried_subnet_wire(const Subnet& subnet, Instant expiry, Instant now);
NoRouteSubnet no_route_subnet_wire(const Subnet& subnet, Instant expiry, Instant now);

// A route as the router lists it (subnet, next_hop text, metric, seqno).
template <class RouteRecord>
Route route_wire(const RouteRecord& route) {
    Route out;
    out.subnet = route.subnet.to_string();
    out.next_hop = route.next_hop;
    out.metric = Metric::from_routing(route.metric.value());
    out.seqno = route.seqno.value();
    return out;
}

}  // namespace ravelnet::api
