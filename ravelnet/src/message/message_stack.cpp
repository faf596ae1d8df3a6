#include "ravelnet/message/message_stack.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/crypto/blake3.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/task.hpp"

namespace ravelnet {

namespace asio = boost::asio;
using Address = asio::ip::address;
using AddressV6 = asio::ip::address_v6;
using Instant = MessageClock::time_point;

MessageTimings MessageTimings::scaled(std::int64_t num, std::int64_t den) const {
    MessageTimings t = *this;
    for (auto* d : {&t.send_tick, &t.give_up, &t.chunk_retransmit, &t.cleanup_interval,
                    &t.socket_timeout, &t.socket_reply_try_duration, &t.reassembly_timeout,
                    &t.completed_retention, &t.inbox_full_log_interval}) {
        *d = *d * num / den;
    }
    return t;
}

void to_json(nlohmann::ordered_json& j, const TransmissionProgress& progress) {
    using State = TransmissionProgress::State;
    switch (progress.state) {
        case State::Pending:
            j = "pending";
            return;
        case State::Received:
            j = "received";
            return;
        case State::Read:
            j = "read";
            return;
        case State::Aborted:
            j = "aborted";
            return;
        case State::Sending:
            break;
    }
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    counts["pending"] = progress.pending;
    counts["sent"] = progress.sent;
    counts["acked"] = progress.acked;
    j = nlohmann::ordered_json::object();
    j["sending"] = std::move(counts);
}

void to_json(nlohmann::ordered_json& j, const MessageInfo& info) {
    j = nlohmann::ordered_json::object();
    j["dst"] = info.dst.to_string();
    nlohmann::ordered_json state;
    to_json(state, info.state);
    j["state"] = std::move(state);
    j["created"] = info.created;
    j["deadline"] = info.deadline;
    j["msgLen"] = info.msg_len;
}

std::string_view to_string(PushMessageError error) noexcept {
    switch (error) {
        case PushMessageError::TopicTooLarge:
            return "TopicTooLarge";
    }
    return "TopicTooLarge";
}

namespace detail {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
    return fmt::format("{:02x}", fmt::join(bytes, ""));
}

std::string topic_text(const Topic& topic) {
    return std::string(topic.begin(), topic.end());
}

std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

// The data header of a message packet: version 1, type message.
PacketBuffer finish(MessagePacket packet) {
    PacketBuffer buffer = std::move(packet).into_buffer();
    auto header = buffer.header_mut();
    header[0] = 1;
    header[1] = 1;
    header[2] = 0;
    header[3] = 0;
    return buffer;
}

MessagePacket header_only(const MessageId& id, std::uint16_t flags) {
    MessagePacket packet;
    packet.set_message_id(id);
    packet.set_flags(Flags{flags});
    return packet;
}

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
    // Counted against the inbox bounds from its INIT on (a reply for a waiting subscriber is
    // not: it does not go to the inbox).
    bool reserved = false;
};

// A message of the inbox with its place in the inbox order, which it keeps while it is held.
struct InboxEntry {
    std::uint64_t place = 0;
    ReceivedMessage message;
};

std::uint64_t inbox_cost(std::uint64_t length, std::size_t topic_size) {
    return length + topic_size + kInboxEntryOverhead;
}

