// Node information, peers, route listings and the public-key lookup.
#include "../service/admin.hpp"
#include "handlers.hpp"
#include "ravelnet/node.hpp"

namespace ravelnet::detail {

namespace {

template <class T>
HttpResponse list_answer(const std::vector<T>& items) {
    return json_answer(service::json_list(items));
}

HttpResponse done_answer(const service::Outcome<void>& done) {
    if (!done) {
        return error_answer(done.error());
    }
    return HttpResponse::empty(204);
}

}  // namespace

HttpResponse get_info(const ServerState& state, const HttpRequest&) {
    return json_answer(service::info(*state.node));
}

HttpResponse get_peers(const ServerState& state, const HttpRequest&) {
    kRestLog.debug("Fetching peer stats");
    return list_answer(service::peers(*state.node));
}

HttpResponse add_peer(const ServerState& state, const HttpRequest& request) {
    auto body = json_body<api::AddPeer>(request);
    if (!body) {
        return std::move(body.error());
    }
    kRestLog.debug({{"peer.endpoint", body->endpoint}}, "Attempting to add peer to the system");
    return done_answer(service::add_peer(*state.node, body->endpoint));
}

HttpResponse delete_peer(const ServerState& state, const HttpRequest& request) {
    const std::string text(path_param(request, "endpoint"));
    kRestLog.debug({{"peer.endpoint", text}}, "Attempting to remove peer from the system");
    return done_answer(service::remove_peer(*state.node, text));
}

HttpResponse get_selected_routes(const ServerState& state, const HttpRequest&) {
    kRestLog.debug("Loading selected routes");
    return list_answer(service::selected_routes(*state.node));
}

HttpResponse get_fallback_routes(const ServerState& state, const HttpRequest&) {
    kRestLog.debug("Loading fallback routes");
    return list_answer(service::fallback_routes(*state.node));
}

HttpResponse get_queried_routes(const ServerState& state, const HttpRequest&) {
    kRestLog.debug("Loading queried subnets");
    return list_answer(service::queried_subnets(*state.node));
}

HttpResponse get_no_route_entries(const ServerState& state, const HttpRequest&) {
    kRestLog.debug("Loading no route entries");
    return list_answer(service::no_route_entries(*state.node));
}

HttpResponse get_pubk_from_ip(const ServerState& state, const HttpRequest& request) {
    auto key = service::public_key(*state.node, path_param(request, "ip"));
    if (!key) {
        return error_answer(key.error());
    }
    return json_answer(*key);
}

}  // namespace ravelnet::detail
