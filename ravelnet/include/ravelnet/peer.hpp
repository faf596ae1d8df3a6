#pragma once
// The shared handle of one live link to a neighbour, and the task that owns the link.
//
// Peer::create starts the link's task on a strand of the connection's executor. The task
// decodes incoming frames into the router's data channel (waiting for room) and control
// channel, and writes what the router queues through send_data_packet/send_control_packet in
// batches of at most 50 packets per write; hellos and IHUs go ahead of the rest, in batches of
// their own, so that a backlog of updates never delays the link's liveness. When the link ends, for
// whatever reason (the remote closed it, a read, decode or write failed, the router's channels are
// gone, or died() was called), the task marks the peer dead and sends it once into the dead-peer
// channel.
//
// A packet that arrived alone (a ping, a keystroke, a request) may be handed on with
// Handoff::direct: over a link that can write at once (Connection::try_write_now, plain TCP)
// whose writer is idle with nothing queued, the calling thread then writes its frame itself,
// instead of waking the link's thread. It keeps the rule of a stage's two doors (hop.hpp)
// without serve_hop's shape: the link's writer serves two queues (data and control) and its
// "item" is the socket, so the door is the writer's idle flag under the link's lock. The part
// of a frame the socket does not take goes back to the writer, ahead of anything queued after
// it (nothing is queued before it, or the door is shut), and shuts the door until written; it
// is one frame, so the data queue's bound holds.
//
// Both queues towards the link are bounded, so a peer that stops reading costs a fixed amount
// of memory: a full data queue drops the packet, as a router drops at a full transmit queue,
// and a full control queue drops the TLV; both are counted. A link whose pending write has not
// completed for `LinkWatch::write_stall_timeout` (the remote takes none of its traffic, control
// traffic included) is closed with a warning that names it.
//
// Two Peer values are the same peer when they share the same inner state; == and std::hash
// go by that identity. The handle is safe to use from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "ravelnet/babel/tlv.hpp"
#include "ravelnet/channel.hpp"
#include "ravelnet/connection/connection.hpp"
#include "ravelnet/connection/tracked.hpp"
#include "ravelnet/metrics.hpp"
#include "ravelnet/neighbour.hpp"
#include "ravelnet/packet/packet.hpp"
#include "ravelnet/sequence_number.hpp"

namespace ravelnet {

class Peer;
class PeerRef;

// A control TLV with the peer it came from, as the router's control channel carries it.
using PeerControlMessage = std::pair<Tlv, Peer>;

// Bounds of the queues towards one link. The data queue is sized like a router's transmit
// queue (a default txqueuelen is 1,000 packets); the byte bound holds it to 8 MiB of payload
// when the packets are large, so a stuck peer costs at most about 8.1 MiB of data.
inline constexpr std::size_t kPeerDataQueuePackets = 1024;
inline constexpr std::size_t kPeerDataQueueBytes = 8 << 20;
// Room for a large table's worth of updates while a healthy link drains them (about 100 B
// each queued, so at most about 6.5 MiB).
inline constexpr std::size_t kPeerControlQueueTlvs = 65536;
// A link is closed when a write to it has waited this long: the remote takes nothing, not even
// the hellos and IHUs that keep the link alive on its side (which declares us dead after 43 s).
inline constexpr std::chrono::seconds kPeerWriteStallTimeout{60};

// What the owner of a link (the peer manager) wants to know of it before it trusts it: a link
// proves itself with its first valid frame.
struct LinkWatch {
    // The link ends when no valid frame came within this long of its start (zero: no limit).
    std::chrono::steady_clock::duration first_frame_timeout{};
    // Called once, on the link's thread, when the first valid frame has been decoded.
    std::function<void(const Peer&)> on_first_frame;
    // The link ends when one write to it has been pending for this long (zero: no limit).
    std::chrono::steady_clock::duration write_stall_timeout = kPeerWriteStallTimeout;
    // Where the link counts what its full queues drop and a close for a stalled write; none
    // counts nothing.
    std::shared_ptr<Metrics> metrics;
};

// Link state the routing protocol keeps per neighbour.
struct PeerState {
    using Clock = std::chrono::steady_clock;

    explicit PeerState(Clock::time_point now = Clock::now())
        : time_last_received_hello(now), time_last_received_ihu(now) {}

    Clock::time_point time_last_received_hello;
    Clock::time_point time_last_received_ihu;
    SeqNo hello_seqno{0};
    std::uint16_t link_cost = 1000;  // smoothed measured cost
};

namespace detail {

// What a thread needs to write a frame to the link itself (see Handoff).
struct DirectWrite {
    std::mutex mutex;
    // The task's connection; null once it declined writing now, or the link is ending.
    Connection* link = nullptr;
    bool writer_idle = false;  // the writer sleeps with both queues empty
    // Bytes of a direct write that the link did not take; the writer sends them first.
    std::vector<std::uint8_t> unsent;
    std::vector<std::uint8_t> frame;
};

// Hellos and IHUs waiting ahead of other traffic at most; past it the link is not reading at
// all, and more wait in line with the other control packets.
inline constexpr std::size_t kPeerLivenessQueue = 64;

// The link's name and liveness sit in the base, which the tables' neighbour handles read.
struct PeerInner : NeighbourLink {
    PeerInner(std::string identifier, std::uint16_t static_link_cost, Sender<DataPacket> data,
              Sender<Tlv> control, Sender<std::monostate> wake_writer, Sender<std::monostate> death,
              std::shared_ptr<Metrics> metrics)
        : NeighbourLink(std::move(identifier)),
          to_peer_data(std::move(data)),
          to_peer_control(std::move(control)),
          wake_writer(std::move(wake_writer)),
          death_notifier(std::move(death)),
          static_link_cost(static_link_cost),
          metrics(std::move(metrics)) {}

