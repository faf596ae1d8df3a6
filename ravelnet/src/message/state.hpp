#pragma once
// The state shared by every MessageStack handle, and the records it keeps. The sending side
// (outbox, sender tasks, acknowledgements) is in message_send.cpp, the receiving side
// (reassembly, topic checks, hand-over to forward sockets) in message_receive.cpp, and the inbox
// with its bounds and holds in message_store.cpp.
#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ravelnet/log.hpp"
#include "ravelnet/message/message_stack.hpp"

namespace ravelnet {

namespace asio = boost::asio;
using Address = asio::ip::address;
using AddressV6 = asio::ip::address_v6;
using Instant = MessageClock::time_point;

namespace detail {

// The records are used by the message files only; the inline namespace keeps their linkage
// names apart from the detail types of other rooms.
inline namespace message_records {

enum class OutboundState { Pending, Sending, Received, Read, Aborted };

struct Chunk {
    enum class Status { Unsent, Sent, Acked };
    std::uint64_t index = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    Status status = Status::Unsent;
    Instant sent_at{};
};

struct OutboundMessage {
    MessageId id;
    Address src;
    Address dst;
    Topic topic;
    std::vector<std::uint8_t> data;
    bool is_reply = false;
    std::chrono::system_clock::time_point created;
    std::chrono::system_clock::time_point deadline;
    OutboundState state = OutboundState::Pending;
    std::vector<Chunk> chunks;
    std::optional<MessageDone::Checksum> checksum;  // computed on the first DONE
    // The wait before an unacknowledged chunk is sent again (see MessageTimings).
    MessageClock::duration retransmit{};
    // Chunks go in index order, so the unsent ones are those from here on.
    std::size_t next_unsent = 0;
};

// Messages from different nodes may share an id: a reassembly belongs to its source.
using PeerMessageKey = std::pair<AddressV6, MessageId>;

struct Reassembly {
    MessageId id;
    bool is_reply = false;
    AddressV6 src;
    AddressV6 dst;
    std::uint64_t length = 0;
    Topic topic;
    // Slots [0, slot_count) exist; storage is taken only for the chunks that came.
    std::uint64_t slot_count = 0;
    std::map<std::uint64_t, std::vector<std::uint8_t>> slots;
    std::uint64_t stored = 0;
    Instant last_seen{};
    // When it began or last stored a chunk it did not have: without progress for a while it
    // gives its room to a new message.
    Instant last_progress{};
    // The hash of the data once every chunk came, so that repeated DONEs do not hash again.
    std::optional<MessageDone::Checksum> checksum;
    // Counted against the inbox bounds from its INIT on (a reply for a waiting subscriber is
    // not: it does not go to the inbox).
    bool reserved = false;
};

// A message of the inbox with its place in the inbox order, which it keeps while it is held.
struct InboxEntry {
    std::uint64_t place = 0;
    ReceivedMessage message;
};

inline std::uint64_t inbox_cost(std::uint64_t length, std::size_t topic_size) {
    return length + topic_size + kInboxEntryOverhead;
}

inline std::uint64_t inbox_cost(const ReceivedMessage& m) {
    return inbox_cost(m.data.size(), m.topic.size());
}

struct Outgoing {
    AddressV6 src;
    AddressV6 dst;
    PacketBuffer packet;
};

struct Subscription {
    // Replies are only taken from the node the message went to.
    Address peer;
    std::vector<Sender<ReceivedMessage>> senders;
    bool live() const {
        return std::any_of(senders.begin(), senders.end(),
                           [](const auto& s) { return !s.is_closed(); });
    }
};

struct ForwardJob {
    ReceivedMessage message;
    std::filesystem::path path;
};

// A message that completed, handed over only after its DONE was acknowledged: a reader may
// send READ at once, and that must not overtake the acknowledgement.
struct Completion {
    ReceivedMessage message;
    // A reply for the callers waiting for it; else to the forward socket, else to the inbox.
    std::vector<Sender<ReceivedMessage>> waiters;
    std::optional<std::filesystem::path> forward;
};

}  // namespace message_records

std::string hex(std::span<const std::uint8_t> bytes);
std::string topic_text(const Topic& topic);
std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b);
// A message packet with its data header written.
PacketBuffer finish(MessagePacket packet);
MessagePacket header_only(const MessageId& id, std::uint16_t flags);

struct MessageStackState : std::enable_shared_from_this<MessageStackState> {
    asio::any_io_executor executor;
    std::shared_ptr<MessageTransport> transport;
    PublicKey node_key;
    AddressV6 node_address;
    MessageTimings timings;
    MessageLimits limits;

    mutable std::mutex outbox_mutex;
    std::map<MessageId, OutboundMessage> outbox;

    mutable std::mutex inbox_mutex;
    std::map<PeerMessageKey, Reassembly> pending;
    std::uint64_t pending_bytes = 0;  // sum of the announced lengths of `pending`
    std::map<AddressV6, std::size_t> pending_per_source;  // the sources of `pending`
    // In place order; a held message leaves a gap and comes back into it.
    std::deque<InboxEntry> complete;
    std::uint64_t next_place = 1;
    // What counts against the inbox bounds: reserved reassemblies, the inbox, held messages
    // and messages being forwarded.
    std::uint64_t held_bytes = 0;
    std::size_t held_count = 0;
    // Refusals of a full inbox since the last report, and when that was.
    std::uint64_t refused_unreported = 0;
    std::optional<Instant> last_full_report;
    std::vector<Sender<std::monostate>> inbox_waiters;
    // Recently completed messages, oldest first, to answer a repeated DONE.
    std::map<PeerMessageKey, Instant> completed;
    std::deque<std::pair<PeerMessageKey, Instant>> completed_order;

