#pragma once
// The peer manager: the table of known peers (static, inbound, discovered on the local link),
// the tasks that keep their links up (connect loop, TCP listener, discovery, and the QUIC
// listener when a QUIC transport is plugged in), and the per-peer statistics.
//
//   auto pm = PeerManager::create(executor, router, config, metrics);
//   pm->add_peer(endpoint);          // a static peer, dialled at the next tick
//   pm->peers();                     // statistics of every entry
//
// Every link, outbound or inbound, becomes a Peer that is registered with the router; the
// table keeps only weak references to live peers. Lock order: the table lock, then whatever
// the router takes inside; no lock is held across a suspension point.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ravelnet/channel.hpp"
#include "ravelnet/clock.hpp"
#include "ravelnet/connection/quic.hpp"
#include "ravelnet/connection/tls.hpp"
#include "ravelnet/connection/tracked.hpp"
#include "ravelnet/endpoint.hpp"
#include "ravelnet/metrics.hpp"
#include "ravelnet/packet/packet.hpp"
#include "ravelnet/peer.hpp"
#include "ravelnet/peer_manager/transport.hpp"
#include "ravelnet/result.hpp"
#include "ravelnet/router_id.hpp"
#include "ravelnet/timings.hpp"

namespace ravelnet {

// How an entry became known; the numeric value is the declaration order.
enum class PeerType : std::uint8_t { Static = 0, LinkLocalDiscovery = 1, Inbound = 2 };
// "Static", "LinkLocalDiscovery", "Inbound".
std::string_view to_string(PeerType type) noexcept;
// "static", "linkLocalDiscovery", "inbound".
std::string_view json_name(PeerType type) noexcept;

enum class ConnectionState : std::uint8_t { Alive = 0, Connecting = 1, Dead = 2 };
// "Alive", "Connecting", "Dead".
std::string_view to_string(ConnectionState state) noexcept;
// "alive", "connecting", "dead".
std::string_view json_name(ConnectionState state) noexcept;

// One table entry as the management interfaces see it.
struct PeerStats {
    Endpoint endpoint;
    PeerType pt;
    ConnectionState connection_state;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    // Whole seconds since the entry was created.
    std::uint64_t discovered = 0;
    // Whole seconds since the last link was established; none when there never was one.
    std::optional<std::uint64_t> last_connected;
};

enum class PeerManagerError {
    // add_peer: the table already holds this exact endpoint (of any type).
    already_exists,
    // delete_peer: no entry for the endpoint.
    not_found,
};

// What the peer manager needs of the router: the three channels every link reports into,
// registration of new links, dead-peer handling, and the router id for the beacon.
class PeerRouter {
  public:
    virtual ~PeerRouter() = default;
    virtual Sender<DataPacket> data_sink() const = 0;
    virtual Sender<PeerControlMessage> control_sink() const = 0;
    virtual Sender<Peer> dead_peer_sink() const = 0;
    virtual RouterId router_id() const = 0;
    virtual void add_peer_interface(Peer peer) = 0;
    virtual void handle_dead_peer(std::vector<Peer> dead) = 0;
};

// QUIC links join through this seam; the transport itself is built apart. The peer manager
// uses it only when no private network is configured.
class QuicTransport {
  public:
    virtual ~QuicTransport() = default;
    // One outbound link to `remote` from the node's QUIC endpoint, bounded by the transport's
    // own time-outs; null on failure (logged by the transport).
    virtual boost::asio::awaitable<LinkStream> dial(SocketAddr remote) = 0;
    // Starts the QUIC listener; every inbound link goes to `on_link` with its remote address.
    virtual void start_listener(std::function<void(LinkStream, SocketAddr)> on_link) = 0;
    // The bound UDP port (the one chosen when port 0 was asked for); 0 when not known.
    virtual std::uint16_t local_port() const { return 0; }
};

// Makes the node's QUIC transport on the QUIC listen port; its error ends start-up.
using QuicFactory = std::function<Result<std::shared_ptr<QuicTransport>, Error>(
    std::uint16_t port, const RouterId& router_id, std::optional<std::uint32_t> fw_mark)>;

// The node's QUIC transport: one QUIC endpoint on "::" and the port, serving the listener and
// every outbound dial. PeerManager::create uses it when the configuration names no factory.
QuicFactory endpoint_quic_factory(boost::asio::any_io_executor executor,
                                  QuicSettings settings = {});

struct PeerManagerConfig {
    std::vector<Endpoint> static_peers;
    std::uint16_t tcp_listen_port = 9651;
    // None disables QUIC.
    std::optional<std::uint16_t> quic_listen_port;
    // Empty: endpoint_quic_factory.
    QuicFactory quic_factory;
    std::uint16_t peer_discovery_port = 9650;
    bool disable_peer_discovery = false;
    // A private network: every link is TLS with its pre-shared key, QUIC is off.
    std::optional<PrivateNetworkConfig> private_network;
    // Applied to every socket the peer manager opens.
    std::optional<std::uint32_t> firewall_mark;

