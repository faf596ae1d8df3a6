#pragma once
// The message stack: chunked, acknowledged end-to-end messages between overlay nodes, with
// topic allow lists, an inbox, replies and forwarding to local Unix sockets.
//
// The protocol decisions are plain synchronous methods that take the current instant
// (handle_packet, sender_tick, give_up_tick, cleanup); the tasks started by create() only
// drive them from timers and the packet channel. Packets leave through a MessageTransport,
// which the node wires to the data plane and tests to an in-memory link.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <nlohmann/json.hpp>

#include "ravelnet/channel.hpp"
#include "ravelnet/clock.hpp"
#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/message/incoming_packet.hpp"
#include "ravelnet/message/packet.hpp"
#include "ravelnet/message/topic_config.hpp"
#include "ravelnet/result.hpp"
#include "ravelnet/subnet.hpp"
#include "ravelnet/timings.hpp"

namespace ravelnet {

// The node's monotonic clock.
using MessageClock = Clock;

// Hop limit of every message packet.
inline constexpr std::uint8_t kMessageHopLimit = 64;
// The sender cuts a message into chunks of this size ...
inline constexpr std::uint64_t kMessageChunkSize = 1300;
// ... and the receiver accepts chunks of at least this size (the last one may be smaller).
inline constexpr std::uint64_t kMinMessageChunkSize = 250;

// Every period of the message stack; tests scale them down.
struct MessageTimings {
    // A sender task wakes up this often to (re)send INIT, chunks or DONE.
    MessageClock::duration send_tick = std::chrono::milliseconds(100);
    // A message is given up (Aborted) after this long, and removed from the outbox after
    // twice this long.
    MessageClock::duration give_up = std::chrono::seconds(300);
    // A chunk without acknowledgement is sent again after this long. Each round of resends
    // that finds no acknowledgement since doubles the wait, up to chunk_retransmit_max; an
    // acknowledgement brings it back: a receiver that went away is not flooded.
    MessageClock::duration chunk_retransmit = std::chrono::seconds(1);
    MessageClock::duration chunk_retransmit_max = std::chrono::seconds(30);
    // Orphaned reply subscriptions and stale reassemblies are cleaned up this often.
    MessageClock::duration cleanup_interval = std::chrono::seconds(60);
    // A forward socket must accept the connection, and then answer, within this time each.
    MessageClock::duration socket_timeout = std::chrono::seconds(5);
    // How long the answer of a forward socket is tried to be delivered back.
    MessageClock::duration socket_reply_try_duration = std::chrono::seconds(300);
    // A reassembly that sees no packet for this long is dropped: its sender has given up.
    MessageClock::duration reassembly_timeout = std::chrono::seconds(300);
    // A reassembly that stored no new chunk for this long gives its room (in the inbox and
    // among the reassemblies) to a new message that needs it: its sender is likely dead, and
    // a live one learns of it at its next chunk, which is refused.
    MessageClock::duration reassembly_stall = std::chrono::seconds(15);
    // A completed message is remembered this long, so that its repeated DONE (our ACK was
    // lost) is answered again: as long as the sender keeps the message in its outbox.
    MessageClock::duration completed_retention = std::chrono::seconds(600);
    // Messages refused because the inbox is full are reported at most once per this period.
    MessageClock::duration inbox_full_log_interval = std::chrono::seconds(60);
    // The clock of the sender and cleanup tasks and of incoming packets (tests pass a manual
    // one). Forward sockets time out on the steady clock.
    TimeSource clock;

