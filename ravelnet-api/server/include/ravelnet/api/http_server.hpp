#pragma once
// A small HTTP/1.1 server shared by the management interfaces (REST, JSON-RPC and metrics).
// Handlers see plain request and response records; the HTTP machinery stays in one source file
// so that users of this header do not pay for compiling it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ravelnet/result.hpp"

namespace ravelnet::api {

namespace asio = boost::asio;

// Asked by a handler right before it takes something that only its answer hands over (a
// message out of the inbox). It waits until what was written on the connection before reached
// the client (bounded by the write limit), then says whether the client is still there: a
// client that closed, reset or stopped reading must not have anything taken for it. A request
// already answered in the socket's buffers cannot be called back, so this is the last point
// where nothing is lost yet.
using TakeGate = std::function<asio::awaitable<bool>()>;

struct HttpRequest {
    std::string method;        // as sent, for example "GET"
    std::string target;        // the request target as sent (path and query, still percent-encoded)
    std::string path;          // the path part of the target, still percent-encoded
    std::string query_string;  // the part after '?', still percent-encoded
    // The query string's pairs in their order, percent-decoded ('+' is a space).
    std::vector<std::pair<std::string, std::string>> query;
    // Path parameters of the matched route by name, percent-decoded.
    std::vector<std::pair<std::string, std::string>> path_params;
    // Header fields in their order; names are lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set by the server for every request it hands to a handler.
    TakeGate may_take = {};

    // The first header with this name (case-insensitive), if any.
    std::optional<std::string_view> header(std::string_view name) const;
    // The first query pair with this key, if any.
    std::optional<std::string_view> query_param(std::string_view key) const;
    // The path parameter of this name; the route guarantees it exists when the name is in its
    // pattern.
    std::optional<std::string_view> path_param(std::string_view name) const;
    // Whether the Content-Type is application/json (parameters such as charset allowed).
    bool has_json_content_type() const;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    // Runs once the answer was written to a client still connected. An answer that cannot be
    // written (the client went away first) is dropped with this unrun: a handler that holds
    // something for its answer (a message taken from the inbox) gives it back from the hook's
    // destructor.
    std::function<void()> on_delivered = {};

    static HttpResponse json(std::string body, unsigned status = 200) {
        return HttpResponse{status, "application/json", std::move(body)};
    }
    template <class Json>
    requires requires(const Json& j) { j.dump(); }
    static HttpResponse json(const Json& value, unsigned status = 200) {
        return json(value.dump(), status);
    }
    static HttpResponse text(unsigned status, std::string body) {
        return HttpResponse{status, "text/plain; charset=utf-8", std::move(body)};
    }
    static HttpResponse empty(unsigned status) { return HttpResponse{status, {}, {}}; }
};

// A handler still running when its client goes away (closes or resets the connection) is
// cancelled: its waits end at once, and its answer is not written.
using HttpHandler = std::function<asio::awaitable<HttpResponse>(HttpRequest)>;

// Routes by method and path. A pattern is a path whose segments are either literal or a
// parameter in braces ("/admin/peers/{endpoint}"); a parameter takes exactly one segment.
// Literal segments take precedence over parameters. A path that matches no pattern is answered
// 404; a path that matches but not with the request's method is answered 405; a parameter
// that does not percent-decode to UTF-8 is answered 400.
class HttpRouter {
  public:
    // Registers a handler. Registering the same method and pattern twice, or a pattern that
    // is not a valid path, is a set-up error and throws std::invalid_argument.
    HttpRouter& route(std::string_view method, std::string_view pattern, HttpHandler handler);
    // Takes over every route of `other` under `prefix` (for example "/api/v1").
    HttpRouter& nest(std::string_view prefix, HttpRouter other);
    // Handles every request that matches no pattern (in place of 404 and 405).
    HttpRouter& fallback(HttpHandler handler);

    struct Match {
        const HttpHandler* handler = nullptr;  // null: answer `rejection`
        std::vector<std::pair<std::string, std::string>> params;
        HttpResponse rejection;
    };
    Match match(std::string_view method, std::string_view path) const;