std::uint64_t inbox_cost(const ReceivedMessage& m) {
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

}  // namespace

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

    void send(const Address& src, const Address& dst, PacketBuffer packet) const {
        if (!src.is_v6() || !dst.is_v6()) {
            log::debug("Can only send messages between two IPv6 addresses");
            return;
        }
        transport->send(src.to_v6(), dst.to_v6(), kMessageHopLimit, std::move(packet));
    }

    void send_all(std::vector<Outgoing>& out) const {
        for (auto& o : out) {
            transport->send(o.src, o.dst, kMessageHopLimit, std::move(o.packet));
        }
        out.clear();
    }

    // -- Sending side --

    static PacketBuffer init_packet(const OutboundMessage& m) {
        MessagePacket base;
        base.set_message_id(m.id);
        if (m.is_reply) {
            base.add_flags(Flags::kReply);
        }
        MessageInit init(std::move(base));
        init.set_length(m.data.size());
        init.set_topic(m.topic);
        return finish(std::move(init));
    }

    static Result<PacketBuffer, InsufficientChunkSpace> chunk_packet(const OutboundMessage& m,
                                                                     const Chunk& c) {
        MessagePacket base;
        base.set_message_id(m.id);
        MessageChunk chunk(std::move(base));
        chunk.set_chunk_idx(c.index);
        chunk.set_chunk_offset(c.offset);
        auto data = std::span(m.data).subspan(static_cast<std::size_t>(c.offset),
                                              static_cast<std::size_t>(c.size));
        auto written = chunk.set_chunk_data(data);
        if (!written) {
            return unexpected(written.error());
        }
        return finish(std::move(chunk));
    }

    static PacketBuffer done_packet(OutboundMessage& m) {
        if (!m.checksum) {
            m.checksum = blake3_hash(m.data);
        }
        MessagePacket base;
        base.set_message_id(m.id);
        MessageDone done(std::move(base));
        done.set_chunk_count(m.chunks.size());
        done.set_checksum(*m.checksum);
        return finish(std::move(done));
    }

    void sender_tick(const MessageId& id, Instant now) {
        std::vector<PacketBuffer> out;
        Address src;
        Address dst;
        {
            std::lock_guard lock(outbox_mutex);
            auto it = outbox.find(id);
            if (it == outbox.end()) {
                return;
            }
            OutboundMessage& m = it->second;
            src = m.src;
            dst = m.dst;
            if (m.state == OutboundState::Pending) {
                out.push_back(init_packet(m));
            } else if (m.state == OutboundState::Sending) {
                bool all_acked = true;
                for (auto& c : m.chunks) {
                    if (c.status == Chunk::Status::Acked) {
                        continue;
                    }
                    all_acked = false;
                    if (c.status == Chunk::Status::Sent &&
                        now - c.sent_at < timings.chunk_retransmit) {
                        continue;
                    }
                    auto packet = chunk_packet(m, c);
                    if (!packet) {
                        log::error("Failed to generate and send chunk: {}",
                                   packet.error().to_string());
                        continue;
                    }
                    out.push_back(std::move(*packet));
                    c.status = Chunk::Status::Sent;
                    c.sent_at = now;
                }
                if (all_acked) {
                    out.push_back(done_packet(m));
                }
            }
        }
        for (auto& packet : out) {
            send(src, dst, std::move(packet));
        }
    }

    void give_up_tick(const MessageId& id) {
        Address src;
        Address dst;
        {
            std::lock_guard lock(outbox_mutex);
            auto it = outbox.find(id);
            if (it == outbox.end()) {
                return;
            }
            auto& m = it->second;
            if (m.state != OutboundState::Pending && m.state != OutboundState::Sending) {
                return;
            }
            m.state = OutboundState::Aborted;
            src = m.src;
            dst = m.dst;
        }
        send(src, dst, finish(header_only(id, Flags::kAbort)));
    }

    void handle_message_reply(MessagePacket packet, const AddressV6& src) {
        const Flags flags = packet.flags();
        const MessageId id = packet.message_id();
        if (flags.abort() && !flags.init() && !flags.chunk() && !flags.done()) {
            handle_refusal(id, src);
            return;
        }
        if (!flags.init() && !flags.chunk() && !flags.done()) {
            if (flags.read()) {
                log::debug("Received READ ACK");
            } else {
                log::debug("Received unknown ACK message flags {}", flags.to_binary());
            }
            return;
        }
        std::optional<std::uint64_t> chunk_idx;
        if (!flags.init() && flags.chunk()) {
            auto chunk = MessageChunk::parse(std::move(packet));
            if (!chunk) {
                log::debug("Dropping CHUNK ACK which is too short");
                return;
            }
            chunk_idx = chunk->chunk_idx();
        }
        std::lock_guard lock(outbox_mutex);
        auto it = outbox.find(id);
        if (it == outbox.end()) {
            return;
        }
        OutboundMessage& m = it->second;
        // Only the node the message went to can move it forward.
        if (m.dst != Address(src)) {
            log::debug({{"message.id", id}, {"packet.src", src}},
                       "Dropping ACK from a node the message was not sent to");
            return;
        }
        if (flags.init()) {
            if (m.state != OutboundState::Pending) {
                log::debug("Dropping INIT ACK for message not in init state");
                return;
            }
            m.state = OutboundState::Sending;
            m.chunks.clear();
            const std::uint64_t len = m.data.size();
            m.chunks.reserve(static_cast<std::size_t>(div_ceil(len, kMessageChunkSize)));
            for (std::uint64_t offset = 0, i = 0; offset < len; offset += kMessageChunkSize, ++i) {
                m.chunks.push_back(Chunk{i, offset, std::min(len - offset, kMessageChunkSize)});
            }
        } else if (flags.chunk()) {
            if (m.state != OutboundState::Sending) {
                log::debug("Dropping CHUNK ACK for message not being transmitted");
                return;
            }
            if (*chunk_idx >= m.chunks.size()) {
                log::debug("Dropping CHUNK ACK for message because ACK'ed chunk is out of bounds");
                return;
            }
            m.chunks[static_cast<std::size_t>(*chunk_idx)].status = Chunk::Status::Acked;
        } else {
            if (m.state != OutboundState::Sending) {
                log::debug("Dropping DONE ACK for message which is not being transmitted");
                return;
            }
            m.state = OutboundState::Received;
        }
    }

    // The destination refused the message (its inbox is full): it fails now rather than
    // after the give-up time.
    void handle_refusal(const MessageId& id, const AddressV6& src) {
        std::lock_guard lock(outbox_mutex);
        auto it = outbox.find(id);
        if (it == outbox.end()) {
            return;
        }
        OutboundMessage& m = it->second;
        if (m.dst != Address(src)) {
            log::debug({{"message.id", id}, {"packet.src", src}},
                       "Dropping refusal from a node the message was not sent to");
            return;
        }
        if (m.state != OutboundState::Pending && m.state != OutboundState::Sending) {
            return;
        }
        log::debug({{"message.id", id}}, "Receiver refused the message");
        m.state = OutboundState::Aborted;
    }

    // -- Receiving side --

    bool topic_allowed(const Topic& topic, const AddressV6& src) const {
        std::shared_lock lock(topics_mutex);
        const Address source(src);
        if (topics.whitelist().count(topic) != 0) {
            const auto text = topic_text(topic);
            log::debug({{"topic", text}, {"src", source}}, "Checking allow list for topic");
        } else {
            const std::string_view action =
                topics.default_action() == MessageAction::Accept ? "Accept" : "Reject";
            const auto text = topic_text(topic);
            log::debug({{"action", action}, {"topic", text}}, "Default action for topic");
        }
        return topics.allows(topic, source);
    }

    // The REPLY flag is the sender's claim; it passes the allow list only when it answers a
    // message we sent to that very node, or one whose reply subscriber still waits for it.
    // Otherwise any node could slip past a topic's allow list by setting the flag.
    bool answers_our_message(const MessageId& id, const AddressV6& src) const {
        const Address source(src);
        {
            std::lock_guard lock(outbox_mutex);
            auto it = outbox.find(id);
            if (it != outbox.end() && it->second.dst == source) {
                return true;
            }
        }
        std::lock_guard lock(subscribers_mutex);
        auto sub = subscribers.find(id);
        return sub != subscribers.end() && sub->second.peer == source && sub->second.live();
    }

    void release(std::map<PeerMessageKey, Reassembly>::iterator it) {
        pending_bytes -= it->second.length;
        if (it->second.reserved) {
            unreserve(inbox_cost(it->second.length, it->second.topic.size()));
        }
        pending.erase(it);
    }

    // -- Inbox bounds (under inbox_mutex) --

    bool inbox_has_room(std::uint64_t cost) const {
        return held_count < limits.max_inbox_messages && held_bytes <= limits.max_inbox_bytes &&
               cost <= limits.max_inbox_bytes - held_bytes;
    }

    void reserve(std::uint64_t cost) {
        ++held_count;
        held_bytes += cost;
    }

    void unreserve(std::uint64_t cost) {
        RAVELNET_EXPECT(held_count > 0 && held_bytes >= cost,
                        "only what was counted against the inbox is released; qed");
        --held_count;
        held_bytes -= cost;
    }

    // Refuses a message the inbox has no room for: the sender is told at once (an ACK with
    // ABORT), before anything acknowledged the message, so that its status shows it failed.
    // Reported once per interval, not per message: a full inbox may see many.
    void refuse_full_inbox(const MessageId& id, const AddressV6& src, const AddressV6& dst,
                           Instant now, std::vector<Outgoing>& out) {
        ++refused_unreported;
        if (!last_full_report || now - *last_full_report >= timings.inbox_full_log_interval) {
            log::warn({{"message.id", id},
                       {"message.src", Address(src)},
                       {"inbox.messages", held_count},
                       {"inbox.bytes", held_bytes},
                       {"refused", refused_unreported}},
                      "Inbox is full, refusing messages until it is read");
            last_full_report = now;
            refused_unreported = 0;
        }
        out.push_back(
            {dst, src,
             finish(header_only(id, static_cast<std::uint16_t>(Flags::kAck | Flags::kAbort)))});
    }

    // Appends a message already counted against the bounds.
    void append_inbox(ReceivedMessage message) {
        complete.push_back(InboxEntry{next_place++, std::move(message)});
        notify_inbox();
    }

    // A held message comes back to its place.
    void put_back(std::uint64_t place, ReceivedMessage message) {
        auto at =
            std::lower_bound(complete.begin(), complete.end(), place,
                             [](const InboxEntry& e, std::uint64_t p) { return e.place < p; });
        complete.insert(at, InboxEntry{place, std::move(message)});
        notify_inbox();
    }

    void expire_reassemblies(Instant now) {
        for (auto it = pending.begin(); it != pending.end();) {
            if (now - it->second.last_seen >= timings.reassembly_timeout) {
                log::debug({{"message.id", it->second.id}}, "Dropping stale pending message");
                auto gone = it++;
                release(gone);
            } else {
                ++it;
            }
        }
        while (!completed_order.empty() &&
               now - completed_order.front().second >= timings.completed_retention) {
            auto found = completed.find(completed_order.front().first);
            if (found != completed.end() && found->second == completed_order.front().second) {
                completed.erase(found);
            }
            completed_order.pop_front();
        }
    }

    void remember_completed(const PeerMessageKey& key, Instant now) {
        completed[key] = now;
        completed_order.emplace_back(key, now);
        while (completed_order.size() > limits.max_completed_remembered) {
            auto found = completed.find(completed_order.front().first);
            if (found != completed.end() && found->second == completed_order.front().second) {
                completed.erase(found);
            }
            completed_order.pop_front();
        }
    }

    void notify_inbox() {
        for (auto& waiter : inbox_waiters) {
            (void)waiter.try_send(std::monostate{});
        }
        inbox_waiters.clear();
    }

    // A forwarded message whose socket failed: it was counted when it completed.
    void deliver_to_inbox(ReceivedMessage message) {
        std::lock_guard lock(inbox_mutex);
        append_inbox(std::move(message));
    }

    // A forwarded message the socket took.
    void forwarded(const ReceivedMessage& message) {
        std::lock_guard lock(inbox_mutex);
        unreserve(inbox_cost(message));
    }

    // A reply whose waiter went away. It was acknowledged already, so it is kept even past the
    // bounds (these are few: one per waiter that left), and counted so that new messages wait.
    void give_back_reply(ReceivedMessage message) {
        log::debug({{"message.id", message.id}}, "Reply waiter went away, reply goes to the inbox");
        std::lock_guard lock(inbox_mutex);
        reserve(inbox_cost(message));
        append_inbox(std::move(message));
    }

    bool live_subscriber(const MessageId& id, const AddressV6& src) const {
        std::lock_guard lock(subscribers_mutex);
        auto sub = subscribers.find(id);
        return sub != subscribers.end() && sub->second.peer == Address(src) && sub->second.live();
    }

    void handle_init(MessagePacket packet, const AddressV6& src, const AddressV6& dst, Instant now,
                     std::vector<Outgoing>& out) {
        auto parsed = MessageInit::parse(std::move(packet));
        if (!parsed) {
            log::debug("Dropping INIT which is too short");
            return;
        }
        MessageInit init = std::move(*parsed);
        const MessageId id = init.message_id();
        const bool is_reply = init.flags().reply();
        const Topic topic(init.topic().begin(), init.topic().end());
        const std::uint64_t length = init.length();
        if (!(is_reply && answers_our_message(id, src)) && !topic_allowed(topic, src)) {
            log::debug("Dropping message whos src isn't allowed by ACL");
            return;
        }
        if (length > limits.max_message_size) {
            log::debug({{"message.id", id}, {"message.len", length}},
                       "Dropping INIT for a message larger than the maximum size");
            return;
        }
        {
            std::lock_guard lock(inbox_mutex);
            const bool waiting = std::any_of(complete.begin(), complete.end(), [&](auto& e) {
                return e.message.id == id && e.message.src_ip == Address(src);
            });
            if (waiting) {
                log::debug(
                    "Dropping INIT message as we already have a complete message with this ID");
                return;
            }
            const PeerMessageKey key{src, id};
            if (auto it = pending.find(key); it != pending.end()) {
                Reassembly& r = it->second;
                // A retransmitted INIT (its ACK was late or lost) may arrive after chunks that
                // were stored and acknowledged; the sender will not send those again, so the
                // same message keeps what it has.
                if (r.length == length && r.topic == topic && r.is_reply == is_reply) {
                    r.last_seen = now;
                    out.push_back({dst, src, finish(std::move(init).into_reply())});
                    return;
                }
                log::debug(
                    "Dropped current pending message because we received a new message with "
                    "INIT flag set for the same ID");
                release(it);
            }
            // Room is taken in the inbox from the INIT on, so that a message is refused before
            // any of it is acknowledged. A reply that a subscriber waits for goes to the
            // subscriber; should the subscriber be gone by the DONE, room is looked for then.
            const bool reserve_room = !(is_reply && live_subscriber(id, src));
            const std::uint64_t cost = inbox_cost(length, topic.size());
            if (reserve_room && !inbox_has_room(cost)) {
                refuse_full_inbox(id, src, dst, now, out);
                return;
            }
            if (pending.size() >= limits.max_reassemblies ||
                limits.max_reassembly_bytes - pending_bytes < length) {
                expire_reassemblies(now);
            }
            if (pending.size() >= limits.max_reassemblies ||
                limits.max_reassembly_bytes - pending_bytes < length) {
                log::debug({{"message.id", id}, {"message.len", length}},
                           "Dropping INIT as too many messages are being received");
                return;
            }
            Reassembly r;
            r.id = id;
            r.is_reply = is_reply;
            r.src = src;
            r.dst = dst;
            r.length = length;
            r.topic = topic;
            r.slot_count = div_ceil(length, kMessageChunkSize);
            r.last_seen = now;
            r.reserved = reserve_room;
            pending.emplace(key, std::move(r));
            pending_bytes += length;
            if (reserve_room) {
                reserve(cost);
            }
        }
        out.push_back({dst, src, finish(std::move(init).into_reply())});
    }

    void handle_chunk(MessagePacket packet, const AddressV6& src, const AddressV6& dst, Instant now,
                      std::vector<Outgoing>& out) {
        auto parsed = MessageChunk::parse(std::move(packet));
        if (!parsed) {
            log::debug("Dropping CHUNK which is too short");
            return;
        }
        MessageChunk chunk = std::move(*parsed);
        {
            std::lock_guard lock(inbox_mutex);
            auto it = pending.find({src, chunk.message_id()});
            if (it == pending.end()) {
                return;
            }
            Reassembly& r = it->second;
            const std::uint64_t len = r.length;
            const std::uint64_t max_index = len == 0 ? 0 : div_ceil(len, kMinMessageChunkSize) - 1;
            const std::uint64_t index = chunk.chunk_idx();
            const std::uint64_t offset = chunk.chunk_offset();
            const std::uint64_t size = chunk.chunk_size();
            // Written so that it cannot overflow. An empty piece of a non-empty message would
            // cost a slot without counting against the message's bytes.
            if (size > len || offset > len - size || (size == 0 && len != 0)) {
                log::debug("Dropping invalid message CHUNK for being out of bounds");
                return;
            }
            if (index > max_index) {
                log::debug("Dropping CHUNK because index is too high");
                return;
            }
            // The piece that ends the message may be short wherever the sender's chunking
            // put it (1300-byte chunks leave a short last chunk at an index below max_index).
            if (size < kMinMessageChunkSize && index != max_index && offset + size != len) {
                log::debug("Dropping CHUNK {}/{} which is too small ({} bytes / {} bytes)", index,
                           max_index, size, kMinMessageChunkSize);
                return;
            }
            auto slot = r.slots.find(index);
            const std::uint64_t replaced = slot == r.slots.end() ? 0 : slot->second.size();
            // No more is held than the message announced, whatever the chunks claim.
            if (r.stored - replaced + size > len) {
                log::debug("Dropping CHUNK as the message would hold more data than announced");
                return;
            }
            auto data = chunk.data();
            r.slots[index].assign(data.begin(), data.end());
            r.stored = r.stored - replaced + size;
            r.slot_count = std::max(r.slot_count, index + 1);
            r.last_seen = now;
        }
        out.push_back({dst, src, finish(std::move(chunk).into_reply())});
    }

    void handle_done(MessagePacket packet, const AddressV6& src, const AddressV6& dst, Instant now,
                     std::vector<Outgoing>& out, std::optional<ForwardJob>& forward) {
        auto parsed = MessageDone::parse(std::move(packet));
        if (!parsed) {
            log::debug("Dropping DONE which is too short");
            return;
        }
        MessageDone done = std::move(*parsed);
        const MessageId id = done.message_id();
        const PeerMessageKey key{src, id};
        std::lock_guard lock(inbox_mutex);
        auto it = pending.find(key);
        if (it == pending.end()) {
            // Our ACK of this DONE got lost: the sender must learn that the message arrived.
            if (completed.count(key) != 0) {
                out.push_back({dst, src, finish(std::move(done).into_reply())});
            }
            return;
        }
        Reassembly& r = it->second;
        if (done.chunk_count() != r.slot_count) {
            log::debug("Message has invalid amount of chunks");
            return;
        }
        if (r.slots.size() != r.slot_count) {
            log::debug("DONE received for incomplete message");
            return;
        }
        if (r.stored != r.length) {
            log::debug("Message has invalid size");
            return;
        }
        std::vector<std::uint8_t> data;
        data.reserve(static_cast<std::size_t>(r.length));
        for (auto& [index, bytes] : r.slots) {
            data.insert(data.end(), bytes.begin(), bytes.end());
        }
        const auto computed = blake3_hash(data);
        const auto expected = done.checksum();
        if (CRYPTO_memcmp(computed.data(), expected.data(), computed.size()) != 0) {
            log::debug("Message has wrong checksum, got {} expected {}", hex(expected),
                       hex(computed));
            return;
        }
        auto src_pk = transport->get_pubkey(Address(src));
        if (!src_pk) {
            log::warn("No public key entry for IP we just received a message chunk from");
            return;
        }
        ReceivedMessage message{id,       Address(src), *src_pk,         Address(r.dst),
                                node_key, r.topic,      std::move(data), r.is_reply};
        log::debug("Message {} reception complete", id);
        const bool reserved = r.reserved;
        const std::uint64_t cost = inbox_cost(message);

        bool delivered = false;
        bool subscribed = false;
        {
            std::lock_guard sub_lock(subscribers_mutex);
            auto sub = subscribers.find(id);
            if (sub != subscribers.end() && sub->second.peer == Address(src)) {
                subscribed = true;
                auto senders = std::move(sub->second.senders);
                subscribers.erase(sub);
                for (auto& sender : senders) {
                    if (sender.try_send(message)) {
                        delivered = true;
                    }
                }
                if (delivered) {
                    log::debug("Informed subscriber of message reply");
                } else {
                    log::debug("Subscriber quit before we could send the reply");
                }
            }
        }
        if (!delivered && !reserved) {
            // A reply whose subscriber left since its INIT: it needs room in the inbox now.
            if (!inbox_has_room(cost)) {
                release(it);
                refuse_full_inbox(id, src, dst, now, out);
                return;
            }
            reserve(cost);
        } else if (delivered && reserved) {
            unreserve(cost);
        }
        // The room, if any, passes from the reassembly to the message.
        it->second.reserved = false;
        release(it);
        remember_completed(key, now);

        if (!delivered) {
            std::optional<std::filesystem::path> path;
            // A reply whose subscriber quit goes to the inbox.
            if (!subscribed) {
                std::shared_lock topics_lock(topics_mutex);
                path = topics.get_topic_forward_socket(message.topic);
            }
            if (path && active_forwards.load() < limits.max_forward_tasks) {
                log::debug("Forwarding message {} to socket {}", id, path->string());
                forward = ForwardJob{std::move(message), std::move(*path)};
            } else {
                if (path) {
                    log::debug({{"message.id", id}},
                               "Too many messages being forwarded, keeping the message in the "
                               "inbox");
                }
                append_inbox(std::move(message));
            }
        }
        out.push_back({dst, src, finish(std::move(done).into_reply())});
    }

    void handle_read(const MessageId& id, const AddressV6& src) {
        std::lock_guard lock(outbox_mutex);
        auto it = outbox.find(id);
        if (it != outbox.end() && it->second.dst != Address(src)) {
            log::debug({{"message.id", id}, {"packet.src", src}},
                       "Got READ for message from a node it was not sent to");
            return;
        }
        if (it != outbox.end() && it->second.state == OutboundState::Received) {
            log::debug("Receiver confirmed READ of message {}", id);
            it->second.state = OutboundState::Read;
        } else {
            log::debug("Got READ for message which is not in received state");
        }
    }

    void handle_abort(const MessageId& id, const AddressV6& src) {
        std::lock_guard lock(inbox_mutex);
        auto it = pending.find({src, id});
        if (it != pending.end()) {
            release(it);
            log::debug("Dropping pending message because we received an ABORT");
        }
    }

    void spawn_forward(ForwardJob job);

    void handle_packet(IncomingMessagePacket in, Instant now) {
        auto parsed = MessagePacket::received(std::move(in.packet));
        if (!parsed) {
            log::debug("Dropping message packet which is too short");
            return;
        }
        MessagePacket packet = std::move(*parsed);
        const Flags flags = packet.flags();
        if (flags.ack()) {
            handle_message_reply(std::move(packet), in.src);
            return;
        }
        std::vector<Outgoing> out;
        std::optional<ForwardJob> forward;
        if (flags.init()) {
            handle_init(std::move(packet), in.src, in.dst, now, out);
        } else if (flags.chunk()) {
            handle_chunk(std::move(packet), in.src, in.dst, now, out);
        } else if (flags.done()) {
            handle_done(std::move(packet), in.src, in.dst, now, out, forward);
        } else if (flags.read()) {
            handle_read(packet.message_id(), in.src);
        } else if (flags.abort()) {
            handle_abort(packet.message_id(), in.src);
        } else {
            log::debug("Received unknown message flags {}", flags.to_binary());
        }
        send_all(out);
        if (forward) {
            spawn_forward(std::move(*forward));
        }
    }

    void notify_read(const ReceivedMessage& message) const {
        log::debug("Notify sender we read message {}", message.id);
        send(message.dst_ip, message.src_ip, finish(header_only(message.id, Flags::kRead)));
    }

    // Under inbox_mutex. A pop holds the message out of the inbox (still counted against its
    // bounds) until it is committed or given back; a peek holds a copy.
    std::optional<HeldMessage> take_message(bool pop, const std::optional<Topic>& topic) {
        auto it = complete.begin();
        if (topic) {
            it = std::find_if(complete.begin(), complete.end(),
                              [&](const auto& e) { return e.message.topic == *topic; });
        }
        if (it == complete.end()) {
            return std::nullopt;
        }
        if (!pop) {
            return HeldMessage(weak_from_this(), HeldMessage::Kind::peek, 0, it->message);
        }
        HeldMessage held(weak_from_this(), HeldMessage::Kind::inbox, it->place,
                         std::move(it->message));
        complete.erase(it);
        return held;
    }

    void commit(HeldMessage::Kind kind, const ReceivedMessage& message) {
        if (kind != HeldMessage::Kind::inbox) {
            return;
        }
        {
            std::lock_guard lock(inbox_mutex);
            unreserve(inbox_cost(message));
        }
        notify_read(message);
    }

    void give_back(HeldMessage::Kind kind, std::uint64_t place, ReceivedMessage message) {
        if (kind == HeldMessage::Kind::inbox) {
            log::debug({{"message.id", message.id}},
                       "Reader went away, message stays in the inbox unread");
            std::lock_guard lock(inbox_mutex);
            put_back(place, std::move(message));
        } else if (kind == HeldMessage::Kind::reply) {
            give_back_reply(std::move(message));
        }
    }

    Result<PushedMessage, PushMessageError> push_message(const Address& dst,
                                                         std::vector<std::uint8_t> data,
                                                         Topic topic,
                                                         MessageClock::duration try_duration,
                                                         bool subscribe_reply,
                                                         std::optional<MessageId> reply_to);
};

