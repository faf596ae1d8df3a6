#pragma once
// What the REST handlers share: binding a handler to the server state, reading JSON bodies,
// query strings and path parameters with the server's rejection answers, and the answers to
// failed management calls.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ravelnet/api/http_rejections.hpp"
#include "ravelnet/api/http_server.hpp"
#include "ravelnet/api/json.hpp"
#include "ravelnet/api/rest.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/result.hpp"

#include "../service/error.hpp"

namespace ravelnet::detail {

namespace asio = boost::asio;
using api::HttpHandler;
using api::HttpRequest;
using api::HttpResponse;
using api::ServerState;

// The admin handlers log under the server's own target, the message and topic handlers under
// the message module's.
inline constexpr log::Logger kRestLog{"ravelnet_api"};
inline constexpr log::Logger kMessageLog{"ravelnet_api::message"};

using SyncHandler = HttpResponse (*)(const ServerState&, const HttpRequest&);
using AsyncHandler = asio::awaitable<HttpResponse> (*)(ServerState, HttpRequest);

// A handler that answers without waiting.
HttpHandler bind_handler(const ServerState& state, SyncHandler handler);
// A handler that waits (for a message or a reply). The coroutine gets the state and the
// request as parameters, so they live in its frame.
HttpHandler bind_handler(const ServerState& state, AsyncHandler handler);

// The path parameter the route guarantees.
std::string_view path_param(const HttpRequest& request, std::string_view name);

// Reads the body as T: 415 without the JSON content type, 400 when it is not JSON, 422 with
// the failing field's path and the reader's message when it has the wrong shape.
template <class T>
Result<T, HttpResponse> json_body(const HttpRequest& request) {
    if (auto rejection = api::json_body_rejection(request)) {
        return unexpected<HttpResponse>(std::move(*rejection));
    }
    auto value = api::from_json_text<T>(request.body);
    if (!value) {
        const auto& e = value.error();
        if (e.is_data()) {
            return unexpected<HttpResponse>(api::json_data_rejection(e.to_string_with_path()));
        }
        return unexpected<HttpResponse>(api::json_syntax_rejection(e.to_string_with_path()));
    }
    return std::move(*value);
}

// Reads the decoded pairs of the query string by key: unknown keys are skipped, a known key
// given twice is refused ("duplicate field `peek`"). `read` gets the key's index and value.
Result<void, Error> read_query(
    const HttpRequest& request, std::span<const std::string_view> keys,
    const std::function<Result<void, Error>(std::size_t, const std::string&)>& read);
// "true" or "false".
Result<bool, Error> parse_query_bool(std::string_view text);
// Decimal digits (a leading "+" allowed) of an unsigned 64-bit number.
Result<std::uint64_t, Error> parse_query_u64(std::string_view text);

// JSON answers: the writers' compact text (bytes that are not UTF-8 become U+FFFD).
HttpResponse json_answer(const api::OrderedJson& value, unsigned status = 200);

// The answer to a failed management call.
HttpResponse error_answer(const service::ServiceError& error);

// The handlers, by endpoint.
HttpResponse get_info(const ServerState& state, const HttpRequest& request);
HttpResponse get_peers(const ServerState& state, const HttpRequest& request);
HttpResponse add_peer(const ServerState& state, const HttpRequest& request);
HttpResponse delete_peer(const ServerState& state, const HttpRequest& request);
HttpResponse get_selected_routes(const ServerState& state, const HttpRequest& request);
HttpResponse get_fallback_routes(const ServerState& state, const HttpRequest& request);
HttpResponse get_queried_routes(const ServerState& state, const HttpRequest& request);
HttpResponse get_no_route_entries(const ServerState& state, const HttpRequest& request);
HttpResponse get_pubk_from_ip(const ServerState& state, const HttpRequest& request);

asio::awaitable<HttpResponse> get_message(ServerState state, HttpRequest request);
asio::awaitable<HttpResponse> push_message(ServerState state, HttpRequest request);
HttpResponse message_status(const ServerState& state, const HttpRequest& request);
HttpResponse reply_message(const ServerState& state, const HttpRequest& request);
HttpResponse take_message(const ServerState& state, const HttpRequest& request);

HttpResponse get_default_topic_action(const ServerState& state, const HttpRequest& request);
HttpResponse set_default_topic_action(const ServerState& state, const HttpRequest& request);
HttpResponse get_topics(const ServerState& state, const HttpRequest& request);
HttpResponse add_topic(const ServerState& state, const HttpRequest& request);
HttpResponse remove_topic(const ServerState& state, const HttpRequest& request);
HttpResponse get_topic_sources(const ServerState& state, const HttpRequest& request);
HttpResponse add_topic_source(const ServerState& state, const HttpRequest& request);
HttpResponse remove_topic_source(const ServerState& state, const HttpRequest& request);
HttpResponse get_topic_forward_socket(const ServerState& state, const HttpRequest& request);
HttpResponse set_topic_forward_socket(const ServerState& state, const HttpRequest& request);
HttpResponse remove_topic_forward_socket(const ServerState& state, const HttpRequest& request);

}  // namespace ravelnet::detail
