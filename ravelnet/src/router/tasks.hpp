#pragma once
// The router's long-running tasks; started once by Router::create.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <span>
#include <vector>

#include "ravelnet/router/router.hpp"

namespace ravelnet::detail {

boost::asio::awaitable<void> sleep_for(const TimeSource& clock, Duration d);

// The data-packet task's name, also used for packets routed on a link's thread.
inline constexpr const char* kDataTask = "router.data_packets";

boost::asio::awaitable<void> periodic_hello_sender(Router router);
boost::asio::awaitable<void> handle_incoming_control_packets(Router router,
                                                             Receiver<std::pair<Tlv, Peer>> rx);
boost::asio::awaitable<void> data_packet_task(std::weak_ptr<RouterState> router,
                                              Receiver<DataPacket> rx);
boost::asio::awaitable<void> static_route_task(Router router);
boost::asio::awaitable<void> check_for_dead_peers(Router router);
boost::asio::awaitable<void> process_expired_source_keys(Router router, Receiver<SourceKey> rx);
boost::asio::awaitable<void> process_expired_route_keys(Router router, Receiver<RouteKey> rx);
boost::asio::awaitable<void> process_dead_peers(Router router, Receiver<Peer> rx);

// Refuses, as a filter does, an update no node can have sent: one whose prefix is not IPv6, or
// whose router id holds a key of low order. True when it was refused.
struct RouterState;
bool refuse_unroutable_update(RouterState& s, const Update& update);

// The clean-up after dead peers: the subnets with a route through them are retracted,
// reselected and announced in chunks of this many, with a turn for the loop in between.
inline constexpr std::size_t kCleanupChunk = 256;
// What one clean-up may ask of the other neighbours.
struct CleanupBudget {
    std::size_t seqno_requests = 256;
};
void reselect_after_dead_peer(Router& router, const Subnet& subnet, CleanupBudget& budget);
std::vector<Subnet> retract_routes_via(Router& router, const std::vector<Peer>& dead,
                                       std::span<const Subnet> subnets);
void clean_up_chunk(Router& router, const std::vector<Peer>& dead, std::span<const Subnet> subnets,
                    CleanupBudget& budget);
boost::asio::awaitable<void> clean_up_in_chunks(Router router, std::vector<Peer> dead,
                                                std::vector<Subnet> subnets);

// Counts routes or source entries freed. Past kTrimAfter the allocator is asked, a second
// later (so that one burst of expiries asks once), to give free memory back: a flood's routes
// go in many small pieces that it would otherwise keep.
inline constexpr std::size_t kTrimAfter = 4096;
void note_released(Router& router, std::size_t count);

// The worker index of an update: every update of one network goes to one worker.
std::size_t update_worker_index(const Subnet& subnet, std::size_t workers);

}  // namespace ravelnet::detail