namespace {

constexpr const char* kSenderTask = "message.sender";

asio::awaitable<void> run_sender(std::weak_ptr<MessageStackState> weak, MessageId id,
                                 MessageTimings timings) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const Instant start = MessageClock::now();
    Instant next_send = start + timings.send_tick;
    Instant give_up_at = start + timings.give_up;
    bool closing = false;
    for (;;) {
        timer.expires_at(closing ? give_up_at : std::min(next_send, give_up_at));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto state = weak.lock();
        if (!state || ec) {
            co_return;
        }
        const Instant now = MessageClock::now();
        if (now >= give_up_at) {
            if (closing) {
                MessageStack(state).remove_outbound(id);
                co_return;
            }
            closing = true;
            handle_item(kSenderTask, [&] { state->give_up_tick(id); });
            give_up_at += timings.give_up;
            continue;
        }
        handle_item(kSenderTask, [&] { state->sender_tick(id, now); });
        next_send += timings.send_tick;
        if (next_send <= now) {
            next_send = now + timings.send_tick;
        }
    }
}

asio::awaitable<void> run_incoming(std::weak_ptr<MessageStackState> weak,
                                   Receiver<IncomingMessagePacket> packets) {
    while (auto item = co_await packets.async_receive()) {
        auto state = weak.lock();
        if (!state) {
            co_return;
        }
        handle_item("message.incoming",
                    [&] { state->handle_packet(std::move(*item), MessageClock::now()); });
    }
    log::warn("Incoming message packet stream ended!");
}

