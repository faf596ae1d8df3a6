/*
 * Sets up the state shared by a message stack's handles and tasks, and holds the parts that both
 * sending and receiving lean on: the data header, the hand-over to the transport, periodic cleanup
 * and JSON output. create fills the state, then starts the incoming and cleanup tasks, and returns
 * a handle that points to it. The topic methods read or change one shared configuration under
 * topics_mutex, shared for reading and exclusive for changes. Cleanup works under the subscriber
 * and inbox locks, one after the other.
 */
#include "ravelnet/message/message_stack.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/clock_timer.hpp"
#include "ravelnet/crypto/blake3.hpp"
#include "ravelnet/data/data_header.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/task.hpp"
#include "state.hpp"

namespace ravelnet {

// Returns a copy with the listed durations multiplied by num / den; den must not be zero. A
// duration added to the struct must be listed here too, or it stays unscaled.
MessageTimings MessageTimings::scaled(std::int64_t num, std::int64_t den) const {
    MessageTimings t = *this;
    for (auto* d : {&t.send_tick, &t.give_up, &t.chunk_retransmit, &t.chunk_retransmit_max,
                    &t.cleanup_interval, &t.socket_timeout, &t.socket_reply_try_duration,
                    &t.reassembly_timeout, &t.reassembly_stall, &t.completed_retention,
                    &t.inbox_full_log_interval}) {
        *d = *d * num / den;
    }
    return t;
}

// Readers of this JSON must accept two shapes: a plain string for four of the states, and for
// Sending an object whose "sending" key holds the three chunk counts.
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
    // Reached only by a value outside the enumeration; it keeps the function from ending without a
    // return.
    return "TopicTooLarge";
}

namespace detail {

std::string hex(std::span<const std::uint8_t> bytes) {
    // Two digits per byte keep the text unambiguous: the bytes 1 and 171 become "01ab". An empty
    // span gives an empty string.
    return fmt::format("{:02x}", fmt::join(bytes, ""));
}

std::string topic_text(const Topic& topic) {
    // The bytes are copied as they are, with no check that they form readable text.
    return std::string(topic.begin(), topic.end());
}

std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) {
    // Rounds up without computing a + b - 1, which could overflow. 2500 by 1000 gives 2 + 1 = 3,
    // 2000 gives 2 and 0 gives 0; b must not be zero.
    return a / b + (a % b != 0 ? 1 : 0);
}

// The data header of a message packet: version 1, type message.
PacketBuffer finish(MessagePacket packet) {
    PacketBuffer buffer = std::move(packet).into_buffer();
    write_data_header(buffer, DataType::Message);
    return buffer;
}

MessagePacket header_only(const MessageId& id, std::uint16_t flags) {
    MessagePacket packet;
    packet.set_message_id(id);
    packet.set_flags(Flags{flags});
    return packet;
}

// Drops the packet with only a log line when either address is not IPv6, so the caller gets no
// error. A message pushed to an IPv4 address therefore stays Pending until its give-up time aborts
// it.
void MessageStackState::send(const Address& src, const Address& dst, PacketBuffer packet) const {
    if (!src.is_v6() || !dst.is_v6()) {
        log::debug("Can only send messages between two IPv6 addresses");
        return;
    }
    transport->send(src.to_v6(), dst.to_v6(), kMessageHopLimit, std::move(packet));
}

void MessageStackState::send_all(std::vector<Outgoing>& out) const {
    for (auto& o : out) {
        transport->send(o.src, o.dst, kMessageHopLimit, std::move(o.packet));
    }
    // Emptied so that the caller can reuse the vector without sending moved-from packets again.
    out.clear();
}

asio::awaitable<void> run_cleanup(std::weak_ptr<MessageStackState> weak,
                                  MessageClock::duration interval, TimeSource clock) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Counted from the end of the previous pass, so a slow cleanup delays the next one and
        // passes never pile up.
        auto wait = wait_until(timer, clock, clock.now() + interval);
        const boost::system::error_code ec = co_await std::move(wait);
        // Only a weak pointer is held during the wait, so this task does not keep the stack alive
        // and ends once the state is gone.
        auto state = weak.lock();
        if (!state || ec) {
            co_return;
        }
        handle_item("message.cleanup", [&] { MessageStack(state).cleanup(clock.now()); });
    }
}

}  // namespace detail

MessageStack MessageStack::create(asio::any_io_executor executor,
                                  std::shared_ptr<MessageTransport> transport,
                                  PublicKey node_public_key,
                                  Receiver<IncomingMessagePacket> packets,
                                  std::optional<TopicConfig> topics, MessageTimings timings,
                                  MessageLimits limits) {
    // The fields are all set before the tasks are spawned, because those tasks may start using the
    // state at once.
    auto s = std::make_shared<detail::MessageStackState>();
    s->executor = executor;
    s->transport = std::move(transport);
    s->node_key = node_public_key;
    s->node_address = node_public_key.address();
    s->timings = timings;
    s->limits = limits;
    s->topics = topics ? std::move(*topics) : TopicConfig{};
    spawn_task(executor, "message.incoming", detail::run_incoming(s, std::move(packets)));
    spawn_task(executor, "message.cleanup",
               detail::run_cleanup(s, timings.cleanup_interval, timings.clock));
    return MessageStack(std::move(s));
}

std::vector<Topic> MessageStack::topics() const {
    std::shared_lock lock(s_->topics_mutex);
    // Returns copies, so the caller can use them after the lock is released and later changes do
    // not show in them.
    std::vector<Topic> out;
    for (const auto& [topic, config] : s_->topics.whitelist()) {
        out.push_back(topic);
    }
    return out;
}

// The const covers only the handle: the change goes to the shared state and shows through other
// handles to the same stack.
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

// Empty optional means the topic is not in the whitelist, which differs from a whitelisted topic
// whose list of subnets is empty.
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

// Drops reply subscriptions that are no longer live, then expires reassemblies as of now. The
// inner block releases the subscriber lock before the inbox lock is taken, so the two are not held
// together.
void MessageStack::cleanup(Instant now) const {
    {
        std::lock_guard lock(s_->subscribers_mutex);
        for (auto it = s_->subscribers.begin(); it != s_->subscribers.end();) {
            if (!it->second.live()) {
                log::debug("Clearing orphaned subscription for message id {}", it->first);
                // erase returns the next iterator, hence the increment only in the other branch;
                // the id is logged before its entry goes.
                it = s_->subscribers.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::lock_guard lock(s_->inbox_mutex);
    s_->expire_reassemblies(now);
}

// Includes orphaned subscriptions that the next cleanup has yet to remove.
std::size_t MessageStack::reply_subscriptions() const {
    std::lock_guard lock(s_->subscribers_mutex);
    return s_->subscribers.size();
}

}  // namespace ravelnet
