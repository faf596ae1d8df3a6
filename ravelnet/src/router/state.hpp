#pragma once
// Shared state behind every Router clone.
#include <atomic>
#include <functional>
#include <limits>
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
    // Where link liveness runs: the sorting of control TLVs, hellos, IHUs and the dead-peer
    // check. Apart from the loop that processes updates and cleans up after dead peers, so
    // that no backlog of routes ever delays an IHU.
    boost::asio::any_io_executor liveness_executor;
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
    std::size_t max_routes_per_peer = kDefaultMaxRoutesPerPeer;
    std::size_t max_routes = kDefaultMaxRoutes;
    // Entries of the source table past which new sources are refused like new subnets: every
    // subnet holds about two (its source, and our own retraction of it once lost), and each
    // lives on for a while after the subnet went.
    std::size_t max_sources() const { return 2 * max_routes; }
    // When a refused subnet was last logged (steady-clock ticks): at most once a minute.
    std::atomic<std::int64_t> table_full_logged{std::numeric_limits<std::int64_t>::min()};

    // Routes and source entries freed since the allocator was last asked to give memory back,
    // and whether that is scheduled (see note_released).
    std::atomic<std::size_t> released_since_trim{0};
    std::atomic<bool> trim_pending{false};

    std::mutex route_limit_mutex;
    std::function<void(const Peer&)> route_limit_handler;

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