asio::awaitable<void> run_cleanup(std::weak_ptr<MessageStackState> weak,
                                  MessageClock::duration interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto state = weak.lock();
        if (!state || ec) {
            co_return;
        }
        handle_item("message.cleanup", [&] { MessageStack(state).cleanup(MessageClock::now()); });
    }
}

asio::awaitable<void> run_forward(std::shared_ptr<MessageStackState> state, ForwardJob job) {
    auto forward = [&]() -> asio::awaitable<void> {
        auto answer =
            co_await forward_to_socket(job.message.data, job.path, state->timings.socket_timeout,
                                       state->limits.max_socket_reply);
        if (answer) {
            state->forwarded(job.message);
            log::debug({{"message_id", job.message.id}},
                       "Received reply from socket, sending back to original sender");
            MessageStack(state).reply_message(job.message.id, job.message.src_ip,
                                              std::move(*answer),
                                              state->timings.socket_reply_try_duration);
        } else {
            log::error({{"err", answer.error().message}}, "Failed to forward message to socket");
            state->deliver_to_inbox(std::move(job.message));
        }
    };
    co_await handle_item_async("message.forward", forward);
    state->active_forwards.fetch_sub(1);
}

// The inbox read: look, else wait for the next completion (or a message given back) and look
// again.
asio::awaitable<HeldMessage> read_inbox(std::shared_ptr<MessageStackState> state, bool pop,
                                        std::optional<Topic> topic) {
    for (;;) {
        Receiver<std::monostate> wake;
        {
            std::unique_lock lock(state->inbox_mutex);
            auto found = state->take_message(pop, topic);
            if (found) {
                lock.unlock();
                co_return std::move(*found);
            }
            auto [tx, rx] = Channel<std::monostate>::bounded(1);
            // Reads that timed out leave their wake-up behind; drop those first.
            std::erase_if(state->inbox_waiters, [](const auto& w) { return w.is_closed(); });
            state->inbox_waiters.push_back(std::move(tx));
            wake = std::move(rx);
        }
        co_await wake.async_receive();
    }
}

}  // namespace