    // Every duration multiplied by num/den.
    MessageTimings scaled(std::int64_t num, std::int64_t den) const;
    // The send tick and the cleanup interval of the node's timings; the rest as above.
    static MessageTimings from(const Timings& timings) {
        MessageTimings t;
        t.send_tick = timings.message_send_tick;
        t.cleanup_interval = timings.message_cleanup_interval;
        return t;
    }
};

// Bounds on what remote nodes can make this node hold.
struct MessageLimits {
    // An INIT announcing more is refused. Above the 10 MiB of a management request, so that
    // every message the APIs accept can be received.
    std::uint64_t max_message_size = 16ull << 20;
    // Reassemblies in progress at once, and the sum of their announced lengths.
    std::size_t max_reassemblies = 256;
    std::uint64_t max_reassembly_bytes = 256ull << 20;
    // Reassemblies of one source address at once, so that one node cannot take the room of
    // all the others.
    std::size_t max_reassemblies_per_source = 32;
    // Chunks of one outgoing message sent and not yet acknowledged at once (about 330 kB).
    std::size_t max_chunks_in_flight = 256;
    // Messages being handed to forward sockets at once; more go to the inbox.
    std::size_t max_forward_tasks = 64;
    // A forward socket's answer is read up to this many bytes (it is sent back as a message).
    std::uint64_t max_socket_reply = 16ull << 20;
    // Completed messages remembered so that a repeated DONE (its ACK was lost) is answered.
    std::size_t max_completed_remembered = 4096;
    // What the inbox may hold: messages waiting to be read, plus those being received or
    // handed to a forward socket on their way there. Each message counts its data, its topic
    // and kInboxEntryOverhead bytes. A message that would pass either bound is refused before
    // it is acknowledged, so that its sender learns it failed.
    std::uint64_t max_inbox_bytes = 64ull << 20;
    std::size_t max_inbox_messages = 4096;
};

// The bookkeeping of one inbox message, counted against MessageLimits::max_inbox_bytes so that
// many small messages are bounded too.
inline constexpr std::uint64_t kInboxEntryOverhead = 256;

// Where the stack's packets go out, and what it needs to know of the router.
class MessageTransport {
  public:
    virtual ~MessageTransport() = default;
    // Sends one packet whose data header is written. Must not block; may drop.
    virtual void send(const boost::asio::ip::address_v6& src,
                      const boost::asio::ip::address_v6& dst, std::uint8_t hop_limit,
                      PacketBuffer packet) = 0;
    // The public key of the node owning `address`, when the router knows one.
    virtual std::optional<PublicKey> get_pubkey(const boost::asio::ip::address& address) const = 0;
};

// A message as an inbox read (or a reply subscriber) gets it.
struct ReceivedMessage {
    MessageId id;
    boost::asio::ip::address src_ip;
    PublicKey src_pk;
    boost::asio::ip::address dst_ip;
    PublicKey dst_pk;
    Topic topic;
    std::vector<std::uint8_t> data;
    bool is_reply = false;

    friend bool operator==(const ReceivedMessage&, const ReceivedMessage&) = default;
};

// Where an outgoing message stands.
struct TransmissionProgress {
    enum class State { Pending, Sending, Received, Read, Aborted };
    State state = State::Pending;
    // Only for Sending: chunks unsent, sent but not acknowledged, acknowledged.
    std::uint64_t pending = 0;
    std::uint64_t sent = 0;
    std::uint64_t acked = 0;

    friend bool operator==(const TransmissionProgress&, const TransmissionProgress&) = default;
};

// The status of one outgoing message.
struct MessageInfo {
    boost::asio::ip::address dst;
    TransmissionProgress state;
    std::int64_t created = 0;   // Unix seconds
    std::int64_t deadline = 0;  // Unix seconds
    std::uint64_t msg_len = 0;
};

// "pending", "received", "read", "aborted" or {"sending": {"pending", "sent", "acked"}}.
void to_json(nlohmann::ordered_json& j, const TransmissionProgress& progress);
// {"dst", "state", "created", "deadline", "msgLen"}, in this order.
void to_json(nlohmann::ordered_json& j, const MessageInfo& info);

enum class PushMessageError { TopicTooLarge };
std::string_view to_string(PushMessageError error) noexcept;

namespace detail {
struct MessageStackState;
}

// A message handed to one caller, kept until the caller confirms it has it: an answer that
// never reaches its caller must not lose the message. commit() ends the hold. Dropped without
// commit, the message goes back: an inbox message to its place in the inbox, unread (no READ
// was sent), and a reply to the inbox, as when nobody waited for it. A peek holds a copy and
// gives nothing back.
class HeldMessage {
  public:
    // Holds nothing (the value of a read that was cancelled).
    HeldMessage() = default;
    // A copy that nothing needs back, as a peek gives.
    explicit HeldMessage(ReceivedMessage copy) : settled_(false), message_(std::move(copy)) {}
    HeldMessage(HeldMessage&& other) noexcept;
    HeldMessage& operator=(HeldMessage&& other) noexcept;
    HeldMessage(const HeldMessage&) = delete;
    HeldMessage& operator=(const HeldMessage&) = delete;
    ~HeldMessage();