    // Periods and bounds (tests scale them).
    Duration connect_interval = default_timings().connect_interval;
    Duration discovery_beacon_interval = default_timings().discovery_beacon_interval;
    // The clock of the connect and beacon ticks and of the table's times (tests pass a
    // manual one). Connect and handshake time-outs run on the steady clock.
    TimeSource clock;
    // An outbound TCP connect with its TLS handshake.
    Duration connect_timeout = std::chrono::seconds(10);
    // An inbound TLS handshake.
    Duration handshake_timeout = std::chrono::seconds(10);
    // A link (either way) that has carried no valid frame this long after it was made is
    // closed. A node sends its first hello as soon as it has the link.
    Duration first_frame_timeout = std::chrono::seconds(10);
    // Inbound connections (TCP or QUIC) that have not sent a valid frame yet, at most; past it
    // new ones are refused.
    std::size_t max_unproven_inbound = 256;
    // An endpoint that keeps failing is logged at its first failure, then at most once per
    // this period with the count of attempts (on `clock`): a long list of unreachable peers
    // must not flood the log.
    Duration failure_log_interval = std::chrono::minutes(1);
};

namespace detail {

struct PeerInfo {
    using Clock = std::chrono::steady_clock;
    PeerType pt;
    bool connecting = false;
    Clock::time_point discovered;
    std::optional<Clock::time_point> connected;
    PeerRef connection;
    ByteCounter tx_bytes;
    ByteCounter rx_bytes;
    std::uint64_t failed_attempts = 0;
    // The link of the last attempt has not carried a valid frame yet: only then does the
    // attempt count as a success. Should it die first, it counts as a failure.
    bool awaiting_frame = false;
    // Whether the endpoint was found to be this node's own listener (then it is never dialled:
    // the link would only carry the node's own packets back to it), once looked at.
    bool self_checked = false;
    bool own_listener = false;
    // The repeated failures of an endpoint are said once a minute at most: the last time, and
    // the failed attempts since.
    Clock::time_point failure_logged{};
    std::uint64_t failures_unlogged = 0;
    // Times a link of this entry was closed for passing its route limit, and when it may be
    // dialled again.
    std::uint32_t route_limit_strikes = 0;
    std::optional<Clock::time_point> redial_after;
};

// The first wait before a static peer cut off for its routes is dialled again (doubled with
// every further cut), and the longest.
inline constexpr Duration kRouteLimitBackoff = std::chrono::seconds(30);
inline constexpr Duration kMaxRouteLimitBackoff = std::chrono::hours(1);

// Shared by the PeerManager and every task it starts.
class PeerManagerInner : public std::enable_shared_from_this<PeerManagerInner> {
  public:
    PeerManagerInner(std::shared_ptr<PeerRouter> router, PeerManagerConfig config,
                     std::shared_ptr<Metrics> metrics);

    // Inserts or replaces an entry: called by the listeners (Inbound, with the new peer) and
    // by discovery (LinkLocalDiscovery, without one).
    void add_peer(const Endpoint& endpoint, PeerType type, ByteCounter tx, ByteCounter rx,
                  std::optional<Peer> peer);