  private:
    struct Route {
        std::vector<std::string> segments;  // "{name}" for a parameter
        std::string method;
        HttpHandler handler;
    };
    std::vector<Route> routes_;
    std::optional<HttpHandler> fallback_;
};

// The text sent back for one WebSocket message, and what runs once it was written (see
// HttpResponse::on_delivered).
struct WebSocketReply {
    std::string text;
    std::function<void()> on_delivered = {};
};

// One WebSocket session's message handler: gets each text message, returns the reply to send
// back (nothing: send nothing). A handler still running when its client goes away is
// cancelled. Messages are handled side by side, but takes through `may_take` go one at a
// time: each waits until the reply of the session's previous take was written.
using WebSocketHandler = std::function<asio::awaitable<std::optional<WebSocketReply>>(
    std::string message, TakeGate may_take)>;

// The largest request body the management APIs need: a message of the message stack's largest
// size (16 MiB) as base64 (4/3 of it) inside its JSON record, with room to spare for the rest
// of the record. Answers carrying such a message are as large.
inline constexpr std::size_t kMessageBodyLimit = 24 * 1024 * 1024;

struct HttpServerOptions {
    // Largest request body read; a larger one is answered with `too_large`.
    std::size_t body_limit = 2 * 1024 * 1024;
    HttpResponse too_large = HttpResponse::text(413, "length limit exceeded");
    // At most this many connections at once (0: no limit); further ones are answered with
    // `too_many_connections` and closed.
    std::size_t max_connections = 0;
    HttpResponse too_many_connections =
        HttpResponse::text(429, "Too many connections. Please try again later.");
    // Refuse (403) requests whose Host is not a loopback name or address (or the bound address)
    // or whose Origin is not such a host, before any handler or WebSocket upgrade runs. A web
    // page elsewhere can thus neither call the API (its requests carry its Origin) nor reach
    // it through a rebound DNS name (its Host is that name).
    bool local_host_and_origin_only = false;
    bool tcp_no_delay = false;
    // A request must arrive in full within this time (also bounds idle keep-alive).
    std::chrono::milliseconds read_timeout{30'000};
    // An answer (HTTP or WebSocket) must be written within this time; a client that stops
    // reading is then closed, and what the answer held goes back.
    std::chrono::milliseconds write_timeout{30'000};
    // A take (see TakeGate) that follows a hand-over on the same connection waits this long
    // after that answer was written: a client that pipelined several pops, read the first
    // answer and closed is then seen closed before a second message goes out to it.
    std::chrono::milliseconds take_settle{500};
    // After stop(), connections still busy after this time are closed.
    std::chrono::milliseconds stop_grace{5'000};
    // Set: upgrade requests on any path become WebSocket sessions served by this handler.
    std::optional<WebSocketHandler> websocket;
    // Largest WebSocket message read. A larger one is read to its end, dropped and answered
    // with `websocket_too_large`; without one, the session is closed (1009, too big).
    std::size_t websocket_message_limit = 10 * 1024 * 1024;
    std::optional<std::string> websocket_too_large;
};

}  // namespace ravelnet::api

namespace ravelnet::detail {
struct HttpServerState;
}  // namespace ravelnet::detail

namespace ravelnet::api {

// A running server. Dropping it (or stop()) stops accepting; requests in flight finish and
// their connections then close; whatever is still open after `stop_grace` is closed.
class HttpServer {
  public:
    // Binds and starts serving on `executor` (a multi-threaded io_context is fine). Returns the
    // system error text when the address cannot be bound.
    static Result<HttpServer, Error> start(asio::any_io_executor executor,
                                           const asio::ip::tcp::endpoint& listen_addr,
                                           HttpRouter router, HttpServerOptions options = {});

    HttpServer(HttpServer&&) noexcept = default;
    HttpServer& operator=(HttpServer&& other) noexcept;
    ~HttpServer();

    asio::ip::tcp::endpoint local_endpoint() const;
    void stop();

  private:
    explicit HttpServer(std::shared_ptr<::ravelnet::detail::HttpServerState> state);
    std::shared_ptr<::ravelnet::detail::HttpServerState> state_;
};

// Whether `host` (a Host header value, or the host part of an Origin, with or without port)
// names the loopback interface or the given bound address.
bool is_local_host(std::string_view host, const asio::ip::address& bound);
// Whether an Origin header value ("scheme://host[:port]") names such a host.
bool is_local_origin(std::string_view origin, const asio::ip::address& bound);

// Percent-decodes `text`; with `plus_as_space` a '+' becomes a space (query strings). A '%'
// not followed by two hexadecimal digits stays as it is. Fails when the result is not UTF-8.
Result<std::string, Error> percent_decode(std::string_view text, bool plus_as_space);
// Splits a query string ("a=1&b=x%20y") into decoded pairs; bytes that do not decode to UTF-8
// become U+FFFD, so this never fails.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace ravelnet::api