    const ReceivedMessage& message() const { return message_; }
    // The caller has the message: an inbox message leaves the inbox for good and its sender is
    // told it was read. A second call does nothing.
    void commit();
    // commit() and the message.
    ReceivedMessage take();

  private:
    friend struct detail::MessageStackState;
    friend class ReplyReceiver;
    enum class Kind { peek, inbox, reply };
    HeldMessage(std::weak_ptr<detail::MessageStackState> state, Kind kind, std::uint64_t place,
                ReceivedMessage message);
    void give_back() noexcept;

    std::weak_ptr<detail::MessageStackState> state_;
    Kind kind_ = Kind::peek;
    std::uint64_t place_ = 0;  // inbox order of an inbox message
    bool settled_ = true;      // committed, given back, moved from or empty
    ReceivedMessage message_;
};

// Waits for the reply to a pushed message. Dropping it with a reply that came but was not
// taken puts that reply in the inbox.
class ReplyReceiver {
  public:
    explicit ReplyReceiver(Receiver<ReceivedMessage> rx,
                           std::weak_ptr<detail::MessageStackState> state = {})
        : rx_(std::move(rx)), state_(std::move(state)) {}
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&& other) noexcept;
    ~ReplyReceiver();

    // The reply, or none when the stack dropped the subscription. Cancellable, so it can be
    // raced against a timer with `||`. These two hand the reply over for good: its sender is
    // told it was read.
    boost::asio::awaitable<std::optional<ReceivedMessage>> async_receive();
    // The reply when it has come already.
    std::optional<ReceivedMessage> try_receive();
    // The same, held: a reply whose hold is dropped uncommitted goes to the inbox.
    boost::asio::awaitable<std::optional<HeldMessage>> async_hold();
    std::optional<HeldMessage> try_hold();

  private:
    void give_back_buffered();

    Receiver<ReceivedMessage> rx_;
    std::weak_ptr<detail::MessageStackState> state_;
};

struct PushedMessage {
    MessageId id;
    std::optional<ReplyReceiver> reply;  // present when a reply was subscribed to
};

// The error of a message handed to a forward socket. `delivered` when the socket took the
// whole payload before the error (it did not answer): the message reached the application.
struct SocketError {
    std::string message;
    bool delivered = false;
    const std::string& what() const noexcept { return message; }
};

// Connects to the Unix socket, writes the payload, shuts down the writing side and reads the
// answer until the other side closes. Connecting and answering may take `timeout` each; an
// answer longer than `max_reply` bytes is refused.
boost::asio::awaitable<Result<std::vector<std::uint8_t>, SocketError>> forward_to_socket(
    std::vector<std::uint8_t> payload, std::filesystem::path path, MessageClock::duration timeout,
    std::uint64_t max_reply);

// A cheap, shared handle: copies see the same inbox, outbox, subscriptions and topics.
class MessageStack {
  public:
    // Starts the incoming-packet handler (over `packets`) and the cleanup task on `executor`.
    // Without a topic configuration every topic is accepted.
    static MessageStack create(boost::asio::any_io_executor executor,
                               std::shared_ptr<MessageTransport> transport,
                               PublicKey node_public_key, Receiver<IncomingMessagePacket> packets,
                               std::optional<TopicConfig> topics,
                               MessageTimings timings = MessageTimings{},
                               MessageLimits limits = MessageLimits{});