    Sender<DataPacket> to_peer_data;
    Sender<Tlv> to_peer_control;
    // Hellos and IHUs, written before anything else: a link's liveness never waits behind a
    // backlog of updates. Bounded (kPeerLivenessQueue); they come a few a minute.
    Sender<Tlv> to_peer_liveness;
    // Rung after every queued packet; the writer sleeps on it when both queues are empty
    // (it cannot wait on two channels at once).
    Sender<std::monostate> wake_writer;
    // One-shot: holds its wake-up until the task takes it.
    Sender<std::monostate> death_notifier;
    mutable std::shared_mutex state_mutex;
    PeerState state;
    const std::uint16_t static_link_cost;
    // Null: drops are not counted.
    const std::shared_ptr<Metrics> metrics;
    // Payload bytes in the data queue: added before a packet is queued, taken off by the
    // writer as it takes the packet.
    std::atomic<std::size_t> queued_data_bytes{0};
    // Set by the link's task when the first valid frame came in.
    std::atomic<bool> proven{false};
    DirectWrite direct;
};

}  // namespace detail

class Peer {
  public:
    using Clock = PeerState::Clock;

    // Reads the connection's identifier, then its static link cost (the first error is
    // returned and nothing is started), and starts the link's task.
    //   router_data_tx:    the router's data channel (bounded 1000);
    //   router_control_tx: the router's control channel (unbounded);
    //   dead_peer_tx:      the router's dead-peer channel (bounded 100).
    static IoResult<Peer> create(Sender<DataPacket> router_data_tx,
                                 Sender<PeerControlMessage> router_control_tx, Tracked connection,
                                 Sender<Peer> dead_peer_tx);
    // The same, with what the link's owner watches for.
    static IoResult<Peer> create(Sender<DataPacket> router_data_tx,
                                 Sender<PeerControlMessage> router_control_tx, Tracked connection,
                                 Sender<Peer> dead_peer_tx, LinkWatch watch);

    // The peer a table's neighbour handle names.
    explicit Peer(const Neighbour& neighbour)
        : inner_(std::static_pointer_cast<detail::PeerInner>(neighbour.link_)) {}
    // The handle the tables keep for this peer.
    operator Neighbour() const { return Neighbour(inner_); }

    // Queue for the link; fail, handing the packet back, with `closed` once the task has
    // ended, or with `full` (the packet is dropped and counted) when the queue is at its bound.
    Result<void, TrySendError<DataPacket>> send_data_packet(DataPacket packet,
                                                            Handoff handoff = Handoff::queue) const;
    Result<void, TrySendError<Tlv>> send_control_packet(Tlv tlv) const;

    SeqNo hello_seqno() const;
    // Adds 1, wrapping from 65535 to 0.
    void increment_hello_seqno() const;

    // The smoothed measured cost plus the static cost of the transport, saturating at 65535.
    std::uint16_t link_cost() const;
    // Smooths a new measurement in: (new + 9 * old) / 10, rounded down.
    void set_link_cost(std::uint16_t new_cost) const;

    Clock::time_point time_last_received_hello() const;
    void set_time_last_received_hello(Clock::time_point at) const;
    Clock::time_point time_last_received_ihu() const;
    void set_time_last_received_ihu(Clock::time_point at) const;

    const std::string& identifier() const noexcept { return inner_->identifier; }
    bool alive() const noexcept { return inner_->alive.load(std::memory_order_acquire); }
    // Whether the link has carried a valid frame from the remote.
    bool proven() const noexcept { return inner_->proven.load(std::memory_order_acquire); }

    // Marks the peer dead for good and makes the task close the connection and end (the task
    // then reports the peer on the dead-peer channel).
    void died() const;

    PeerRef refer() const;

    friend bool operator==(const Peer& a, const Peer& b) noexcept { return a.inner_ == b.inner_; }
    friend bool operator==(const Peer& a, const Neighbour& b) noexcept { return a.id() == b.id(); }

    // Identity of the shared state, for hashing and ordering.
    const void* id() const noexcept {
        return static_cast<const detail::NeighbourLink*>(inner_.get());
    }

  private:
    friend class PeerRef;
    explicit Peer(std::shared_ptr<detail::PeerInner> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<detail::PeerInner> inner_;
};

// A weak reference: it does not keep the link's state alive.
class PeerRef {
  public:
    PeerRef() = default;

    std::optional<Peer> upgrade() const;
    // True only when the peer still exists and is alive.
    bool alive() const;

  private:
    friend class Peer;
    explicit PeerRef(std::weak_ptr<detail::PeerInner> inner) : inner_(std::move(inner)) {}

    std::weak_ptr<detail::PeerInner> inner_;
};

// Hello TLV for `peer` (unicast flag 0x8000, the peer's current hello seqno, the interval in
// centiseconds cut to 16 bits); increments the peer's hello seqno afterwards.
Tlv new_hello(const Peer& peer, std::chrono::nanoseconds interval);

// IHU TLV. An interval whose 16-bit centisecond value is 0 is a fatal error.
Tlv new_ihu(std::uint16_t rx_cost, std::chrono::nanoseconds interval,
            std::optional<boost::asio::ip::address> address);

}  // namespace ravelnet

template <>
struct std::hash<ravelnet::Peer> {
    std::size_t operator()(const ravelnet::Peer& peer) const noexcept {
        return std::hash<const void*>{}(peer.id());
    }
};
