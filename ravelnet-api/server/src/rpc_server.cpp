// The JSON-RPC server: the HTTP server with one catch-all POST handler and a WebSocket
// handler, both feeding the same dispatcher.
#include "ravelnet/api/json_rpc.hpp"

namespace ravelnet::api {
namespace {

// The server's hook for a response's delivery hooks (none when there are none).
std::function<void()> delivered_hook(RpcDelivery delivery) {
    if (delivery.empty()) {
        return {};
    }
    auto shared = std::make_shared<RpcDelivery>(std::move(delivery));
    return [shared] { shared->delivered(); };
}

// Coroutines take their state as parameters (not as lambda captures) so that it lives in the
// coroutine frame.
asio::awaitable<HttpResponse> serve_post(std::shared_ptr<const RpcModule> module, RpcLimits limits,
                                         HttpRequest request) {
    if (request.method != "POST") {
        co_return HttpResponse::empty(405);
    }
    if (!request.has_json_content_type()) {
        co_return HttpResponse::text(415, "Supported content types: application/json");
    }
    auto answer = co_await handle_rpc_answer(*module, std::move(request.body), limits,
                                             std::move(request.may_take));
    if (!answer) {
        co_return HttpResponse::empty(204);
    }
    auto response = HttpResponse::json(std::move(answer->text));
    response.on_delivered = delivered_hook(std::move(answer->delivery));
    co_return response;
}

asio::awaitable<std::optional<WebSocketReply>> serve_message(
    std::shared_ptr<const RpcModule> module, RpcLimits limits, std::string message,
    TakeGate may_take) {
    auto answer =
        co_await handle_rpc_answer(*module, std::move(message), limits, std::move(may_take));
    if (!answer) {
        co_return std::nullopt;
    }
    co_return WebSocketReply{std::move(answer->text), delivered_hook(std::move(answer->delivery))};
}

}  // namespace

Result<RpcServer, Error> RpcServer::start(asio::any_io_executor executor,
                                          const asio::ip::tcp::endpoint& listen_addr,
                                          RpcModule module, RpcServerOptions options) {
    auto shared = std::make_shared<const RpcModule>(std::move(module));
    const auto limits = options.limits;
    HttpRouter router;
    router.fallback([shared, limits](HttpRequest request) {
        return serve_post(shared, limits, std::move(request));
    });

    HttpServerOptions http;
    http.body_limit = limits.max_request_bytes;
    const std::string too_big = R"({"jsonrpc":"2.0","error":)" +
                                RpcError::request_too_big().to_json().dump() + R"(,"id":null})";
    http.too_large = HttpResponse::json(too_big, 413);
    http.max_connections = options.max_connections;
    http.local_host_and_origin_only = options.local_host_and_origin_only;
    http.tcp_no_delay = options.tcp_no_delay;
    http.stop_grace = options.stop_grace;
    http.websocket = [shared, limits](std::string message, TakeGate may_take) {
        return serve_message(shared, limits, std::move(message), std::move(may_take));
    };
    http.websocket_message_limit = limits.max_request_bytes;
    http.websocket_too_large = too_big;
    auto server = HttpServer::start(executor, listen_addr, std::move(router), std::move(http));
    if (!server) {
        return unexpected(server.error());
    }
    return RpcServer(std::move(*server));
}

}  // namespace ravelnet::api
