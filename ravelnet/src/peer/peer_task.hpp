#pragma once
// The task that owns one peer link.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ravelnet/channel.hpp"
#include "ravelnet/connection/connection.hpp"
#include "ravelnet/peer.hpp"

namespace ravelnet::detail {

struct PeerTaskParts {
    Peer peer;
    std::unique_ptr<Connection> connection;
    Sender<DataPacket> router_data_tx;
    Sender<PeerControlMessage> router_control_tx;
    Sender<Peer> dead_peer_tx;
    Receiver<DataPacket> to_peer_data;
    Receiver<Tlv> to_peer_control;
    Receiver<Tlv> to_peer_liveness;
    Receiver<std::monostate> wake_writer;
    Receiver<std::monostate> death_notifier;
    // Part of the peer's shared state, which `peer` keeps alive.
    DirectWrite* direct;
    // Also part of the shared state.
    std::atomic<bool>* proven;
    // Also part of the shared state: the payload bytes in to_peer_data.
    std::atomic<std::size_t>* queued_data_bytes;
    LinkWatch watch;
};

// Spawns the task on a new strand of the connection's executor.
void start_peer_task(PeerTaskParts parts);

// Read buffer of a link, allocated once; larger than the largest frame (4 + 36 + 65535).
inline constexpr std::size_t kPeerReadBufferSize = 128 * 1024;
// The largest data payload a frame can describe (its length field has 16 bits).
inline constexpr std::size_t kMaxDataPayload = 0xFFFF;
// Packets written per flush at most.
inline constexpr std::size_t kPeerWriteBatch = 50;

// Appends one packet's frame to a pending write, whoever writes it (the link's writer, or a
// thread writing a lone packet itself); the only failure is a data payload that the frame
// cannot describe.
Result<void, std::string> feed_frame(const DataPacket& packet, std::vector<std::uint8_t>& out);
Result<void, std::string> feed_frame(const Tlv& tlv, std::vector<std::uint8_t>& out);

}  // namespace ravelnet::detail
