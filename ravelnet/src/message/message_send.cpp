// The sending side: the outbox, each message's sender task, and what the destination answers
// (ACKs, refusals, READ).
#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/clock_timer.hpp"
#include "ravelnet/crypto/blake3.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/task.hpp"
#include "state.hpp"

namespace ravelnet {
namespace detail {
namespace {

constexpr const char* kSenderTask = "message.sender";

// A message still under way (Pending or Sending) ends as Aborted; false when it had ended.
bool abort_under_way(OutboundMessage& m) {
    // Received and Read are left as they are, so a late refusal or the give-up time cannot turn a
    // delivered message into a failed one. Callers use the false result to stop without sending or
    // logging anything.
    if (m.state != OutboundState::Pending && m.state != OutboundState::Sending) {
        return false;
    }
    m.state = OutboundState::Aborted;
    return true;
}

// One coroutine runs for each pushed message, in two phases. Until the give-up time it calls
// sender_tick at each send tick; then it aborts what is unfinished, waits one more give-up period
// and erases the entry. With a send tick of 1 s and a give-up time of 10 s, ticks fall at 1 to 9
// s, the abort at 10 s and the removal at 20 s.
asio::awaitable<void> run_sender(std::weak_ptr<MessageStackState> weak, MessageId id,
                                 MessageTimings timings) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The reference stays valid across suspensions because timings is taken by value and so lives
    // in the coroutine frame.
    const TimeSource& clock = timings.clock;
    const Instant start = clock.now();
    Instant next_send = start + timings.send_tick;
    Instant give_up_at = start + timings.give_up;
    bool closing = false;
    for (;;) {
        auto wait =
            wait_until(timer, clock, closing ? give_up_at : std::min(next_send, give_up_at));
        const boost::system::error_code ec = co_await std::move(wait);
        // The state is locked only after the wait and released at the end of each round, so a
        // sleeping sender does not keep the stack alive. When the stack is gone, the task ends
        // here.
        auto state = weak.lock();
        if (!state || ec) {
            co_return;
        }
        const Instant now = clock.now();
        // Checked before the tick: when both fall due at the same instant, the message is given up
        // and not sent once more.
        if (now >= give_up_at) {
            if (closing) {
                // The entry outlived the give-up by one period, so message_status could still
                // report the outcome and a late READ could still be recorded. From here on the id
                // is unknown.
                MessageStack(state).remove_outbound(id);
                co_return;
            }
            closing = true;
            handle_item(kSenderTask, [&] { state->give_up_tick(id); });
            give_up_at += timings.give_up;
            continue;
        }
        handle_item(kSenderTask, [&] { state->sender_tick(id, now); });
        // The next tick counts from the planned time, so small delays do not add up. A task that
        // is a whole tick late starts afresh from now instead of firing the missed ticks in a row.
        // With a 1 s tick planned for 5 s, waking at 5.3 s gives 6 s next, and waking at 7.5 s
        // gives 8.5 s.
        next_send += timings.send_tick;
        if (next_send <= now) {
            next_send = now + timings.send_tick;
        }
    }
}

}  // namespace

// Registers the message, sends its INIT at once and leaves the rest to a sender task, so success
// means queued, not delivered. The order matters: subscription first, then the outbox entry, then
// the packet, because an answer may arrive as soon as the INIT has left.
Result<PushedMessage, PushMessageError> MessageStackState::push_message(
    const Address& dst, std::vector<std::uint8_t> data, Topic topic,
    MessageClock::duration try_duration, bool subscribe_reply, std::optional<MessageId> reply_to) {
    // A topic of length 255 passes and 256 is refused, before a subscription or an outbox entry
    // exists that would need undoing.
    if (topic.size() > 255) {
        return unexpected(PushMessageError::TopicTooLarge);
    }
    OutboundMessage m;
    // A reply travels under the id of the message it answers; is_reply then makes init_packet add
    // the reply flag.
    m.id = reply_to ? *reply_to : MessageId::random();
    m.src = Address(node_address);
    m.dst = dst;
    m.topic = std::move(topic);
    m.data = std::move(data);
    m.is_reply = reply_to.has_value();
    m.retransmit = timings.chunk_retransmit;
    // Wall-clock times, since message_status reports them as Unix seconds. The sender task
    // measures its waits with the clock in timings instead.
    m.created = std::chrono::system_clock::now();
    m.deadline =
        m.created + std::chrono::duration_cast<std::chrono::system_clock::duration>(try_duration);
    // Copied now because m is moved into the outbox below, while the id is still needed for the
    // task and the result.
    const MessageId id = m.id;

    PushedMessage result{id, std::nullopt};
    if (subscribe_reply) {
        auto [tx, rx] = Channel<ReceivedMessage>::bounded(1);
        std::lock_guard lock(subscribers_mutex);
        auto& sub = subscribers[id];
        // Pushes under the same id to the same peer share one subscription and add their senders
        // to it. A fresh entry has no senders and takes dst as its peer; a different peer replaces
        // the old one, and the senders that waited for it are dropped.
        if (sub.senders.empty() || sub.peer != dst) {
            sub.senders.clear();
            sub.peer = dst;
        }
        sub.senders.push_back(std::move(tx));
        result.reply.emplace(std::move(rx), weak_from_this());
    }
    // Built while m is still a local, so no lock is needed and nothing has to be read back from
    // the outbox.
    PacketBuffer init = init_packet(m);
    const Address src = m.src;
    {
        std::lock_guard lock(outbox_mutex);
        // The entry must be in place before send, because an ACK whose id is not in the outbox is
        // ignored. An earlier entry under the same id, possible with replies, is replaced.
        outbox.insert_or_assign(id, std::move(m));
    }
    send(src, dst, std::move(init));
    // The first tick comes one send tick later and repeats the INIT if it has not been
    // acknowledged by then.
    spawn_item(executor, kSenderTask, run_sender(weak_from_this(), id, timings));
    return result;
}

PacketBuffer MessageStackState::init_packet(const OutboundMessage& m) {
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

// The chunk must lie within m.data, since subspan has undefined behaviour past the end; apply_ack
// cuts the chunks so that this holds. On an error the callers leave the chunk's status and send
// time unchanged.
Result<PacketBuffer, InsufficientChunkSpace> MessageStackState::chunk_packet(
    const OutboundMessage& m, const Chunk& c) {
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

PacketBuffer MessageStackState::done_packet(OutboundMessage& m) {
    // Hashed on first use and kept, because the DONE may be repeated at each tick and the data
    // does not change after the push.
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

// Does one round for one message: repeats the INIT while Pending, sends or resends chunks while
// Sending, and sends the DONE when nothing is left to acknowledge. In the other states, or when
// the entry is gone, it sends nothing. Packets are gathered under the lock and sent after it is
// released.
void MessageStackState::sender_tick(const MessageId& id, Instant now) {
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
            // New chunks go only while fewer than the window are unacknowledged, and only those
            // are ever sent again: what is in flight is bounded, and so is every resend round.
            const auto in_flight_at_start = static_cast<std::size_t>(
                std::count_if(m.chunks.begin(), m.chunks.end(),
                              [](const Chunk& c) { return c.status == Chunk::Status::Sent; }));
            std::size_t in_flight = in_flight_at_start;
            // Stays true for a message without data, which has no chunks, so its DONE goes out on
            // the first tick after the INIT is acknowledged.
            bool all_acked = true;
            bool resent = false;
            // With a window of 4, chunks 0 and 1 in flight and chunks 2 to 9 unsent, in_flight
            // starts at 2. Chunks 2 and 3 are sent, which brings it to 4, and 4 to 9 wait for a
            // later tick or an ACK.
            for (auto& c : m.chunks) {
                if (c.status == Chunk::Status::Acked) {
                    continue;
                }
                all_acked = false;
                if (c.status == Chunk::Status::Sent) {
                    // The wait is checked only at ticks, so the real gap between two sends of a
                    // chunk can be up to about one tick longer than m.retransmit.
                    if (now - c.sent_at < m.retransmit) {
                        continue;
                    }
                    // A resend does not raise in_flight, because the chunk was already counted as
                    // Sent.
                    resent = true;
                } else if (in_flight >= limits.max_chunks_in_flight) {
                    continue;
                } else {
                    ++in_flight;
                    // Unsent chunks are taken in index order, so this points just past the newest
                    // one; apply_ack continues from there when an ACK frees a place.
                    m.next_unsent = static_cast<std::size_t>(c.index) + 1;
                }
                auto packet = chunk_packet(m, c);
                if (!packet) {
                    log::error("Failed to generate and send chunk: {}", packet.error().to_string());
                    continue;
                }
                out.push_back(std::move(*packet));
                c.status = Chunk::Status::Sent;
                c.sent_at = now;
            }
            // No acknowledgement came since the last round (it would have reset the wait):
            // the next round waits twice as long.
            if (resent) {
                // The wait doubles once per round, however many chunks were resent. From 1 s with
                // a maximum of 5 s it goes 2 s, 4 s, then stays at 5 s until a new chunk ACK
                // resets it.
                m.retransmit = std::min(m.retransmit * 2, timings.chunk_retransmit_max);
            }
            // The last chunk ACK does not trigger the DONE itself; the next tick does, and later
            // ticks repeat it until its ACK or a READ changes the state.
            if (all_acked) {
                out.push_back(done_packet(m));
            }
        }
    }
    for (auto& packet : out) {
        send(src, dst, std::move(packet));
    }
}

// Ends a message that is still under way and tells the destination with an ABORT. For one that was
// received, read or already aborted, no packet goes out.
void MessageStackState::give_up_tick(const MessageId& id) {
    Address src;
    Address dst;
    {
        std::lock_guard lock(outbox_mutex);
        auto it = outbox.find(id);
        if (it == outbox.end() || !abort_under_way(it->second)) {
            return;
        }
        // Copied because the entry may be changed or erased once the lock is released.
        src = it->second.src;
        dst = it->second.dst;
    }
    send(src, dst, finish(header_only(id, Flags::kAbort)));
}

void MessageStackState::handle_message_reply(MessagePacket packet, const AddressV6& src,
                                             Instant now) {
    const Flags flags = packet.flags();
    // Flags and id are read first, since the packet is moved into MessageChunk::parse further
    // down.
    const MessageId id = packet.message_id();
    // ABORT counts as a refusal only when it stands without INIT, CHUNK or DONE. With one of those
    // flags the packet is handled as an acknowledgement.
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
    // INIT takes precedence over CHUNK here exactly as in apply_ack. Both must keep that order,
    // because apply_ack dereferences chunk_idx without checking that it is set.
    if (!flags.init() && flags.chunk()) {
        auto chunk = MessageChunk::parse(std::move(packet));
        if (!chunk) {
            log::debug("Dropping CHUNK ACK which is too short");
            return;
        }
        chunk_idx = chunk->chunk_idx();
    }
    std::optional<PacketBuffer> next;
    Address next_src;
    {
        std::lock_guard lock(outbox_mutex);
        // The pointer leads into the outbox and is good only under this lock, so the source
        // address is copied out for the send below.
        OutboundMessage* found =
            sent_message(id, src, "Dropping ACK from a node the message was not sent to");
        if (found == nullptr) {
            return;
        }
        next = apply_ack(*found, flags, chunk_idx, now);
        next_src = found->src;
    }
    if (next) {
        send(next_src, Address(src), std::move(*next));
    }
}

// Under outbox_mutex. An acknowledgement of `m`; a chunk to send at once when it made room in
// the window, so that acknowledgements, not the send tick, set the pace.
std::optional<PacketBuffer> MessageStackState::apply_ack(OutboundMessage& m, Flags flags,
                                                         std::optional<std::uint64_t> chunk_idx,
                                                         Instant now) {
    if (flags.init()) {
        // A repeated INIT ACK must not get past this point: it would rebuild the chunk list and
        // forget which chunks were acknowledged.
        if (m.state != OutboundState::Pending) {
            log::debug("Dropping INIT ACK for message not in init state");
            return std::nullopt;
        }
        m.state = OutboundState::Sending;
        m.chunks.clear();
        m.next_unsent = 0;
        const std::uint64_t len = m.data.size();
        m.chunks.reserve(static_cast<std::size_t>(div_ceil(len, kMessageChunkSize)));
        // Each chunk's index equals its position in the vector, which the lookup by chunk_idx
        // relies on; the last one may be shorter. If the chunk size were 1000, 2500 bytes would
        // give offsets 0, 1000 and 2000 with sizes 1000, 1000 and 500. No chunk is sent here: the
        // next tick fills the window.
        for (std::uint64_t offset = 0, i = 0; offset < len; offset += kMessageChunkSize, ++i) {
            m.chunks.push_back(Chunk{i, offset, std::min(len - offset, kMessageChunkSize)});
        }
    } else if (flags.chunk()) {
        if (m.state != OutboundState::Sending) {
            log::debug("Dropping CHUNK ACK for message not being transmitted");
            return std::nullopt;
        }
        // The index comes from the network, so it is checked as a 64-bit value before it is
        // narrowed and used.
        if (*chunk_idx >= m.chunks.size()) {
            log::debug("Dropping CHUNK ACK for message because ACK'ed chunk is out of bounds");
            return std::nullopt;
        }
        auto& chunk = m.chunks[static_cast<std::size_t>(*chunk_idx)];
        // A duplicate ACK neither resets the pace nor releases another chunk. Each newly
        // acknowledged chunk lets at most one unsent chunk go.
        if (chunk.status != Chunk::Status::Acked) {
            // The receiver answers again: resends go back to their first pace.
            chunk.status = Chunk::Status::Acked;
            m.retransmit = timings.chunk_retransmit;
            if (m.next_unsent < m.chunks.size()) {
                Chunk& unsent = m.chunks[m.next_unsent];
                auto packet = chunk_packet(m, unsent);
                if (packet) {
                    unsent.status = Chunk::Status::Sent;
                    unsent.sent_at = now;
                    ++m.next_unsent;
                    return std::move(*packet);
                }
            }
        }
    } else {
        if (m.state != OutboundState::Sending) {
            log::debug("Dropping DONE ACK for message which is not being transmitted");
            return std::nullopt;
        }
        // From now on sender_tick has nothing to send; the entry stays for a READ and for status
        // queries until the sender task removes it.
        m.state = OutboundState::Received;
    }
    return std::nullopt;
}

// The destination refused the message (its inbox is full, or it does not know the message):
// it fails now rather than after the give-up time.
void MessageStackState::handle_refusal(const MessageId& id, const AddressV6& src) {
    std::lock_guard lock(outbox_mutex);
    OutboundMessage* m =
        sent_message(id, src, "Dropping refusal from a node the message was not sent to");
    // Unlike give_up_tick, this sends no ABORT back, as the destination itself ended the message.
    // The sender task goes on, but its ticks find nothing to do until it erases the entry.
    if (m == nullptr || !abort_under_way(*m)) {
        return;
    }
    log::debug({{"message.id", id}}, "Receiver refused the message");
}

// Under outbox_mutex. The outgoing message `id` when `src` is the node it was sent to: only
// that node can move it forward, or end it.
OutboundMessage* MessageStackState::sent_message(const MessageId& id, const AddressV6& src,
                                                 log::FormatString<> wrong_sender) {
    // The result may be used only while the lock is held. Null means either an unknown id, passed
    // over silently, or a packet from another node, which is logged.
    auto it = outbox.find(id);
    if (it == outbox.end()) {
        return nullptr;
    }
    if (it->second.dst != Address(src)) {
        log::debug({{"message.id", id}, {"packet.src", src}}, wrong_sender);
        return nullptr;
    }
    return &it->second;
}

void MessageStackState::handle_read(const MessageId& id, const AddressV6& src) {
    std::lock_guard lock(outbox_mutex);
    auto it = outbox.find(id);
    if (it != outbox.end() && it->second.dst != Address(src)) {
        log::debug({{"message.id", id}, {"packet.src", src}},
                   "Got READ for message from a node it was not sent to");
        return;
    }
    // A READ may overtake the acknowledgement of the DONE. Once every chunk is acknowledged
    // the DONE has gone, and only a complete message is read: "received, then read".
    const auto done_sent = [](const OutboundMessage& m) {
        // For a message without chunks all_of is true, so a READ is accepted as soon as its INIT
        // has been acknowledged.
        return m.state == OutboundState::Sending &&
               std::all_of(m.chunks.begin(), m.chunks.end(),
                           [](const Chunk& c) { return c.status == Chunk::Status::Acked; });
    };
    if (it != outbox.end() &&
        (it->second.state == OutboundState::Received || done_sent(it->second))) {
        log::debug("Receiver confirmed READ of message {}", id);
        // Final: a second READ finds neither condition true and is only logged.
        it->second.state = OutboundState::Read;
    } else {
        log::debug("Got READ for message which is not in received state");
    }
}

}  // namespace detail

Result<PushedMessage, PushMessageError> MessageStack::push_message(
    const Address& dst, std::vector<std::uint8_t> data, Topic topic,
    MessageClock::duration try_duration, bool subscribe_reply,
    std::optional<MessageId> reply_to) const {
    return s_->push_message(dst, std::move(data), std::move(topic), try_duration, subscribe_reply,
                            reply_to);
}

// Sends with an empty topic and without a reply subscription. The returned id equals reply_to,
// since a reply keeps the id it answers.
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

// Takes a snapshot under the outbox lock. Empty means the id was never pushed or its sender task
// has already removed it.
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
            // Counted afresh on each call, and only in this state; in the others the counts keep
            // their initial values. Of 10 chunks with 3 acknowledged and 4 in flight, it reports
            // pending 3, sent 4, acked 3.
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
        // The cast drops fractions of a second.
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    };
    return MessageInfo{m.dst, progress, unix_seconds(m.created), unix_seconds(m.deadline),
                       m.data.size()};
}

void MessageStack::sender_tick(const MessageId& id, Instant now) const {
    s_->sender_tick(id, now);
}

void MessageStack::give_up_tick(const MessageId& id) const {
    s_->give_up_tick(id);
}

// Erasing an id that is not there does nothing, so the sender task need not check first.
void MessageStack::remove_outbound(const MessageId& id) const {
    std::lock_guard lock(s_->outbox_mutex);
    s_->outbox.erase(id);
}

}  // namespace ravelnet
