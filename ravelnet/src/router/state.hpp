#pragma once
// Shared state behind every Router clone.
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "ravelnet/router/router.hpp"
#include "ravelnet/rr_cache.hpp"
#include "ravelnet/seqno_cache.hpp"
#include "ravelnet/source_table.hpp"
#include "request_limit.hpp"

namespace ravelnet::detail {

struct RouterState {
    explicit RouterState(Subnet subnet) : node_subnet(std::move(subnet)) {}

    boost::asio::any_io_executor executor;
    boost::asio::any_io_executor data_executor;
    Timings timings;
    TimeSource clock;
    std::vector<Subnet> static_routes;
    Subnet node_subnet;
    boost::asio::ip::address_v6 node_address;
    SecretKey secret_key;
    // The same, for the secrets of learned subnets (agreed when first needed).
    std::shared_ptr<const SecretKey> shared_key;
    PublicKey public_key;
    RouterId router_id;
    // The agreement of the node's key with itself, for packets from and to its own subnet.
    std::optional<SharedSecret> self_secret;
    RouteUpdateFilters filters;
    std::shared_ptr<Metrics> metrics;
    std::uint8_t update_workers = 1;

    Sender<DataPacket> data_tx;
    Sender<std::pair<Tlv, Peer>> control_tx;
    Sender<DataPacket> local_delivery_tx;
    Sender<Peer> dead_peer_tx;
    Sender<SourceKey> expired_source_key_tx;

    std::unique_ptr<RoutingTable> routing_table;

    mutable std::shared_mutex peers_mutex;
    std::vector<Peer> peers;

    mutable std::shared_mutex source_mutex;
    std::unique_ptr<SourceTable> source_table;

    mutable std::shared_mutex seqno_mutex;
    SeqNo own_seqno;
    Instant own_seqno_changed;

    std::unique_ptr<SeqnoCache> seqno_cache;
    std::unique_ptr<RouteRequestCache> rr_cache;

    // Route requests on behalf of one neighbour (forwarded, or caused by its data packets):
    // a burst, then a steady rate. A node of a large mesh settling after a partition asks for
    // at most one request per destination it lost; that fits the burst.
    static constexpr double kRequestBurst = 100;
    static constexpr double kRequestsPerSecond = 20;
    static constexpr std::size_t kMaxRequestBuckets = 1024;
    RequestBuckets request_buckets{kRequestsPerSecond, kRequestBurst, kMaxRequestBuckets};
    // Entries of the route request cache (about 150 B each). Neighbours' requests may fill
    // only the first kMaxPeerRequests, the rest is kept for the host's own.
    static constexpr std::size_t kMaxRequests = 16384;
    static constexpr std::size_t kMaxPeerRequests = 12288;

    // Packets parked while their destination's route is looked for; bounded so that a flood
    // towards unknown destinations cannot grow memory without limit.
    std::atomic<std::size_t> parked_packets{0};
    static constexpr std::size_t kMaxParkedPackets = 4096;
    // ICMP errors waiting for their source's secret (each may wait for a route); bounded for
    // the same reason: a peer can send any number of packets that earn one.
    std::atomic<std::size_t> pending_icmp{0};
    static constexpr std::size_t kMaxPendingIcmp = 1024;
};

}  // namespace ravelnet::detail
