#pragma once
// Node information, peers, route listings and the public-key lookup.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "error.hpp"
#include "ravelnet/api/admin.hpp"
#include "ravelnet/api/conversions.hpp"
#include "ravelnet/endpoint.hpp"
#include "ravelnet/timings.hpp"

namespace ravelnet::detail::service {

inline constexpr std::string_view kPeerExists = "A peer identified by that endpoint already exists";
inline constexpr std::string_view kPeerMissing =
    "A peer identified by that endpoint does not exist";

template <class NodeT>
api::Info info(const NodeT& node) {
    return api::Info{node.node_subnet().to_string(), node.node_public_key()};
}

template <class NodeT>
std::vector<api::PeerStatsWire> peers(const NodeT& node) {
    const auto stats = node.peer_info();
    std::vector<api::PeerStatsWire> out;
    out.reserve(stats.size());
    for (const auto& p : stats) {
        out.push_back(api::to_wire(p));
    }
    return out;
}

inline Outcome<Endpoint> parse_endpoint(std::string_view text) {
    auto endpoint = Endpoint::parse(text);
    if (!endpoint) {
        return unexpected(service_error(Fault::bad_endpoint, endpoint.error().to_string()));
    }
    return *endpoint;
}

template <class NodeT>
Outcome<void> add_peer(NodeT& node, std::string_view endpoint_text) {
    auto endpoint = parse_endpoint(endpoint_text);
    if (!endpoint) {
        return unexpected(std::move(endpoint.error()));
    }
    if (!node.add_peer(*endpoint)) {
        return unexpected(service_error(Fault::peer_exists, std::string(kPeerExists)));
    }
    return {};
}

template <class NodeT>
Outcome<void> remove_peer(NodeT& node, std::string_view endpoint_text) {
    auto endpoint = parse_endpoint(endpoint_text);
    if (!endpoint) {
        return unexpected(std::move(endpoint.error()));
    }
    if (!node.remove_peer(*endpoint)) {
        return unexpected(service_error(Fault::peer_missing, std::string(kPeerMissing)));
    }
    return {};
}

template <class Routes>
std::vector<api::Route> routes_wire(const Routes& routes) {
    std::vector<api::Route> out;
    for (const auto& r : routes) {
        out.push_back(api::route_wire(r));
    }
    return out;
}

template <class NodeT>
std::vector<api::Route> selected_routes(const NodeT& node) {
    return routes_wire(node.selected_routes());
}

template <class NodeT>
std::vector<api::Route> fallback_routes(const NodeT& node) {
    return routes_wire(node.fallback_routes());
}

template <class Wire>
std::vector<Wire> expiring_wire(const std::vector<std::pair<Subnet, Instant>>& entries,
                                Wire (*convert)(const Subnet&, Instant, Instant)) {
    std::vector<Wire> out;
    out.reserve(entries.size());
    for (const auto& [subnet, expiry] : entries) {
        // "Now" per entry, as the expiration is the time left at the moment it is written.
        out.push_back(convert(subnet, expiry, Clock::now()));
    }
    return out;
}

template <class NodeT>
std::vector<api::QueriedSubnet> queried_subnets(const NodeT& node) {
    return expiring_wire(node.queried_subnets(), &api::queried_subnet_wire);
}

template <class NodeT>
std::vector<api::NoRouteSubnet> no_route_entries(const NodeT& node) {
    return expiring_wire(node.no_route_entries(), &api::no_route_subnet_wire);
}

// The JSON reader's IP address rule: standard text form, no scope.
inline Outcome<boost::asio::ip::address> parse_ip(std::string_view text) {
    const auto doc = api::JsonDocument::from_json(api::OrderedJson(text));
    auto ip = api::read_json<boost::asio::ip::address>(doc.root());
    if (!ip) {
        return unexpected(service_error(Fault::bad_ip, ip.error().message()));
    }
    return *ip;
}

template <class NodeT>
Outcome<api::PubKey> public_key(const NodeT& node, std::string_view ip_text) {
    auto ip = parse_ip(ip_text);
    if (!ip) {
        return unexpected(std::move(ip.error()));
    }
    auto key = node.get_pubkey(*ip);
    if (!key) {
        return unexpected(service_error(Fault::pubkey_unknown));
    }
    return api::PubKey{*key};
}

}  // namespace ravelnet::detail::service
