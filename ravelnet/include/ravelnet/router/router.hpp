#pragma once
// The routing engine of a node: a cheap, shared handle. Every clone sees the same routing
// table, peer list, source table, caches and channels.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "ravelnet/babel/tlv.hpp"
#include "ravelnet/channel.hpp"
#include "ravelnet/clock.hpp"
#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/filters.hpp"
#include "ravelnet/metrics.hpp"
#include "ravelnet/packet/packet.hpp"
#include "ravelnet/peer.hpp"
#include "ravelnet/router_id.hpp"
#include "ravelnet/routing_table/routing_table.hpp"
#include "ravelnet/sequence_number.hpp"
#include "ravelnet/source_key.hpp"
#include "ravelnet/subnet.hpp"
#include "ravelnet/timings.hpp"

namespace ravelnet {

namespace detail {
struct RouterState;
}

// How many routes the routing table holds through one neighbour, and how many subnets it holds
// in all, by default. A subnet costs some 0.6 KB with its share of the source table, so a full
// table stays near 150 MB. The two are equal: a neighbour relays no more than its own table
// holds, so an honest node relaying a full table is never cut off by a neighbour with the same
// settings (a lower limit per peer would let a flood split the mesh that way). A full table
// still refuses new subnets before it would push out any route it holds.
inline constexpr std::size_t kDefaultMaxRoutes = 250'000;
inline constexpr std::size_t kDefaultMaxRoutesPerPeer = kDefaultMaxRoutes;

struct RouterConfig {
    explicit RouterConfig(Subnet node) : node_subnet(std::move(node)) {}

    std::uint8_t update_workers = 1;
    // A neighbour that announces more routes than this has its link closed (at least 1).
    std::size_t max_routes_per_peer = kDefaultMaxRoutesPerPeer;
    // A table with this many subnets refuses new ones and keeps serving the ones it has (at
    // least 1).
    std::size_t max_routes = kDefaultMaxRoutes;
    // The node's /64; packets for it are delivered locally.
    Subnet node_subnet;
    // Subnets this node announces itself (the node passes its own /64).
    std::vector<Subnet> static_routes;
    SecretKey secret_key;
    RouteUpdateFilters filters;
    std::shared_ptr<Metrics> metrics;
    Timings timings = default_timings();
    // Every instant the router reads and waits for (tests pass a manual clock).
    TimeSource clock;
};

// A route as the management interfaces list it.
struct RouteInfo {
    Subnet subnet;
    std::string next_hop;  // the neighbour's connection identifier
    Metric metric;         // the entry's metric, as its update announced it
    SeqNo seqno;
    RouterId router_id;
    bool selected = false;
};

class Router {
  public:
    // Starts the router's tasks on `executor`. `update_workers` must lie in 1..255; anything
    // else stops the program ("update workers must be at least 1 and at most 255").
    static Router create(boost::asio::any_io_executor executor, RouterConfig config,
                         Sender<DataPacket> local_delivery);

    // -- Links --
    // The channels a peer link reports into.
    const Sender<DataPacket>& data_sink() const;
    const Sender<std::pair<Tlv, Peer>>& control_sink() const;
    const Sender<Peer>& dead_peer_sink() const;
    void add_peer_interface(Peer peer);
    std::vector<Peer> peer_interfaces() const;
    void handle_dead_peer(std::vector<Peer> dead);
    // Called, on a router thread and with no router lock held, for a neighbour that passed its
    // route limit, just before its link is closed (the owner of the links decides whether it
    // is dialled again). Replaces the previous handler.
    void set_route_limit_handler(std::function<void(const Peer&)> handler);

    // -- Data path --
    // Delivers, forwards or answers with an ICMPv6 error. A packet that must wait for a route
    // is parked on the runtime; the caller never waits. With Handoff::direct (a packet that
    // came alone) the next stage, a link or the local delivery, may be done on this thread.
    void route_packet(DataPacket packet, Handoff handoff = Handoff::queue);
    // Which routes may give the secret of the node owning an address: any route to its
    // subnet (the source of a packet that came in), or only a selected one (a destination to
    // send to). Routes that are there but none selected then give none, and a newer seqno or
    // a route is asked for.
    enum class SecretRoute { any, selected };
    // A lookup that never waits: the secret, none, or pending (a route is being looked for;
    // the request has been sent).
    struct SecretLookup {
        enum class Kind { found, none, pending } kind = Kind::none;
        std::optional<SharedSecret> secret;
    };
    // A lookup for a packet that came in on a link names it (`origin`, DataPacket::link):
    // the requests it causes are that neighbour's (see send_route_request), and it is asked
    // too, since the lookup is for the packet's source.
    SecretLookup lookup_shared_secret(const boost::asio::ip::address_v6& address, SecretRoute route,
                                      const void* origin = nullptr);
    // The same lookup, waiting (asynchronously, at most a query time-out) while a route is
    // looked for.
    boost::asio::awaitable<std::optional<SharedSecret>> get_shared_secret(
        boost::asio::ip::address_v6 address, SecretRoute route, const void* origin = nullptr);
    // Never waits, never sends.
    std::optional<PublicKey> get_pubkey(const boost::asio::ip::address& address) const;

    // -- Protocol operations --
    // Whether the neighbour a request is on behalf of is asked as well. A request it forwarded,
    // or one for the destination of its data, is not sent back to it: it has no route either.
    // One for the source of its data is: the path to that source runs through it.
    enum class AskOrigin { no, yes };
    // Asks the peers for a route to the subnet, on behalf of the neighbour whose link is
    // `origin` (Peer::id(); the request draws on its rate limit) or of the host (null). False
    // when the request was refused by that limit.
    bool send_route_request(const Subnet& subnet, const void* origin = nullptr,
                            AskOrigin ask_origin = AskOrigin::no);
    void send_seqno_request(const SourceKey& key, std::optional<Peer> to);
    void trigger_update(const Subnet& subnet, std::optional<std::vector<Peer>> targets);
    void propagate_static_route_to_peer(const Peer& peer);
    void propagate_static_routes_to_peers();

    // -- Views for the management interfaces --
    const RouterId& router_id() const;
    const PublicKey& public_key() const;
    const Subnet& node_subnet() const;
    SeqNo own_seqno() const;
    std::vector<RouteInfo> load_selected_routes() const;
    std::vector<RouteInfo> load_fallback_routes() const;
    std::vector<std::pair<Subnet, Instant>> load_queried_subnets() const;
    std::vector<std::pair<Subnet, Instant>> load_no_route_entries() const;
    const RoutingTable& routing_table() const;
    const boost::asio::any_io_executor& executor() const;
    // Where the data-packet task runs; the packets it delivers locally are best taken on from
    // there.
    const boost::asio::any_io_executor& data_executor() const;

    // Handlers, called by the TLV processors (public for tests).
    void handle_incoming_hello(const Hello& hello, const Peer& peer);
    void handle_incoming_ihu(const Ihu& ihu, const Peer& peer);
    void handle_incoming_update(const Update& update, const Peer& peer);
    void handle_incoming_route_request(const RouteRequest& request, const Peer& peer);
    void handle_incoming_seqno_request(SeqNoRequest request, const Peer& peer);

    explicit Router(std::shared_ptr<detail::RouterState> state) : s_(std::move(state)) {}
    detail::RouterState& state() const { return *s_; }

  private:
    std::shared_ptr<detail::RouterState> s_;
};

}  // namespace ravelnet