void MessageStackState::spawn_forward(ForwardJob job) {
    active_forwards.fetch_add(1);
    // On its own strand: the socket operations race timers, and a slow socket must not hold
    // up the incoming handler.
    spawn_item(asio::make_strand(executor), "message.forward",
               run_forward(shared_from_this(), std::move(job)));
}

Result<PushedMessage, PushMessageError> MessageStackState::push_message(
    const Address& dst, std::vector<std::uint8_t> data, Topic topic,
    MessageClock::duration try_duration, bool subscribe_reply, std::optional<MessageId> reply_to) {
    if (topic.size() > 255) {
        return unexpected(PushMessageError::TopicTooLarge);
    }
    OutboundMessage m;
    m.id = reply_to ? *reply_to : MessageId::random();
    m.src = Address(node_address);
    m.dst = dst;
    m.topic = std::move(topic);
    m.data = std::move(data);
    m.is_reply = reply_to.has_value();
    m.created = std::chrono::system_clock::now();
    m.deadline =
        m.created + std::chrono::duration_cast<std::chrono::system_clock::duration>(try_duration);
    const MessageId id = m.id;

    PushedMessage result{id, std::nullopt};
    if (subscribe_reply) {
        auto [tx, rx] = Channel<ReceivedMessage>::bounded(1);
        std::lock_guard lock(subscribers_mutex);
        auto& sub = subscribers[id];
        if (sub.senders.empty() || sub.peer != dst) {
            sub.senders.clear();
            sub.peer = dst;
        }
        sub.senders.push_back(std::move(tx));
        result.reply.emplace(std::move(rx), weak_from_this());
    }
    PacketBuffer init = init_packet(m);
    const Address src = m.src;
    {
        std::lock_guard lock(outbox_mutex);
        outbox.insert_or_assign(id, std::move(m));
    }
    send(src, dst, std::move(init));
    spawn_item(executor, kSenderTask, run_sender(weak_from_this(), id, timings));
    return result;
}

}  // namespace detail

