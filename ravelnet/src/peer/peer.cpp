// The Peer handle: link state under a read-write lock, the queues towards the link's task.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "peer/peer_task.hpp"
#include "ravelnet/peer.hpp"

namespace ravelnet {

IoResult<Peer> Peer::create(Sender<DataPacket> router_data_tx,
                            Sender<PeerControlMessage> router_control_tx, Tracked connection,
                            Sender<Peer> dead_peer_tx) {
    return create(std::move(router_data_tx), std::move(router_control_tx), std::move(connection),
                  std::move(dead_peer_tx), LinkWatch{});
}

IoResult<Peer> Peer::create(Sender<DataPacket> router_data_tx,
                            Sender<PeerControlMessage> router_control_tx, Tracked connection,
                            Sender<Peer> dead_peer_tx, LinkWatch watch) {
    auto [data_tx, data_rx] = Channel<DataPacket>::bounded(kPeerDataQueuePackets);
    auto [control_tx, control_rx] = Channel<Tlv>::bounded(kPeerControlQueueTlvs);
    auto [liveness_tx, liveness_rx] = Channel<Tlv>::bounded(detail::kPeerLivenessQueue);
    // One pending ring is enough: the writer drains both queues each time it wakes.
    auto [wake_tx, wake_rx] = Channel<std::monostate>::bounded(1);
    auto [death_tx, death_rx] = Channel<std::monostate>::bounded(1);

    auto identifier = connection.identifier();
    if (!identifier) {
        return unexpected(identifier.error());
    }
    auto static_cost = connection.static_link_cost();
    if (!static_cost) {
        return unexpected(static_cost.error());
    }

    Peer peer(std::make_shared<detail::PeerInner>(
        std::move(*identifier), *static_cost, std::move(data_tx), std::move(control_tx),
        std::move(wake_tx), std::move(death_tx), watch.metrics));
    peer.inner_->to_peer_liveness = std::move(liveness_tx);
    auto link = std::make_unique<Tracked>(std::move(connection));
    // Cleared by the task before the connection goes (no other thread holds the peer yet).
    peer.inner_->direct.link = link.get();
    detail::start_peer_task(detail::PeerTaskParts{
        peer,
        std::move(link),
        std::move(router_data_tx),
        std::move(router_control_tx),
        std::move(dead_peer_tx),
        std::move(data_rx),
        std::move(control_rx),
        std::move(liveness_rx),
        std::move(wake_rx),
        std::move(death_rx),
        &peer.inner_->direct,
        &peer.inner_->proven,
        &peer.inner_->queued_data_bytes,
        std::move(watch),
    });
    return peer;
}

namespace {

// Writes the packet's frame to the link on this thread when the link's writer is idle with
// nothing queued or left over; what the link does not take is left to the writer, which also
// meets any error. False when the packet has to be queued instead.
bool write_directly(detail::PeerInner& inner, const DataPacket& packet) {
    auto& d = inner.direct;
    std::unique_lock lock(d.mutex, std::try_to_lock);
    if (!lock || d.link == nullptr || !d.writer_idle || !d.unsent.empty() ||
        inner.to_peer_data.buffered() != 0 || inner.to_peer_control.buffered() != 0 ||
        inner.to_peer_liveness.buffered() != 0) {
        return false;
    }
    d.frame.clear();
    // A packet that has no frame goes to the writer, which reports it.
    if (!detail::feed_frame(packet, d.frame)) {
        return false;
    }
    auto written = d.link->try_write_now(d.frame);
    if (!written) {
        // The transport cannot write beside its own operations: queue from now on.
        d.link = nullptr;
        return false;
    }
    const std::size_t taken = *written;
    if (taken == d.frame.size()) {
        return true;
    }
    d.unsent.assign(d.frame.begin() + static_cast<std::ptrdiff_t>(taken), d.frame.end());
    d.writer_idle = false;
    lock.unlock();
    (void)inner.wake_writer.try_send(std::monostate{});
    return true;
}

void count_full(const detail::PeerInner& inner, Metrics::PeerQueue queue) {
    if (inner.metrics) {
        inner.metrics->peer_manager_peer_queue_full(queue);
    }
}

}  // namespace

Result<void, TrySendError<DataPacket>> Peer::send_data_packet(DataPacket packet,
                                                              Handoff handoff) const {
    if (handoff == Handoff::direct && alive() && write_directly(*inner_, packet)) {
        return {};
    }
    // The bytes are reserved before the packet is queued, so concurrent senders cannot pass
    // the bound together; the writer gives them back as it takes the packet.
    const std::size_t size = packet.raw_data.size();
    auto& queued = inner_->queued_data_bytes;
    if (queued.fetch_add(size, std::memory_order_relaxed) + size > kPeerDataQueueBytes) {
        queued.fetch_sub(size, std::memory_order_relaxed);
        if (!inner_->to_peer_data.is_closed()) {
            count_full(*inner_, Metrics::PeerQueue::Data);
            return unexpected(TrySendError<DataPacket>{TrySendFailure::full, std::move(packet)});
        }
        return unexpected(TrySendError<DataPacket>{TrySendFailure::closed, std::move(packet)});
    }
    auto sent = inner_->to_peer_data.try_send(std::move(packet));
    if (!sent) {
        queued.fetch_sub(size, std::memory_order_relaxed);
        if (sent.error().reason == TrySendFailure::full) {
            count_full(*inner_, Metrics::PeerQueue::Data);
        }
        return unexpected(std::move(sent.error()));
    }
    (void)inner_->wake_writer.try_send(std::monostate{});
    return {};
}

Result<void, TrySendError<Tlv>> Peer::send_control_packet(Tlv tlv) const {
    if (std::holds_alternative<Hello>(tlv) || std::holds_alternative<Ihu>(tlv)) {
        // Ahead of everything else while its own queue has room; past that the link is not
        // reading, and the rest wait in line with the other control packets.
        auto live = inner_->to_peer_liveness.try_send(std::move(tlv));
        if (live) {
            (void)inner_->wake_writer.try_send(std::monostate{});
            return {};
        }
        tlv = std::move(live.error().item);
    }
    auto sent = inner_->to_peer_control.try_send(std::move(tlv));
    if (!sent) {
        if (sent.error().reason == TrySendFailure::full) {
            count_full(*inner_, Metrics::PeerQueue::Control);
        }
        return unexpected(std::move(sent.error()));
    }
    (void)inner_->wake_writer.try_send(std::monostate{});
    return {};
}

SeqNo Peer::hello_seqno() const {
    std::shared_lock lock(inner_->state_mutex);
    return inner_->state.hello_seqno;
}

void Peer::increment_hello_seqno() const {
    std::unique_lock lock(inner_->state_mutex);
    inner_->state.hello_seqno += 1;
}

std::uint16_t Peer::link_cost() const {
    std::uint32_t smoothed;
    {
        std::shared_lock lock(inner_->state_mutex);
        smoothed = inner_->state.link_cost;
    }
    // Saturate rather than wrap: a wrapped sum would turn an unusable link into a cheap one.
    return static_cast<std::uint16_t>(
        std::min<std::uint32_t>(smoothed + inner_->static_link_cost, 0xFFFF));
}

void Peer::set_link_cost(std::uint16_t new_cost) const {
    std::unique_lock lock(inner_->state_mutex);
    const std::uint32_t old = inner_->state.link_cost;
    inner_->state.link_cost = static_cast<std::uint16_t>((new_cost + 9 * old) / 10);
}

Peer::Clock::time_point Peer::time_last_received_hello() const {
    std::shared_lock lock(inner_->state_mutex);
    return inner_->state.time_last_received_hello;
}

void Peer::set_time_last_received_hello(Clock::time_point at) const {
    std::unique_lock lock(inner_->state_mutex);
    inner_->state.time_last_received_hello = at;
}

Peer::Clock::time_point Peer::time_last_received_ihu() const {
    std::shared_lock lock(inner_->state_mutex);
    return inner_->state.time_last_received_ihu;
}

void Peer::set_time_last_received_ihu(Clock::time_point at) const {
    std::unique_lock lock(inner_->state_mutex);
    inner_->state.time_last_received_ihu = at;
}

void Peer::died() const {
    inner_->alive.store(false, std::memory_order_release);
    // Full means the wake-up is already pending.
    (void)inner_->death_notifier.try_send(std::monostate{});
}

PeerRef Peer::refer() const {
    return PeerRef(inner_);
}

std::optional<Peer> PeerRef::upgrade() const {
    if (auto inner = inner_.lock()) {
        return Peer(std::move(inner));
    }
    return std::nullopt;
}

bool PeerRef::alive() const {
    auto inner = inner_.lock();
    return inner && inner->alive.load(std::memory_order_acquire);
}

namespace {
std::uint16_t centiseconds(std::chrono::nanoseconds interval) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
    return static_cast<std::uint16_t>(std::max<std::int64_t>(ms, 0) / 10);
}
}  // namespace

Tlv new_hello(const Peer& peer, std::chrono::nanoseconds interval) {
    Hello hello;
    hello.flags = Hello::kUnicastFlag;
    hello.seqno = peer.hello_seqno();
    hello.interval = centiseconds(interval);
    peer.increment_hello_seqno();
    return hello;
}

Tlv new_ihu(std::uint16_t rx_cost, std::chrono::nanoseconds interval,
            std::optional<boost::asio::ip::address> address) {
    Ihu ihu;
    ihu.rx_cost = rx_cost;
    ihu.interval = centiseconds(interval);
    RAVELNET_EXPECT(ihu.interval != 0, "Ihu interval MUST NOT be 0");
    ihu.address = std::move(address);
    return ihu;
}

}  // namespace ravelnet
