#include <algorithm>
#include <limits>
#include <vector>

#include "../service/messages.hpp"
#include "handlers.hpp"
#include "ravelnet/api/rest.hpp"

namespace ravelnet::detail {

namespace {

asio::awaitable<HttpResponse> run_sync(SyncHandler handler, ServerState state,
                                       HttpRequest request) {
    co_return handler(state, request);
}

}  // namespace

HttpHandler bind_handler(const ServerState& state, SyncHandler handler) {
    return [state, handler](HttpRequest request) {
        return run_sync(handler, state, std::move(request));
    };
}

HttpHandler bind_handler(const ServerState& state, AsyncHandler handler) {
    return [state, handler](HttpRequest request) { return handler(state, std::move(request)); };
}

std::string_view path_param(const HttpRequest& request, std::string_view name) {
    auto value = request.path_param(name);
    RAVELNET_EXPECT(value.has_value(), "the route's pattern names this parameter; qed");
    return *value;
}

Result<void, Error> read_query(
    const HttpRequest& request, std::span<const std::string_view> keys,
    const std::function<Result<void, Error>(std::size_t, const std::string&)>& read) {
    std::vector<bool> seen(keys.size(), false);
    for (const auto& [key, value] : request.query) {
        const auto it = std::find(keys.begin(), keys.end(), key);
        if (it == keys.end()) {
            continue;
        }
        const auto i = static_cast<std::size_t>(it - keys.begin());
        if (seen[i]) {
            return fail("duplicate field `" + key + "`");
        }
        seen[i] = true;
        if (auto r = read(i, value); !r) {
            return r;
        }
    }
    return {};
}

Result<bool, Error> parse_query_bool(std::string_view text) {
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    return fail("provided string was not `true` or `false`");
}

Result<std::uint64_t, Error> parse_query_u64(std::string_view text) {
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) {
            return fail("invalid digit found in string");
        }
    }
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return fail("invalid digit found in string");
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            overflow = true;
        } else {
            v = v * 10 + digit;
        }
    }
    if (overflow) {
        return fail("number too large to fit in target type");
    }
    return v;
}

HttpResponse json_answer(const api::OrderedJson& value, unsigned status) {
    return HttpResponse::json(api::to_json_text(value), status);
}

HttpResponse error_answer(const service::ServiceError& error) {
    using service::Fault;
    switch (error.fault) {
        case Fault::bad_endpoint:
        case Fault::relative_socket:
            return HttpResponse::text(400, error.detail);
        case Fault::peer_exists:
            return HttpResponse::text(409, error.detail);
        case Fault::peer_missing:
            return HttpResponse::text(404, error.detail);
        case Fault::bad_ip:
        case Fault::bad_message_id:
            return api::path_rejection(error.detail);
        case Fault::pubkey_unknown:
        case Fault::message_unknown:
        case Fault::inbox_message_unknown:
        case Fault::topic_not_configured:
            return HttpResponse::empty(404);
        case Fault::push_refused:
        case Fault::bad_topic:
        case Fault::bad_subnet:
            return HttpResponse::empty(400);
        case Fault::reply_closed:
            return HttpResponse::empty(500);
        case Fault::message_too_large:
            return HttpResponse::text(413, "message too large: a payload holds at most " +
                                               std::to_string(service::kMaxPayload) + " bytes");
    }
    return HttpResponse::empty(500);
}

}  // namespace ravelnet::detail

namespace ravelnet::api {

using namespace ravelnet::detail;

HttpRouter admin_router(ServerState state) {
    HttpRouter r;
    r.route("GET", "/admin", bind_handler(state, &get_info));
    r.route("GET", "/admin/peers", bind_handler(state, &get_peers));
    r.route("POST", "/admin/peers", bind_handler(state, &add_peer));
    r.route("DELETE", "/admin/peers/{endpoint}", bind_handler(state, &delete_peer));
    r.route("GET", "/admin/routes/selected", bind_handler(state, &get_selected_routes));
    r.route("GET", "/admin/routes/fallback", bind_handler(state, &get_fallback_routes));
    r.route("GET", "/admin/routes/queried", bind_handler(state, &get_queried_routes));
    r.route("GET", "/admin/routes/no_route", bind_handler(state, &get_no_route_entries));
    r.route("GET", "/pubkey/{ip}", bind_handler(state, &get_pubk_from_ip));
    return r;
}

HttpRouter message_router_v1(ServerState state) {
    HttpRouter r;
    r.route("GET", "/messages", bind_handler(state, &get_message));
    r.route("POST", "/messages", bind_handler(state, &push_message));
    r.route("GET", "/messages/status/{id}", bind_handler(state, &message_status));
    r.route("POST", "/messages/reply/{id}", bind_handler(state, &reply_message));
    r.route("DELETE", "/messages/{id}", bind_handler(state, &take_message));
    r.route("GET", "/messages/topics/default", bind_handler(state, &get_default_topic_action));
    r.route("PUT", "/messages/topics/default", bind_handler(state, &set_default_topic_action));
    r.route("GET", "/messages/topics", bind_handler(state, &get_topics));
    r.route("POST", "/messages/topics", bind_handler(state, &add_topic));
    r.route("DELETE", "/messages/topics/{topic}", bind_handler(state, &remove_topic));
    r.route("GET", "/messages/topics/{topic}/sources", bind_handler(state, &get_topic_sources));
    r.route("POST", "/messages/topics/{topic}/sources", bind_handler(state, &add_topic_source));
    r.route("DELETE", "/messages/topics/{topic}/sources/{subnet}",
            bind_handler(state, &remove_topic_source));
    r.route("GET", "/messages/topics/{topic}/forward",
            bind_handler(state, &get_topic_forward_socket));
    r.route("PUT", "/messages/topics/{topic}/forward",
            bind_handler(state, &set_topic_forward_socket));
    r.route("DELETE", "/messages/topics/{topic}/forward",
            bind_handler(state, &remove_topic_forward_socket));
    return r;
}

HttpRouter rest_router(ServerState state) {
    HttpRouter r;
    r.nest("/api/v1", admin_router(state));
    r.nest("/api/v1", message_router_v1(std::move(state)));
    return r;
}

Result<Http, Error> Http::spawn(asio::any_io_executor executor, std::shared_ptr<Node> node,
                                const asio::ip::tcp::endpoint& listen_addr) {
    HttpServerOptions options;
    // Only local clients: a web page elsewhere must not drive the node through the browser.
    options.local_host_and_origin_only = true;
    options.body_limit = kMessageBodyLimit;
    auto server = HttpServer::start(std::move(executor), listen_addr,
                                    rest_router(ServerState{std::move(node)}), std::move(options));
    if (!server) {
        kRestLog.error({{"err", server.error().message}},
                       "Failed to bind listener for Http Api server");
        return unexpected(std::move(server.error()));
    }
    return Http(std::move(*server));
}

}  // namespace ravelnet::api