MessageStack MessageStack::create(asio::any_io_executor executor,
                                  std::shared_ptr<MessageTransport> transport,
                                  PublicKey node_public_key,
                                  Receiver<IncomingMessagePacket> packets,
                                  std::optional<TopicConfig> topics, MessageTimings timings,
                                  MessageLimits limits) {
    auto s = std::make_shared<detail::MessageStackState>();
    s->executor = executor;
    s->transport = std::move(transport);
    s->node_key = node_public_key;
    s->node_address = node_public_key.address();
    s->timings = timings;
    s->limits = limits;
    s->topics = topics ? std::move(*topics) : TopicConfig{};
    spawn_task(executor, "message.incoming", detail::run_incoming(s, std::move(packets)));
    spawn_task(executor, "message.cleanup", detail::run_cleanup(s, timings.cleanup_interval));
    return MessageStack(std::move(s));
}

Result<PushedMessage, PushMessageError> MessageStack::push_message(
    const Address& dst, std::vector<std::uint8_t> data, Topic topic,
    MessageClock::duration try_duration, bool subscribe_reply,
    std::optional<MessageId> reply_to) const {
    return s_->push_message(dst, std::move(data), std::move(topic), try_duration, subscribe_reply,
                            reply_to);
}

MessageId MessageStack::reply_message(const MessageId& reply_to, const Address& dst,
                                      std::vector<std::uint8_t> data,
                                      MessageClock::duration try_duration) const {
    const auto reply_to_hex = reply_to.as_hex();
    const auto size = data.size();
    log::debug({{"reply_to", reply_to_hex}, {"dst", dst}, {"data_size", size}},
               "Sending reply to message");
    auto pushed = s_->push_message(dst, std::move(data), {}, try_duration, false, reply_to);
    RAVELNET_EXPECT(pushed.has_value(), "Empty topic is never too large");
    return pushed->id;
}

