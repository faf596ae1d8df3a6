// The receiving side: INIT, CHUNK, DONE and ABORT of incoming messages, the topic checks, and the
// hand-over of completed messages to forward sockets.
#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/strand.hpp>

#include "ravelnet/crypto/blake3.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/task.hpp"
#include "state.hpp"

namespace ravelnet {
namespace detail {
namespace {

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
        } else if (answer.error().delivered) {
            // The application has the whole message; a reply is its choice. Keeping the
            // message in the inbox as well would deliver it twice.
            log::debug({{"message_id", job.message.id}, {"err", answer.error().message}},
                       "Socket took the message without a reply");
            state->forwarded(job.message);
        } else {
            log::error({{"err", answer.error().message}}, "Failed to forward message to socket");
            state->deliver_to_inbox(std::move(job.message));
        }
    };
    co_await handle_item_async("message.forward", forward);
    state->active_forwards.fetch_sub(1);
}

}  // namespace

asio::awaitable<void> run_incoming(std::weak_ptr<MessageStackState> weak,
                                   Receiver<IncomingMessagePacket> packets) {
    while (auto item = co_await packets.async_receive()) {
        auto state = weak.lock();
        if (!state) {
            co_return;
        }
        handle_item("message.incoming",
                    [&] { state->handle_packet(std::move(*item), state->timings.clock.now()); });
    }
    log::warn("Incoming message packet stream ended!");
}

void MessageStackState::handle_packet(IncomingMessagePacket in, Instant now) {
    auto parsed = MessagePacket::received(std::move(in.packet));
    if (!parsed) {
        log::debug("Dropping message packet which is too short");
        return;
    }
    MessagePacket packet = std::move(*parsed);
    const Flags flags = packet.flags();
    if (flags.ack()) {
        handle_message_reply(std::move(packet), in.src, now);
        return;
    }
    std::vector<Outgoing> out;
    std::optional<Completion> completion;
    if (flags.init()) {
        handle_init(std::move(packet), in.src, in.dst, now, out);
    } else if (flags.chunk()) {
        handle_chunk(std::move(packet), in.src, in.dst, now, out);
    } else if (flags.done()) {
        handle_done(std::move(packet), in.src, in.dst, now, out, completion);
    } else if (flags.read()) {
        handle_read(packet.message_id(), in.src);
    } else if (flags.abort()) {
        handle_abort(packet.message_id(), in.src);
    } else {
        log::debug("Received unknown message flags {}", flags.to_binary());
    }
    send_all(out);
    if (completion) {
        deliver(std::move(*completion));
    }
}

void MessageStackState::deliver(Completion completion) {
    ReceivedMessage& message = completion.message;
    if (!completion.waiters.empty()) {
        bool delivered = false;
        for (auto& waiter : completion.waiters) {
            if (waiter.try_send(message)) {
                delivered = true;
            }
        }
        if (delivered) {
            log::debug("Informed subscriber of message reply");
        } else {
            // The waiters left since the DONE was checked.
            give_back_reply(std::move(message));
        }
        return;
    }
    if (completion.forward) {
        log::debug("Forwarding message {} to socket {}", message.id, completion.forward->string());
        spawn_forward(ForwardJob{std::move(message), std::move(*completion.forward)});
        return;
    }
    std::lock_guard lock(inbox_mutex);
    append_inbox(std::move(message));
}

