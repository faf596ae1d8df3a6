#include "ravelnet/api/rpc_methods.hpp"

#include <fmt/format.h>

#include "method_set.hpp"

namespace ravelnet::api {

namespace rpc = ::ravelnet::detail::rpc;

RpcModule admin_rpc_methods(std::shared_ptr<Node> node) {
    return rpc::admin_methods<Node>(std::move(node));
}

RpcModule message_rpc_methods(std::shared_ptr<Node> node) {
    return rpc::message_methods<Node>(std::move(node));
}

Result<RpcModule, Error> jsonrpc_methods(std::shared_ptr<Node> node) {
    return rpc::all_methods<Node>(std::move(node));
}

Result<JsonRpc, Error> JsonRpc::spawn(boost::asio::any_io_executor executor,
                                      const boost::asio::ip::tcp::endpoint& listen_addr,
                                      std::shared_ptr<Node> node) {
    const auto addr = SocketAddr::from(listen_addr);
    rpc::kRpcLog.debug({{"listen_addr", addr}}, "Starting JSON-RPC server");
    auto methods = jsonrpc_methods(std::move(node));
    if (!methods) {
        return unexpected<Error>(std::move(methods.error()));
    }
    auto server = RpcServer::start(std::move(executor), listen_addr, std::move(*methods));
    if (!server) {
        return fail(fmt::format("Failed to build JSON-RPC server: {}", server.error().message));
    }
    rpc::kRpcLog.debug({{"listen_addr", addr}}, "JSON-RPC server started successfully");
    return JsonRpc(std::move(*server));
}

}  // namespace ravelnet::api
