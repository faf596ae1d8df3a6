#pragma once
// The REST management server under "/api/v1": node information, peers, routes, public-key
// lookup, messages and topics.
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ravelnet/api/http_server.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet {
class Node;
}  // namespace ravelnet

namespace ravelnet::api {

// What every handler gets. The node's operations are thread-safe and short, so handlers call
// them directly; nothing is locked across a wait (a receive waiting for its time-out must not
// hold up the other requests).
struct ServerState {
    std::shared_ptr<Node> node;
};

// The admin routes: /admin, /admin/peers, /admin/peers/{endpoint}, /admin/routes/* and
// /pubkey/{ip}.
HttpRouter admin_router(ServerState state);
// The message routes (/messages, /messages/status/{id}, /messages/reply/{id}) and the topic
// routes under /messages/topics.
HttpRouter message_router_v1(ServerState state);
// Both, nested under "/api/v1".
HttpRouter rest_router(ServerState state);

// The running REST server; dropping it stops the server (requests in flight finish).
class Http {
  public:
    // Binds `listen_addr` and serves on `executor`. A bind failure is logged ("Failed to bind
    // listener for Http Api server") and returned: the daemon then ends its start-up, since
    // another process would be answering on its address.
    static Result<Http, Error> spawn(boost::asio::any_io_executor executor,
                                     std::shared_ptr<Node> node,
                                     const boost::asio::ip::tcp::endpoint& listen_addr);

    // The bound address (the port chosen when port 0 was asked for).
    boost::asio::ip::tcp::endpoint local_endpoint() const { return server_.local_endpoint(); }

  private:
    explicit Http(HttpServer server) : server_(std::move(server)) {}
    HttpServer server_;
};

}  // namespace ravelnet::api