    mutable std::mutex subscribers_mutex;
    std::map<MessageId, Subscription> subscribers;

    mutable std::shared_mutex topics_mutex;
    TopicConfig topics;

    std::atomic<std::size_t> active_forwards{0};

    // -- Packets out (message_stack.cpp) --
    void send(const Address& src, const Address& dst, PacketBuffer packet) const;
    void send_all(std::vector<Outgoing>& out) const;

    // -- Sending side (message_send.cpp) --
    Result<PushedMessage, PushMessageError> push_message(const Address& dst,
                                                         std::vector<std::uint8_t> data,
                                                         Topic topic,
                                                         MessageClock::duration try_duration,
                                                         bool subscribe_reply,
                                                         std::optional<MessageId> reply_to);
    static PacketBuffer init_packet(const OutboundMessage& m);
    static Result<PacketBuffer, InsufficientChunkSpace> chunk_packet(const OutboundMessage& m,
                                                                     const Chunk& c);
    static PacketBuffer done_packet(OutboundMessage& m);
    void sender_tick(const MessageId& id, Instant now);
    void give_up_tick(const MessageId& id);
    OutboundMessage* sent_message(const MessageId& id, const AddressV6& src,
                                  log::FormatString<> wrong_sender);
    void handle_message_reply(MessagePacket packet, const AddressV6& src, Instant now);
    std::optional<PacketBuffer> apply_ack(OutboundMessage& m, Flags flags,
                                          std::optional<std::uint64_t> chunk_idx, Instant now);
    void handle_refusal(const MessageId& id, const AddressV6& src);
    void handle_read(const MessageId& id, const AddressV6& src);

    // -- Receiving side (message_receive.cpp) --
    void handle_packet(IncomingMessagePacket in, Instant now);
    bool topic_allowed(const Topic& topic, const AddressV6& src) const;
    bool answers_our_message(const MessageId& id, const AddressV6& src) const;
    bool live_subscriber(const MessageId& id, const AddressV6& src) const;
    void handle_init(MessagePacket packet, const AddressV6& src, const AddressV6& dst, Instant now,
                     std::vector<Outgoing>& out);
    void handle_chunk(MessagePacket packet, const AddressV6& src, const AddressV6& dst, Instant now,
                      std::vector<Outgoing>& out);
    void handle_done(MessagePacket packet, const AddressV6& src, const AddressV6& dst, Instant now,
                     std::vector<Outgoing>& out, std::optional<Completion>& completion);
    void deliver(Completion completion);
    void handle_abort(const MessageId& id, const AddressV6& src);
    bool reassembly_room(std::uint64_t length) const;
    bool source_room(const AddressV6& src) const;
    void drop_stalled(Instant now, const std::optional<AddressV6>& source);
    void release(std::map<PeerMessageKey, Reassembly>::iterator it);
    void expire_reassemblies(Instant now);
    void remember_completed(const PeerMessageKey& key, Instant now);
    void forget_oldest_completed();
    void spawn_forward(ForwardJob job);

    // -- Inbox (message_store.cpp); these under inbox_mutex --
    bool inbox_has_room(std::uint64_t cost) const;
    void reserve(std::uint64_t cost);
    void unreserve(std::uint64_t cost);
    void refuse_full_inbox(const MessageId& id, const AddressV6& src, const AddressV6& dst,
                           Instant now, std::vector<Outgoing>& out);
    static void refuse(const MessageId& id, const AddressV6& src, const AddressV6& dst,
                       std::vector<Outgoing>& out);
    void append_inbox(ReceivedMessage message);
    void put_back(std::uint64_t place, ReceivedMessage message);
    void notify_inbox();
    std::optional<HeldMessage> take_message(bool pop, const std::optional<Topic>& topic);
    std::optional<HeldMessage> take_message_id(const MessageId& id);
    // These are called without it, and take it where they need it.
    void deliver_to_inbox(ReceivedMessage message);
    void forwarded(const ReceivedMessage& message);
    void give_back_reply(ReceivedMessage message);
    void notify_read(const ReceivedMessage& message) const;
    void commit(HeldMessage::Kind kind, const ReceivedMessage& message);
    void give_back(HeldMessage::Kind kind, std::uint64_t place, ReceivedMessage message);
};

// The tasks that drive the state: one over the incoming packets, one that cleans up.
asio::awaitable<void> run_incoming(std::weak_ptr<MessageStackState> weak,
                                   Receiver<IncomingMessagePacket> packets);
asio::awaitable<void> run_cleanup(std::weak_ptr<MessageStackState> weak,
                                  MessageClock::duration interval, TimeSource clock);
// The inbox read: look, else wait for the next completion (or a message given back) and look
// again.
asio::awaitable<HeldMessage> read_inbox(std::shared_ptr<MessageStackState> state, bool pop,
                                        std::optional<Topic> topic);

}  // namespace detail
}  // namespace ravelnet
