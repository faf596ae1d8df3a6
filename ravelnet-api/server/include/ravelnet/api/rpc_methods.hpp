#pragma once
// The JSON-RPC management API of a node: its 25 methods and the server that offers them over
// HTTP POST and WebSocket on one address (default 127.0.0.1:8990).
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ravelnet/api/json_rpc.hpp"
#include "ravelnet/node.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet::api {

// The admin set: getInfo, getPublicKeyFromIp, getPeers, addPeer, deletePeer,
// getSelectedRoutes, getFallbackRoutes, getQueriedSubnets, getNoRouteEntries, rpc.discover.
RpcModule admin_rpc_methods(std::shared_ptr<Node> node);
// The message set: popMessage, pushMessage, pushMessageReply, getMessageInfo and the eleven
// topic methods.
RpcModule message_rpc_methods(std::shared_ptr<Node> node);
// Both sets, admin first. Fails with "Can merge message API into base API" on a name in both.
Result<RpcModule, Error> jsonrpc_methods(std::shared_ptr<Node> node);

// The running JSON-RPC server. Dropping it stops the server.
class JsonRpc {
  public:
    // Binds `listen_addr` and serves every method over `node`. Fails with "Failed to build
    // JSON-RPC server: " and the cause when the address cannot be bound; the daemon then stops.
    static Result<JsonRpc, Error> spawn(boost::asio::any_io_executor executor,
                                        const boost::asio::ip::tcp::endpoint& listen_addr,
                                        std::shared_ptr<Node> node);

    boost::asio::ip::tcp::endpoint local_endpoint() const { return server_.local_endpoint(); }

  private:
    explicit JsonRpc(RpcServer server) : server_(std::move(server)) {}
    RpcServer server_;
};

// JsonRpc::spawn, for the daemon's start-up.
inline Result<JsonRpc, Error> start_jsonrpc_api(boost::asio::any_io_executor executor,
                                                const boost::asio::ip::tcp::endpoint& listen_addr,
                                                std::shared_ptr<Node> node) {
    return JsonRpc::spawn(std::move(executor), listen_addr, std::move(node));
}

}  // namespace ravelnet::api