bool MessageStackState::topic_allowed(const Topic& topic, const AddressV6& src) const {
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
bool MessageStackState::answers_our_message(const MessageId& id, const AddressV6& src) const {
    const Address source(src);
    {
        std::lock_guard lock(outbox_mutex);
        auto it = outbox.find(id);
        if (it != outbox.end() && it->second.dst == source) {
            return true;
        }
    }
    return live_subscriber(id, src);
}

bool MessageStackState::live_subscriber(const MessageId& id, const AddressV6& src) const {
    std::lock_guard lock(subscribers_mutex);
    auto sub = subscribers.find(id);
    return sub != subscribers.end() && sub->second.peer == Address(src) && sub->second.live();
}

void MessageStackState::handle_init(MessagePacket packet, const AddressV6& src,
                                    const AddressV6& dst, Instant now, std::vector<Outgoing>& out) {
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
            log::debug("Dropping INIT message as we already have a complete message with this ID");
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
        // One source gets a share of the reassemblies, not all of them. Its INIT beyond that
        // share is not answered, so the sender tries again as its other messages end.
        if (!source_room(src)) {
            drop_stalled(now, src);
        }
        if (!source_room(src)) {
            log::debug({{"message.id", id}, {"message.src", Address(src)}},
                       "Dropping INIT as this source has too many messages being received");
            return;
        }
        // Room is taken in the inbox from the INIT on, so that a message is refused before
        // any of it is acknowledged. A reply that a subscriber waits for goes to the
        // subscriber; should the subscriber be gone by the DONE, room is looked for then.
        // Reassemblies that stopped making progress hold no room a live message needs.
        const bool reserve_room = !(is_reply && live_subscriber(id, src));
        const std::uint64_t cost = inbox_cost(length, topic.size());
        if (reserve_room && !inbox_has_room(cost)) {
            drop_stalled(now, std::nullopt);
        }
        if (reserve_room && !inbox_has_room(cost)) {
            refuse_full_inbox(id, src, dst, now, out);
            return;
        }
        if (!reassembly_room(length)) {
            expire_reassemblies(now);
            drop_stalled(now, std::nullopt);
        }
        if (!reassembly_room(length)) {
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
        r.last_progress = now;
        r.reserved = reserve_room;
        pending.emplace(key, std::move(r));
        pending_bytes += length;
        ++pending_per_source[src];
        if (reserve_room) {
            reserve(cost);
        }
    }
    out.push_back({dst, src, finish(std::move(init).into_reply())});
}

void MessageStackState::handle_chunk(MessagePacket packet, const AddressV6& src,
                                     const AddressV6& dst, Instant now,
                                     std::vector<Outgoing>& out) {
    auto parsed = MessageChunk::parse(std::move(packet));
    if (!parsed) {
        log::debug("Dropping CHUNK which is too short");
        return;
    }
    MessageChunk chunk = std::move(*parsed);
    {
        std::lock_guard lock(inbox_mutex);
        const PeerMessageKey key{src, chunk.message_id()};
        auto it = pending.find(key);
        if (it == pending.end()) {
            // We do not know this message (we restarted, or gave its room away): the sender
            // must stop now rather than resend it until it gives up. A late copy of a chunk of
            // a message that completed needs no answer.
            if (completed.count(key) == 0) {
                log::debug({{"message.id", key.second}}, "Refusing CHUNK for unknown message");
                refuse(key.second, src, dst, out);
            }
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
        if (slot == r.slots.end()) {
            r.last_progress = now;
        }
        r.slots[index].assign(data.begin(), data.end());
        r.stored = r.stored - replaced + size;
        r.slot_count = std::max(r.slot_count, index + 1);
        r.last_seen = now;
        r.checksum.reset();
    }
    out.push_back({dst, src, finish(std::move(chunk).into_reply())});
}

void MessageStackState::handle_done(MessagePacket packet, const AddressV6& src,
                                    const AddressV6& dst, Instant now, std::vector<Outgoing>& out,
                                    std::optional<Completion>& completion) {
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
        if (completed.count(key) != 0) {
            // Our ACK of this DONE got lost: the sender must learn that the message arrived.
            out.push_back({dst, src, finish(std::move(done).into_reply())});
        } else {
            // A message we do not know (we restarted): the sender stops now.
            log::debug({{"message.id", id}}, "Refusing DONE for unknown message");
            refuse(id, src, dst, out);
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
    // Hashed once per content: a stream of DONEs with a wrong checksum costs a comparison
    // each, not a pass over up to the largest message.
    if (!r.checksum) {
        Blake3Hasher hasher;
        for (auto& [index, bytes] : r.slots) {
            hasher.update(bytes);
        }
        r.checksum = hasher.finalize();
    }
    const auto& computed = *r.checksum;
    const auto expected = done.checksum();
    if (CRYPTO_memcmp(computed.data(), expected.data(), computed.size()) != 0) {
        log::debug("Message has wrong checksum, got {} expected {}", hex(expected), hex(computed));
        return;
    }
    auto src_pk = transport->get_pubkey(Address(src));
    if (!src_pk) {
        log::warn("No public key entry for IP we just received a message chunk from");
        return;
    }
    std::vector<std::uint8_t> data;
    data.reserve(static_cast<std::size_t>(r.length));
    for (auto& [index, bytes] : r.slots) {
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    ReceivedMessage message{id,       Address(src), *src_pk,         Address(r.dst),
                            node_key, r.topic,      std::move(data), r.is_reply};
    log::debug("Message {} reception complete", id);
    const bool reserved = r.reserved;
    const std::uint64_t cost = inbox_cost(message);

    // Who gets it is decided here; it is handed over once the DONE is acknowledged.
    std::vector<Sender<ReceivedMessage>> waiters;
    bool subscribed = false;
    {
        std::lock_guard sub_lock(subscribers_mutex);
        auto sub = subscribers.find(id);
        if (sub != subscribers.end() && sub->second.peer == Address(src)) {
            subscribed = true;
            if (sub->second.live()) {
                waiters = std::move(sub->second.senders);
            } else {
                log::debug("Subscriber quit before we could send the reply");
            }
            subscribers.erase(sub);
        }
    }
    const bool to_waiters = !waiters.empty();
    if (!to_waiters && !reserved) {
        // A reply whose subscriber left since its INIT: it needs room in the inbox now.
        if (!inbox_has_room(cost)) {
            release(it);
            refuse_full_inbox(id, src, dst, now, out);
            return;
        }
        reserve(cost);
    } else if (to_waiters && reserved) {
        unreserve(cost);
    }
    // The room, if any, passes from the reassembly to the message.
    it->second.reserved = false;
    release(it);
    remember_completed(key, now);

    completion = Completion{std::move(message), std::move(waiters), std::nullopt};
    if (!to_waiters && !subscribed) {
        // A reply whose subscriber quit goes to the inbox.
        std::optional<std::filesystem::path> path;
        {
            std::shared_lock topics_lock(topics_mutex);
            path = topics.get_topic_forward_socket(completion->message.topic);
        }
        if (path && active_forwards.load() < limits.max_forward_tasks) {
            completion->forward = std::move(path);
        } else if (path) {
            log::debug({{"message.id", id}},
                       "Too many messages being forwarded, keeping the message in the inbox");
        }
    }
    out.push_back({dst, src, finish(std::move(done).into_reply())});
}

void MessageStackState::handle_abort(const MessageId& id, const AddressV6& src) {
    std::lock_guard lock(inbox_mutex);
    auto it = pending.find({src, id});
    if (it != pending.end()) {
        release(it);
        log::debug("Dropping pending message because we received an ABORT");
    }
}

// Under inbox_mutex. Whether one more reassembly announcing `length` bytes stays within the
// caps.
bool MessageStackState::reassembly_room(std::uint64_t length) const {
    return pending.size() < limits.max_reassemblies &&
           limits.max_reassembly_bytes - pending_bytes >= length;
}

// Under inbox_mutex. Whether `src` may begin one more reassembly.
bool MessageStackState::source_room(const AddressV6& src) const {
    auto it = pending_per_source.find(src);
    return it == pending_per_source.end() || it->second < limits.max_reassemblies_per_source;
}

// Under inbox_mutex. Drops the reassemblies (of `source` only, when given) that stored nothing
// new for reassembly_stall, for a new message that needs their room. Their senders learn it at
// their next chunk, which is refused.
void MessageStackState::drop_stalled(Instant now, const std::optional<AddressV6>& source) {
    for (auto it = pending.begin(); it != pending.end();) {
        auto next = std::next(it);
        if ((!source || it->first.first == *source) &&
            now - it->second.last_progress >= timings.reassembly_stall) {
            log::debug({{"message.id", it->second.id}, {"message.src", Address(it->first.first)}},
                       "Dropping stalled pending message to make room");
            release(it);
        }
        it = next;
    }
}

void MessageStackState::release(std::map<PeerMessageKey, Reassembly>::iterator it) {
    if (auto count = pending_per_source.find(it->first.first);
        count != pending_per_source.end() && --count->second == 0) {
        pending_per_source.erase(count);
    }
    pending_bytes -= it->second.length;
    if (it->second.reserved) {
        unreserve(inbox_cost(it->second.length, it->second.topic.size()));
    }
    pending.erase(it);
}

void MessageStackState::expire_reassemblies(Instant now) {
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
        forget_oldest_completed();
    }
}

// The oldest entry of the order leaves; its key leaves the map too unless it was completed
// again since (then a later entry of the order stands for it).
void MessageStackState::forget_oldest_completed() {
    auto found = completed.find(completed_order.front().first);
    if (found != completed.end() && found->second == completed_order.front().second) {
        completed.erase(found);
    }
    completed_order.pop_front();
}

void MessageStackState::remember_completed(const PeerMessageKey& key, Instant now) {
    completed[key] = now;
    completed_order.emplace_back(key, now);
    while (completed_order.size() > limits.max_completed_remembered) {
        forget_oldest_completed();
    }
}

void MessageStackState::spawn_forward(ForwardJob job) {
    active_forwards.fetch_add(1);
    // On its own strand: the socket operations race timers, and a slow socket must not hold
    // up the incoming handler.
    spawn_item(asio::make_strand(executor), "message.forward",
               run_forward(shared_from_this(), std::move(job)));
}

}  // namespace detail

void MessageStack::handle_packet(IncomingMessagePacket packet, Instant now) const {
    s_->handle_packet(std::move(packet), now);
}

std::size_t MessageStack::pending_reassemblies() const {
    std::lock_guard lock(s_->inbox_mutex);
    return s_->pending.size();
}

}  // namespace ravelnet