    // The connect loop's tick: forgets dead inbound entries and dials every dead entry that
    // is not inbound, has no attempt running and is not this node's own listener (a local
    // address and the node's listening port: one info line, and never a dial). Attempts run
    // on `executor`.
    void connect_tick(const boost::asio::any_io_executor& executor);
    // One outbound attempt (the link is not registered here).
    boost::asio::awaitable<std::optional<Peer>> connect_peer(Endpoint endpoint, ByteCounter tx,
                                                             ByteCounter rx);
    // The bookkeeping of a finished attempt. A link counts as a success once it carried a
    // valid frame (link_proven).
    void finish_attempt(const Endpoint& endpoint, std::optional<Peer> peer);
    // The first valid frame came over the link of an outbound attempt: the attempt succeeded.
    void link_proven(const Endpoint& endpoint, const Peer& peer);

    // The router closed `peer` for passing its route limit: its static entry waits a back-off
    // that grows with each cut before it is dialled again; an inbound or discovered entry is
    // forgotten.
    void route_limit_passed(const Peer& peer);

    // Wraps a finished byte stream into a Peer reporting into the router.
    IoResult<Peer> make_peer(LinkStream stream, ByteCounter tx, ByteCounter rx,
                             LinkWatch watch = {});
    // A link a listener accepted: a Peer, then an Inbound entry. The ticket (its place among
    // the unproven connections) is given back with the link's first valid frame or its end.
    void accept_link(LinkStream stream, SocketAddr remote, Protocol proto,
                     std::shared_ptr<UnprovenGate::Ticket> ticket = nullptr);

    std::mutex table_mutex;
    std::unordered_map<Endpoint, PeerInfo> table;
    std::shared_ptr<PeerRouter> router;
    const PeerManagerConfig config;
    std::shared_ptr<Metrics> metrics;
    std::shared_ptr<QuicTransport> quic;
    // The port the TCP (TLS) listener bound.
    std::uint16_t tcp_listen_port = 0;
    // Inbound TCP and QUIC connections not yet proved.
    std::shared_ptr<UnprovenGate> unproven = UnprovenGate::create(config.max_unproven_inbound);

  private:
    // The endpoint reaches this node's own listener: one of `local` (or loopback) and the
    // port of the listener of its protocol.
    bool is_own_listener(const Endpoint& endpoint,
                         const std::vector<boost::asio::ip::address>& local) const;
    // A failed attempt (or a link that died before its first frame); true when the entry was
    // forgotten. Table lock held.
    bool count_failure(std::unordered_map<Endpoint, PeerInfo>::iterator it);
};

}  // namespace detail

class PeerManager {
  public:
    // Builds the table from the static peers and starts the tasks on `executor`: the connect
    // loop; the QUIC listener (without a private network, when a QUIC transport exists); the
    // TCP listener; local discovery unless disabled. Fails when the TCP (TLS) listener cannot
    // bind or the QUIC transport cannot be made, naming the listener and its address: a node
    // without its listener would look healthy while no peer can reach it.
    static Result<PeerManager, Error> create(boost::asio::any_io_executor executor,
                                             std::shared_ptr<PeerRouter> router,
                                             PeerManagerConfig config,
                                             std::shared_ptr<Metrics> metrics);

    // A static peer; dialled at the next tick of the connect loop.
    Result<void, PeerManagerError> add_peer(const Endpoint& endpoint);
    // Removes the entry; a live link of it is told to die.
    Result<void, PeerManagerError> delete_peer(const Endpoint& endpoint);
    // One record per entry.
    std::vector<PeerStats> peers() const;
    // The bound TCP (TLS) listener port, and the QUIC one when QUIC is on: the real ports
    // when port 0 was asked for.
    std::uint16_t tcp_listen_port() const noexcept { return inner_->tcp_listen_port; }
    std::optional<std::uint16_t> quic_listen_port() const;

    const std::shared_ptr<detail::PeerManagerInner>& inner() const noexcept { return inner_; }

  private:
    explicit PeerManager(std::shared_ptr<detail::PeerManagerInner> inner)
        : inner_(std::move(inner)) {}
    std::shared_ptr<detail::PeerManagerInner> inner_;
};

}  // namespace ravelnet
