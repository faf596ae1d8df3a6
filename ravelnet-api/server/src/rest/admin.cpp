// Node information, peers, route listings and the public-key lookup.
#include "ravelnet/api/admin.hpp"
#include "handlers.hpp"
#include "ravelnet/api/conversions.hpp"
#include "ravelnet/node.hpp"

namespace ravelnet::detail {

namespace {

constexpr std::string_view kPeerExists = "A peer identified by that endpoint already exists";
constexpr std::string_view kPeerMissing = "A peer identified by that endpoint does not exist";

template <class T>
HttpResponse list_answer(const std::vector<T>& items) {
    api::OrderedJson j = api::OrderedJson::array();
    for (const auto& item : items) {
        j.push_back(item);
    }
    return json_answer(j);
}

template <class Wire>
HttpResponse expiring_answer(const std::vector<std::pair<Subnet, Instant>>& entries,
                             Wire (*convert)(const Subnet&, Instant, Instant)) {
    std::vector<Wire> out;
    out.reserve(entries.size());
    for (const auto& [subnet, expiry] : entries) {
        // "Now" per entry, as the expiration is the time left at the moment it is written.
        out.push_back(convert(subnet, expiry, Clock::now()));
    }
    return list_answer(out);
}

}  // namespace

HttpResponse get_info(const ServerState& state, const HttpRequest&) {
    const api::Info info{state.node->node_subnet().to_string(), state.node->node_public_key()};
    return json_answer(info);
}

HttpResponse get_peers(const ServerState& state, const HttpRequest&) {
    kRestLog.debug("Fetching peer stats");
    const auto peers = state.node->peer_info();
    std::vector<api::PeerStatsWire> out;
    out.reserve(peers.size());
    for (const auto& p : peers) {
        out.push_back(api::to_wire(p));
    }
    return list_answer(out);
}

HttpResponse add_peer(const ServerState& state, const HttpRequest& request) {
    auto body = json_body<api::AddPeer>(request);
    if (!body) {
        return std::move(body.error());
    }
    kRestLog.debug({{"peer.endpoint", body->endpoint}}, "Attempting to add peer to the system");
    auto endpoint = Endpoint::parse(body->endpoint);
    if (!endpoint) {
        return HttpResponse::text(400, endpoint.error().to_string());
    }
    if (!state.node->add_peer(*endpoint)) {
        return HttpResponse::text(409, std::string(kPeerExists));
    }
    return HttpResponse::empty(204);
}

HttpResponse delete_peer(const ServerState& state, const HttpRequest& request) {
    const std::string text(path_param(request, "endpoint"));
    kRestLog.debug({{"peer.endpoint", text}}, "Attempting to remove peer from the system");
    auto endpoint = Endpoint::parse(text);
    if (!endpoint) {
        return HttpResponse::text(400, endpoint.error().to_string());
    }
    if (!state.node->remove_peer(*endpoint)) {
        return HttpResponse::text(404, std::string(kPeerMissing));
    }
    return HttpResponse::empty(204);
}

HttpResponse get_selected_routes(const ServerState& state, const HttpRequest&) {
    kRestLog.debug("Loading selected routes");
    std::vector<api::Route> out;
    for (const auto& r : state.node->selected_routes()) {
        out.push_back(api::route_wire(r));
    }
    return list_answer(out);
}

HttpResponse get_fallback_routes(const ServerState& state, const HttpRequest&) {
    kRestLog.debug("Loading fallback routes");
    std::vector<api::Route> out;
    for (const auto& r : state.node->fallback_routes()) {
        out.push_back(api::route_wire(r));
    }
    return list_answer(out);
}

HttpResponse get_queried_routes(const ServerState& state, const HttpRequest&) {
    kRestLog.debug("Loading queried subnets");
    return expiring_answer(state.node->queried_subnets(), &api::queried_subnet_wire);
}

HttpResponse get_no_route_entries(const ServerState& state, const HttpRequest&) {
    kRestLog.debug("Loading no route entries");
    return expiring_answer(state.node->no_route_entries(), &api::no_route_subnet_wire);
}

HttpResponse get_pubk_from_ip(const ServerState& state, const HttpRequest& request) {
    // The JSON reader's IP address rule: standard text form, no scope.
    const auto doc = api::JsonDocument::from_json(api::OrderedJson(path_param(request, "ip")));
    auto ip = api::read_json<boost::asio::ip::address>(doc.root());
    if (!ip) {
        return api::path_rejection(ip.error().message());
    }
    auto key = state.node->get_pubkey(*ip);
    if (!key) {
        return HttpResponse::empty(404);
    }
    return json_answer(api::PubKey{*key});
}

}  // namespace ravelnet::detail