std::optional<MessageInfo> MessageStack::message_status(const MessageId& id) const {
    std::lock_guard lock(s_->outbox_mutex);
    auto it = s_->outbox.find(id);
    if (it == s_->outbox.end()) {
        return std::nullopt;
    }
    const auto& m = it->second;
    using State = TransmissionProgress::State;
    TransmissionProgress progress;
    switch (m.state) {
        case detail::OutboundState::Pending:
            progress.state = State::Pending;
            break;
        case detail::OutboundState::Sending:
            progress.state = State::Sending;
            for (const auto& c : m.chunks) {
                switch (c.status) {
                    case detail::Chunk::Status::Unsent:
                        ++progress.pending;
                        break;
                    case detail::Chunk::Status::Sent:
                        ++progress.sent;
                        break;
                    case detail::Chunk::Status::Acked:
                        ++progress.acked;
                        break;
                }
            }
            break;
        case detail::OutboundState::Received:
            progress.state = State::Received;
            break;
        case detail::OutboundState::Read:
            progress.state = State::Read;
            break;
        case detail::OutboundState::Aborted:
            progress.state = State::Aborted;
            break;
    }
    auto unix_seconds = [](std::chrono::system_clock::time_point t) {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    };
    return MessageInfo{m.dst, progress, unix_seconds(m.created), unix_seconds(m.deadline),
                       m.data.size()};
}

asio::awaitable<HeldMessage> MessageStack::hold_message(bool pop,
                                                        std::optional<Topic> topic) const {
    return detail::read_inbox(s_, pop, std::move(topic));
}

std::optional<HeldMessage> MessageStack::try_hold_message(bool pop,
                                                          const std::optional<Topic>& topic) const {
    std::lock_guard lock(s_->inbox_mutex);
    return s_->take_message(pop, topic);
}

namespace {

asio::awaitable<ReceivedMessage> read_committed(std::shared_ptr<detail::MessageStackState> state,
                                                bool pop, std::optional<Topic> topic) {
    auto held = co_await detail::read_inbox(std::move(state), pop, std::move(topic));
    co_return held.take();
}

}  // namespace

asio::awaitable<ReceivedMessage> MessageStack::message(bool pop, std::optional<Topic> topic) const {
    return read_committed(s_, pop, std::move(topic));
}

std::optional<ReceivedMessage> MessageStack::try_message(bool pop,
                                                         const std::optional<Topic>& topic) const {
    auto held = try_hold_message(pop, topic);
    if (!held) {
        return std::nullopt;
    }
    return held->take();
}

std::vector<Topic> MessageStack::topics() const {
    std::shared_lock lock(s_->topics_mutex);
    std::vector<Topic> out;
    for (const auto& [topic, config] : s_->topics.whitelist()) {
        out.push_back(topic);
    }
    return out;
}

void MessageStack::add_topic_whitelist(const Topic& topic) const {
    std::unique_lock lock(s_->topics_mutex);
    s_->topics.add_topic_whitelist(topic);
}

void MessageStack::remove_topic_whitelist(const Topic& topic) const {
    std::unique_lock lock(s_->topics_mutex);
    s_->topics.remove_topic_whitelist(topic);
}

void MessageStack::add_topic_whitelist_src(const Topic& topic, const Subnet& subnet) const {
    std::unique_lock lock(s_->topics_mutex);
    s_->topics.add_topic_whitelist_src(topic, subnet);
}

void MessageStack::remove_topic_whitelist_src(const Topic& topic, const Subnet& subnet) const {
    std::unique_lock lock(s_->topics_mutex);
    s_->topics.remove_topic_whitelist_src(topic, subnet);
}

std::optional<std::vector<Subnet>> MessageStack::topic_allowed_sources(const Topic& topic) const {
    std::shared_lock lock(s_->topics_mutex);
    auto it = s_->topics.whitelist().find(topic);
    if (it == s_->topics.whitelist().end()) {
        return std::nullopt;
    }
    return it->second.subnets();
}

