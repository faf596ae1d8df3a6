/*
 * Copies internal peer, message and subnet records into the shapes sent over the API, turning
 * enums into names and expiry times into remaining seconds. The caller passes in the current time,
 * so entries converted with the same value agree with one another.
 */
#include "ravelnet/api/conversions.hpp"

#include <chrono>

namespace ravelnet::api {

PeerStatsWire to_wire(const PeerStats& stats) {
    PeerStatsWire out;
    out.endpoint = stats.endpoint;
    out.type = std::string(json_name(stats.pt));
    out.connection_state = std::string(json_name(stats.connection_state));
    out.tx_bytes = stats.tx_bytes;
    out.rx_bytes = stats.rx_bytes;
    out.discovered = stats.discovered;
    out.last_connected = stats.last_connected;
    return out;
}

MessageReceiveInfo to_wire(const ReceivedMessage& message) {
    MessageReceiveInfo out;
    out.id = message.id;
    out.src_ip = message.src_ip;
    out.src_pk = message.src_pk;
    out.dst_ip = message.dst_ip;
    out.dst_pk = message.dst_pk;
    // An empty topic leaves the output field as it was constructed.
    if (!message.topic.empty()) {
        out.topic = message.topic;
    }
    out.payload = message.data;
    return out;
}

std::string expiration_text(Instant expiry, Instant now) {
    if (expiry <= now) {
        return "0";
    }
    // The cast drops the fraction, so 2.7 seconds left gives "2" and 0.9 gives "0", the same text
    // as an expired entry.
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count());
}

QueriedSubnet queried_subnet_wire(const Subnet& subnet, Instant expiry, Instant now) {
    return {subnet.to_string(), expiration_text(expiry, now)};
}

NoRouteSubnet no_route_subnet_wire(const Subnet& subnet, Instant expiry, Instant now) {
    return {subnet.to_string(), expiration_text(expiry, now)};
}

}  // namespace ravelnet::api