    // -- Sending --
    // Records the message, sends its INIT and starts its sender task. With `reply_to` the
    // message answers that id (the same id, flagged as a reply). With `subscribe_reply` the
    // result carries a receiver of the answer.
    Result<PushedMessage, PushMessageError> push_message(
        const boost::asio::ip::address& dst, std::vector<std::uint8_t> data, Topic topic,
        MessageClock::duration try_duration, bool subscribe_reply,
        std::optional<MessageId> reply_to = std::nullopt) const;
    // Sends `data` as the reply to the received message `reply_to`, without topic.
    MessageId reply_message(const MessageId& reply_to, const boost::asio::ip::address& dst,
                            std::vector<std::uint8_t> data,
                            MessageClock::duration try_duration) const;
    std::optional<MessageInfo> message_status(const MessageId& id) const;

    // -- Inbox --
    // Waits for the oldest complete message (with a topic: the oldest one of that topic) and
    // holds it (pop) or a copy of it (peek). Never holds the inbox lock while waiting; the
    // caller bounds the wait. A held message is hidden from other reads until it is committed
    // (it leaves the inbox and its sender is told it was read) or given back. A peek never
    // removes a message and never tells the sender, with or without a topic.
    boost::asio::awaitable<HeldMessage> hold_message(bool pop, std::optional<Topic> topic) const;
    // The same without waiting (a read with a time-out of zero still looks once: this).
    std::optional<HeldMessage> try_hold_message(bool pop, const std::optional<Topic>& topic) const;
    // The inbox message with this id, held (not a peek): a reader that looked at a message
    // first, stored it, and then takes it by its id loses nothing when it fails in between.
    // None when no visible inbox message has the id.
    std::optional<HeldMessage> try_hold_message_id(const MessageId& id) const;
    // hold_message and try_hold_message for a caller that has the message as soon as it is
    // returned: a pop is committed at once.
    boost::asio::awaitable<ReceivedMessage> message(bool pop, std::optional<Topic> topic) const;
    std::optional<ReceivedMessage> try_message(bool pop, const std::optional<Topic>& topic) const;

    // -- Topic configuration (under its read-write lock) --
    std::vector<Topic> topics() const;
    void add_topic_whitelist(const Topic& topic) const;
    void remove_topic_whitelist(const Topic& topic) const;
    void add_topic_whitelist_src(const Topic& topic, const Subnet& subnet) const;
    void remove_topic_whitelist_src(const Topic& topic, const Subnet& subnet) const;
    std::optional<std::vector<Subnet>> topic_allowed_sources(const Topic& topic) const;
    std::optional<std::filesystem::path> get_topic_forward_socket(const Topic& topic) const;
    void set_topic_forward_socket(const Topic& topic,
                                  std::optional<std::filesystem::path> path) const;
    // True when messages of unlisted topics are accepted.
    bool unconfigure_topic_action() const;
    void accept_unconfigured_topic(bool accept) const;

    // -- Protocol steps, driven by the tasks (public for tests) --
    // One packet from the data plane.
    void handle_packet(IncomingMessagePacket packet, MessageClock::time_point now) const;
    // One send tick of a message's sender task.
    void sender_tick(const MessageId& id, MessageClock::time_point now) const;
    // The give-up tick: Pending or Sending become Aborted (an ABORT goes out).
    void give_up_tick(const MessageId& id) const;
    // The second give-up tick: the entry leaves the outbox.
    void remove_outbound(const MessageId& id) const;
    // Drops reply subscriptions nobody waits on and reassemblies idle for too long.
    void cleanup(MessageClock::time_point now) const;

    // Counts, for tests and diagnostics.
    std::size_t pending_reassemblies() const;
    std::size_t reply_subscriptions() const;
    // Messages in the inbox that a read can see (held ones are not).
    std::size_t inbox_size() const;
    // What counts against the inbox bounds: messages and bytes (see MessageLimits).
    std::size_t inbox_held_messages() const;
    std::uint64_t inbox_held_bytes() const;

    explicit MessageStack(std::shared_ptr<detail::MessageStackState> state)
        : s_(std::move(state)) {}

  private:
    std::shared_ptr<detail::MessageStackState> s_;
};

}  // namespace ravelnet