std::optional<std::filesystem::path> MessageStack::get_topic_forward_socket(
    const Topic& topic) const {
    std::shared_lock lock(s_->topics_mutex);
    return s_->topics.get_topic_forward_socket(topic);
}

void MessageStack::set_topic_forward_socket(const Topic& topic,
                                            std::optional<std::filesystem::path> path) const {
    std::unique_lock lock(s_->topics_mutex);
    s_->topics.set_topic_forward_socket(topic, std::move(path));
}

bool MessageStack::unconfigure_topic_action() const {
    std::shared_lock lock(s_->topics_mutex);
    return s_->topics.default_action() == MessageAction::Accept;
}

void MessageStack::accept_unconfigured_topic(bool accept) const {
    std::unique_lock lock(s_->topics_mutex);
    s_->topics.set_default_action(accept ? MessageAction::Accept : MessageAction::Reject);
}

void MessageStack::handle_packet(IncomingMessagePacket packet, Instant now) const {
    s_->handle_packet(std::move(packet), now);
}

void MessageStack::sender_tick(const MessageId& id, Instant now) const {
    s_->sender_tick(id, now);
}

void MessageStack::give_up_tick(const MessageId& id) const {
    s_->give_up_tick(id);
}

void MessageStack::remove_outbound(const MessageId& id) const {
    std::lock_guard lock(s_->outbox_mutex);
    s_->outbox.erase(id);
}

void MessageStack::cleanup(Instant now) const {
    {
        std::lock_guard lock(s_->subscribers_mutex);
        for (auto it = s_->subscribers.begin(); it != s_->subscribers.end();) {
            if (!it->second.live()) {
                log::debug("Clearing orphaned subscription for message id {}", it->first);
                it = s_->subscribers.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::lock_guard lock(s_->inbox_mutex);
    s_->expire_reassemblies(now);
}

std::size_t MessageStack::pending_reassemblies() const {
    std::lock_guard lock(s_->inbox_mutex);
    return s_->pending.size();
}

std::size_t MessageStack::reply_subscriptions() const {
    std::lock_guard lock(s_->subscribers_mutex);
    return s_->subscribers.size();
}

std::size_t MessageStack::inbox_size() const {
    std::lock_guard lock(s_->inbox_mutex);
    return s_->complete.size();
}

std::size_t MessageStack::inbox_held_messages() const {
    std::lock_guard lock(s_->inbox_mutex);
    return s_->held_count;
}

std::uint64_t MessageStack::inbox_held_bytes() const {
    std::lock_guard lock(s_->inbox_mutex);
    return s_->held_bytes;
}

// --- HeldMessage and ReplyReceiver ---------------------------------------------------------

HeldMessage::HeldMessage(std::weak_ptr<detail::MessageStackState> state, Kind kind,
                         std::uint64_t place, ReceivedMessage message)
    : state_(std::move(state)),
      kind_(kind),
      place_(place),
      settled_(false),
      message_(std::move(message)) {}

HeldMessage::HeldMessage(HeldMessage&& other) noexcept
    : state_(std::move(other.state_)),
      kind_(other.kind_),
      place_(other.place_),
      settled_(other.settled_),
      message_(std::move(other.message_)) {
    other.settled_ = true;
}

HeldMessage& HeldMessage::operator=(HeldMessage&& other) noexcept {
    if (this != &other) {
        give_back();
        state_ = std::move(other.state_);
        kind_ = other.kind_;
        place_ = other.place_;
        settled_ = other.settled_;
        message_ = std::move(other.message_);
        other.settled_ = true;
    }
    return *this;
}

HeldMessage::~HeldMessage() {
    give_back();
}

void HeldMessage::commit() {
    if (settled_) {
        return;
    }
    settled_ = true;
    if (auto state = state_.lock()) {
        state->commit(kind_, message_);
    }
}

ReceivedMessage HeldMessage::take() {
    commit();
    return std::move(message_);
}

void HeldMessage::give_back() noexcept {
    if (settled_) {
        return;
    }
    settled_ = true;
    if (auto state = state_.lock()) {
        try {
            state->give_back(kind_, place_, std::move(message_));
        } catch (const std::exception& e) {
            log::error({{"message.id", message_.id}}, "Could not give a message back: {}",
                       e.what());
        }
    }
}

ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
        give_back_buffered();
        rx_ = std::move(other.rx_);
        state_ = std::move(other.state_);
    }
    return *this;
}

ReplyReceiver::~ReplyReceiver() {
    give_back_buffered();
}

// A reply that came while nobody took it is not lost with the receiver: new replies are
// refused first (they then go to the inbox themselves), then what came is moved there.
void ReplyReceiver::give_back_buffered() {
    rx_.close();
    auto state = state_.lock();
    while (auto item = rx_.try_receive()) {
        if (state) {
            try {
                state->give_back_reply(std::move(*item));
            } catch (const std::exception& e) {
                log::error("Could not keep a reply in the inbox: {}", e.what());
            }
        }
    }
}

std::optional<ReceivedMessage> ReplyReceiver::try_receive() {
    auto item = rx_.try_receive();
    if (!item) {
        return std::nullopt;
    }
    return std::move(*item);
}

std::optional<HeldMessage> ReplyReceiver::try_hold() {
    auto item = rx_.try_receive();
    if (!item) {
        return std::nullopt;
    }
    return HeldMessage(state_, HeldMessage::Kind::reply, 0, std::move(*item));
}

asio::awaitable<std::optional<HeldMessage>> ReplyReceiver::async_hold() {
    auto item = co_await rx_.async_receive();
    if (!item) {
        co_return std::nullopt;
    }
    co_return HeldMessage(state_, HeldMessage::Kind::reply, 0, std::move(*item));
}

}  // namespace ravelnet
