#pragma once
// The router's long-running tasks; started once by Router::create.
#include <boost/asio/awaitable.hpp>

#include "ravelnet/router/router.hpp"

namespace ravelnet::detail {

boost::asio::awaitable<void> sleep_for(Duration d);

boost::asio::awaitable<void> periodic_hello_sender(Router router);
boost::asio::awaitable<void> handle_incoming_control_packets(Router router,
                                                             Receiver<std::pair<Tlv, Peer>> rx);
boost::asio::awaitable<void> data_packet_task(Router router, Receiver<DataPacket> rx);
boost::asio::awaitable<void> static_route_task(Router router);
boost::asio::awaitable<void> check_for_dead_peers(Router router);
boost::asio::awaitable<void> process_expired_source_keys(Router router, Receiver<SourceKey> rx);
boost::asio::awaitable<void> process_expired_route_keys(Router router, Receiver<RouteKey> rx);
boost::asio::awaitable<void> process_dead_peers(Router router, Receiver<Peer> rx);

// The worker index of an update: every update of one network goes to one worker.
std::size_t update_worker_index(const Subnet& subnet, std::size_t workers);

}  // namespace ravelnet::detail
