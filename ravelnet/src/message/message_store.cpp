// The inbox: its bounds, the reads that hold a message until the caller has it, and what a
// dropped hold or reply receiver gives back.
#include <algorithm>
#include <mutex>
#include <utility>

#include "ravelnet/log.hpp"
#include "state.hpp"

namespace ravelnet {
namespace detail {

bool MessageStackState::inbox_has_room(std::uint64_t cost) const {
    return held_count < limits.max_inbox_messages && held_bytes <= limits.max_inbox_bytes &&
           cost <= limits.max_inbox_bytes - held_bytes;
}

void MessageStackState::reserve(std::uint64_t cost) {
    ++held_count;
    held_bytes += cost;
}

void MessageStackState::unreserve(std::uint64_t cost) {
    RAVELNET_EXPECT(held_count > 0 && held_bytes >= cost,
                    "only what was counted against the inbox is released; qed");
    --held_count;
    held_bytes -= cost;
}

// Refuses a message the inbox has no room for: the sender is told at once (an ACK with
// ABORT), before anything acknowledged the message, so that its status shows it failed.
// Reported once per interval, not per message: a full inbox may see many.
void MessageStackState::refuse_full_inbox(const MessageId& id, const AddressV6& src,
                                          const AddressV6& dst, Instant now,
                                          std::vector<Outgoing>& out) {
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
    refuse(id, src, dst, out);
}

// The header-only ACK+ABORT: the sender marks the message aborted at once.
void MessageStackState::refuse(const MessageId& id, const AddressV6& src, const AddressV6& dst,
                               std::vector<Outgoing>& out) {
    out.push_back(
        {dst, src,
         finish(header_only(id, static_cast<std::uint16_t>(Flags::kAck | Flags::kAbort)))});
}

// Appends a message already counted against the bounds.
void MessageStackState::append_inbox(ReceivedMessage message) {
    complete.push_back(InboxEntry{next_place++, std::move(message)});
    notify_inbox();
}

// A held message comes back to its place.
void MessageStackState::put_back(std::uint64_t place, ReceivedMessage message) {
    auto at = std::lower_bound(complete.begin(), complete.end(), place,
                               [](const InboxEntry& e, std::uint64_t p) { return e.place < p; });
    complete.insert(at, InboxEntry{place, std::move(message)});
    notify_inbox();
}

void MessageStackState::notify_inbox() {
    for (auto& waiter : inbox_waiters) {
        (void)waiter.try_send(std::monostate{});
    }
    inbox_waiters.clear();
}

// Under inbox_mutex. A pop holds the message out of the inbox (still counted against its
// bounds) until it is committed or given back; a peek holds a copy.
std::optional<HeldMessage> MessageStackState::take_message(bool pop,
                                                           const std::optional<Topic>& topic) {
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
    HeldMessage held(weak_from_this(), HeldMessage::Kind::inbox, it->place, std::move(it->message));
    complete.erase(it);
    return held;
}

// Under inbox_mutex.
std::optional<HeldMessage> MessageStackState::take_message_id(const MessageId& id) {
    auto it = std::find_if(complete.begin(), complete.end(),
                           [&](const auto& e) { return e.message.id == id; });
    if (it == complete.end()) {
        return std::nullopt;
    }
    HeldMessage held(weak_from_this(), HeldMessage::Kind::inbox, it->place, std::move(it->message));
    complete.erase(it);
    return held;
}

// A forwarded message whose socket failed: it was counted when it completed.
void MessageStackState::deliver_to_inbox(ReceivedMessage message) {
    std::lock_guard lock(inbox_mutex);
    append_inbox(std::move(message));
}

// A forwarded message the socket took: the application read it.
void MessageStackState::forwarded(const ReceivedMessage& message) {
    {
        std::lock_guard lock(inbox_mutex);
        unreserve(inbox_cost(message));
    }
    notify_read(message);
}

// A reply whose waiter went away. It was acknowledged already, so it is kept even past the
// bounds (these are few: one per waiter that left), and counted so that new messages wait.
void MessageStackState::give_back_reply(ReceivedMessage message) {
    log::debug({{"message.id", message.id}}, "Reply waiter went away, reply goes to the inbox");
    std::lock_guard lock(inbox_mutex);
    reserve(inbox_cost(message));
    append_inbox(std::move(message));
}

void MessageStackState::notify_read(const ReceivedMessage& message) const {
    log::debug("Notify sender we read message {}", message.id);
    send(message.dst_ip, message.src_ip, finish(header_only(message.id, Flags::kRead)));
}

// A reply taken by its waiting caller was read as much as an inbox message.
void MessageStackState::commit(HeldMessage::Kind kind, const ReceivedMessage& message) {
    if (kind == HeldMessage::Kind::peek) {
        return;
    }
    if (kind == HeldMessage::Kind::inbox) {
        std::lock_guard lock(inbox_mutex);
        unreserve(inbox_cost(message));
    }
    notify_read(message);
}

void MessageStackState::give_back(HeldMessage::Kind kind, std::uint64_t place,
                                  ReceivedMessage message) {
    if (kind == HeldMessage::Kind::inbox) {
        log::debug({{"message.id", message.id}},
                   "Reader went away, message stays in the inbox unread");
        std::lock_guard lock(inbox_mutex);
        put_back(place, std::move(message));
    } else if (kind == HeldMessage::Kind::reply) {
        give_back_reply(std::move(message));
    }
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

}  // namespace detail

asio::awaitable<HeldMessage> MessageStack::hold_message(bool pop,
                                                        std::optional<Topic> topic) const {
    return detail::read_inbox(s_, pop, std::move(topic));
}

std::optional<HeldMessage> MessageStack::try_hold_message(bool pop,
                                                          const std::optional<Topic>& topic) const {
    std::lock_guard lock(s_->inbox_mutex);
    return s_->take_message(pop, topic);
}

std::optional<HeldMessage> MessageStack::try_hold_message_id(const MessageId& id) const {
    std::lock_guard lock(s_->inbox_mutex);
    return s_->take_message_id(id);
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
    auto held = try_hold();
    if (!held) {
        return std::nullopt;
    }
    return held->take();
}

asio::awaitable<std::optional<ReceivedMessage>> ReplyReceiver::async_receive() {
    auto held = co_await async_hold();
    if (!held) {
        co_return std::nullopt;
    }
    co_return held->take();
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
