#pragma once
// Multi-producer, single-consumer channel between tasks of the asynchronous runtime.
//
//     auto [tx, rx] = Channel<Item>::bounded(1000);   // or Channel<Item>::unbounded()
//
// Guarantees the rest of the system relies on:
//   - The receiver drains every buffered item after the last `Sender` is gone, then ends
//     (`async_receive` returns std::nullopt, `try_receive` reports `closed`).
//   - A send to a dropped or closed receiver fails and hands the item back.
//   - `async_send` on a full bounded channel waits for room; `try_send` fails with `full`.
//   - Senders and the receiver may live on any executor or thread; a waiting operation is
//     completed on its own executor, never inline in the thread that woke it. Woken on a
//     thread of its own context, it runs there once the waking handler returns; a task that
//     keeps finding its channels ready leaves its thread for a turn every so often, so what it
//     woke is not held up for long.
//   - Waits are cancellable, so a time-out works:
//         co_await (rx.async_receive() || timer.async_wait(asio::use_awaitable));
//     does not lose an item when the timer wins: an item is only taken out of the buffer by a
//     receive that is not cancelled. Run such a race on a strand (or a single-threaded
//     context), as every coroutine on this runtime is; on a plain multi-threaded executor the
//     two branches of `||` run concurrently and no operation can win them cleanly.
//   - Do NOT race two channel receives against each other with `||`: both may complete before
//     the loser learns it lost, and the loser's item is then discarded by the operator.
//     (`||` ends at the first branch that completes without an exception; a cancelled receive
//     throws operation_aborted and leaves its item in the channel.)
//   - A send that is cancelled while waiting for room drops its item (it was not delivered).
//   - A receiver may name a direct handler. An item handed on with `Handoff::direct` then goes
//     to it on the sender's thread, instead of into the buffer, while the receiver waits with
//     nothing buffered: the consumer has finished everything sent before, so the item
//     overtakes nothing from the same sender, and no thread is woken for it. The handler may
//     run on several senders' threads at once, and beside the consumer once that is woken.
//     (`serve_hop` in hop.hpp makes one handler serve both ways.)
//   - A stage's direct handler may leave work that must wait (room in the next stage): that
//     work goes back to the receiver, ahead of every item buffered after it, takes a place of
//     the bound as an item does, and keeps the direct door shut until the receiver takes it
//     (`async_receive_next`). So both doors keep one bound and one order.
//
// Asio's concurrent_channel is not used because its close() discards buffered items.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ravelnet/result.hpp"

namespace ravelnet {

namespace asio = boost::asio;

// The receiver is gone or closed; the item comes back to the caller.
template <class T>
struct SendError {
    T item;
    std::string_view what() const noexcept { return "channel closed"; }
};

enum class TrySendFailure { full, closed };

template <class T>
struct TrySendError {
    TrySendFailure reason;
    T item;
    std::string_view what() const noexcept {
        return reason == TrySendFailure::full ? "no available capacity" : "channel closed";
    }
};

enum class TryReceiveError { empty, closed };

// How an item goes on to the next stage of the data path: queued for that stage's own task,
// or, for an item that came alone, done on the calling thread while the stage is idle. The
// latter saves a thread wake-up per hop; under load items come in batches and are queued.
enum class Handoff { queue, direct };

// Work a stage's direct handler left for the stage's own task (none: it finished the item).
using LeftOver = std::optional<asio::awaitable<void>>;

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

using ChannelHandler = asio::any_completion_handler<void(boost::system::error_code)>;

struct ChannelWaiter {
    ChannelWaiter(std::uint64_t i, asio::any_io_executor ex, asio::execution_context* ctx,
                  ChannelHandler h) noexcept
        : id(i), executor(std::move(ex)), context(ctx), handler(std::move(h)) {}
    ChannelWaiter(ChannelWaiter&&) noexcept = default;
    // Asio 1.81's any_completion_handler move assignment calls itself without end; swap with
    // a moved-from temporary instead (vector::erase and optional assignment move-assign).
    ChannelWaiter& operator=(ChannelWaiter&& other) noexcept {
        id = other.id;
        executor = std::move(other.executor);
        context = other.context;
        ChannelHandler taken(std::move(other.handler));
        handler.swap(taken);
        return *this;
    }
    ChannelWaiter(const ChannelWaiter&) = delete;
    ChannelWaiter& operator=(const ChannelWaiter&) = delete;

    std::uint64_t id;
    asio::any_io_executor executor;  // the waiting coroutine's
    asio::execution_context* context;
    ChannelHandler handler;
};

// Runs a waiter's completion on the waiter's own executor, as a continuation of the caller:
// called on a thread of that executor's context, the completion waits on this thread for the
// caller's handler to return instead of waking another thread. The packet paths hand each
// packet along several channels, and waking another thread for each costs far more than the
// packet; a consumer that finds several items at once also takes them in one turn.
inline void complete_channel_waiter(ChannelWaiter waiter, boost::system::error_code ec) {
    auto ex = std::move(waiter.executor);
    asio::defer(ex,
                [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

// Something that holds waiting handlers belonging to an execution context.
class ChannelWaitOwner {
  public:
    virtual ~ChannelWaitOwner() = default;
    // Destroys, without running them, the handlers that belong to `context`.
    virtual void abandon_waiters(asio::execution_context& context) = 0;
};

// A waiting coroutine is owned by the channel it waits on, and the coroutine usually owns an
// end of that channel: a cycle that only the completion breaks. When an execution context
// shuts down with such waits pending, this service destroys their handlers, as Asio's own
// services do with their pending operations, so nothing leaks.
class ChannelWaitRegistry : public asio::execution_context::service {
  public:
    using key_type = ChannelWaitRegistry;
    static inline asio::execution_context::id id;

    explicit ChannelWaitRegistry(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    void track(const std::shared_ptr<ChannelWaitOwner>& owner) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = owners_.try_emplace(owner.get(), owner);
        // A channel that died left its address behind; a new one may live there now.
        if (!inserted && it->second.expired()) {
            it->second = owner;
        }
        if (owners_.size() > prune_at_) {
            std::erase_if(owners_, [](const auto& entry) { return entry.second.expired(); });
            prune_at_ = owners_.size() * 2 + 64;
        }
    }

  private:
    void shutdown() override {
        std::unordered_map<const void*, std::weak_ptr<ChannelWaitOwner>> owners;
        {
            std::lock_guard lock(mutex_);
            owners.swap(owners_);
        }
        for (auto& [key, weak] : owners) {
            if (auto owner = weak.lock()) {
                owner->abandon_waiters(context());
            }
        }
    }

    std::mutex mutex_;
    std::unordered_map<const void*, std::weak_ptr<ChannelWaitOwner>> owners_;
    std::size_t prune_at_ = 64;
};

enum class ChannelWait { receive, send };

template <class T>
class ChannelCore final : public ChannelWaitOwner,
                          public std::enable_shared_from_this<ChannelCore<T>> {
  public:
    enum class Push { sent, full, closed };

    explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

    ~ChannelCore() override = default;

    using DirectHandler = std::function<LeftOver(T)>;
    // What the receiver takes next: work left over from a direct item, or an item.
    using Next = std::variant<T, asio::awaitable<void>>;

    // Gives the item to the direct handler when the receiver waits with nothing buffered or
    // left over; what the handler leaves goes back to the receiver. Moves from `item` only
    // when it returns true.
    bool try_direct(T& item) {
        std::shared_ptr<const DirectHandler> handler;
        {
            std::lock_guard lock(mutex_);
            if (!direct_ || !receive_waiter_ || !items_.empty() || !left_over_.empty() ||
                !receiver_open_) {
                return false;
            }
            handler = direct_;
        }
        if (auto rest = (*handler)(std::move(item))) {
            leave(std::move(*rest));
        }
        return true;
    }

    void set_direct_handler(std::shared_ptr<const DirectHandler> handler) {
        std::lock_guard lock(mutex_);
        direct_.swap(handler);
    }

    // Moves from `item` only when it was sent.
    Push try_push(T& item) {
        std::optional<ChannelWaiter> wake;
        {
            std::lock_guard lock(mutex_);
            if (!receiver_open_) {
                return Push::closed;
            }
            if (full()) {
                return Push::full;
            }
            items_.push_back(std::move(item));
            wake.swap(receive_waiter_);
        }
        if (wake) {
            complete_channel_waiter(std::move(*wake), {});
        }
        return Push::sent;
    }

    // An item, but none while work left over waits: an item never overtakes what was left
    // before it was sent.
    Result<T, TryReceiveError> try_take() {
        std::optional<T> item;
        std::vector<ChannelWaiter> wake;
        {
            std::lock_guard lock(mutex_);
            if (!left_over_.empty()) {
                return unexpected(TryReceiveError::empty);
            }
            if (items_.empty()) {
                return unexpected(senders_ == 0 || !receiver_open_ ? TryReceiveError::closed
                                                                   : TryReceiveError::empty);
            }
            item.emplace(std::move(items_.front()));
            items_.pop_front();
            wake.swap(send_waiters_);
        }
        // Every waiting sender retries; one of them takes the freed place.
        for (auto& waiter : wake) {
            complete_channel_waiter(std::move(waiter), {});
        }
        return std::move(*item);
    }

    // Work left over first, then items.
    Result<Next, TryReceiveError> try_take_next() {
        std::optional<asio::awaitable<void>> work;
        std::vector<ChannelWaiter> wake;
        {
            std::lock_guard lock(mutex_);
            if (!left_over_.empty()) {
                work.emplace(std::move(left_over_.front()));
                left_over_.pop_front();
                wake.swap(send_waiters_);
            }
        }
        if (work) {
            for (auto& waiter : wake) {
                complete_channel_waiter(std::move(waiter), {});
            }
            return Next(std::in_place_index<1>, std::move(*work));
        }
        auto item = try_take();
        if (!item) {
            return unexpected(item.error());
        }
        return Next(std::in_place_index<0>, std::move(*item));
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void remove_sender() {
        std::optional<ChannelWaiter> wake;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ == 0) {
                wake.swap(receive_waiter_);
            }
        }
        if (wake) {
            complete_channel_waiter(std::move(*wake), {});
        }
    }

    std::size_t sender_count() {
        std::lock_guard lock(mutex_);
        return senders_;
    }

    std::size_t buffered() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    bool receiver_open() {
        std::lock_guard lock(mutex_);
        return receiver_open_;
    }

    // Refuses further sends; with `discard` (the receiver is dropped) also drops the buffer.
    void close_receiver(bool discard) {
        std::deque<T> dropped;
        std::deque<asio::awaitable<void>> dropped_work;
        std::vector<ChannelWaiter> wake;
        std::optional<ChannelWaiter> receive;
        std::shared_ptr<const DirectHandler> direct;
        {
            std::lock_guard lock(mutex_);
            receiver_open_ = false;
            direct.swap(direct_);
            if (discard) {
                dropped_ = true;
                dropped.swap(items_);
                dropped_work.swap(left_over_);
            }
            wake.swap(send_waiters_);
            receive.swap(receive_waiter_);
        }
        for (auto& waiter : wake) {
            complete_channel_waiter(std::move(waiter), {});
        }
        if (receive) {
            complete_channel_waiter(std::move(*receive), {});
        }
    }

    // Completes when the wait of `kind` may make progress (an item or the end for a receive,
    // room or a closed receiver for a send); fails with operation_aborted when cancelled.
    asio::awaitable<void> wait(ChannelWait kind) {
        auto self = this->shared_from_this();
        auto initiation = [self, kind](auto handler) {
            self->start_wait(std::move(handler), kind);
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(boost::system::error_code)>(initiation,
                                                                       asio::use_awaitable);
    }

    void abandon_waiters(asio::execution_context& context) override {
        std::vector<ChannelWaiter> dropped;
        {
            std::lock_guard lock(mutex_);
            if (receive_waiter_ && receive_waiter_->context == &context) {
                dropped.push_back(std::move(*receive_waiter_));
                receive_waiter_.reset();
            }
            for (auto it = send_waiters_.begin(); it != send_waiters_.end();) {
                if (it->context == &context) {
                    dropped.push_back(std::move(*it));
                    it = send_waiters_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Destroying the handlers destroys the coroutines, which may drop channel ends and
        // take the lock again: hence outside it.
        dropped.clear();
    }

  private:
    struct CancelWait {
        std::weak_ptr<ChannelCore> core;
        std::uint64_t id;
        void operator()(asio::cancellation_type_t type) const {
            if (type == asio::cancellation_type::none) {
                return;
            }
            if (auto c = core.lock()) {
                c->cancel_wait(id);
            }
        }
    };

    bool ready(ChannelWait kind) const {
        if (kind == ChannelWait::receive) {
            return !items_.empty() || !left_over_.empty() || senders_ == 0 || !receiver_open_;
        }
        return !receiver_open_ || !full();
    }

    // Work left over holds a place of the bound until the receiver takes it.
    bool full() const { return capacity_ != 0 && items_.size() + left_over_.size() >= capacity_; }

    // Work a direct handler left, queued for the receiver. With the receiver dropped it is
    // dropped too, as its items are.
    void leave(asio::awaitable<void> work) {
        std::optional<ChannelWaiter> wake;
        {
            std::lock_guard lock(mutex_);
            if (dropped_) {
                return;
            }
            left_over_.push_back(std::move(work));
            wake.swap(receive_waiter_);
        }
        if (wake) {
            complete_channel_waiter(std::move(*wake), {});
        }
    }

    template <class Handler>
    void start_wait(Handler handler, ChannelWait kind) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        asio::execution_context& context = asio::query(ex, asio::execution::context);
        // The type-erased handler forwards its own cancellation slot to the original one, so
        // the cancellation handler goes into the erased handler's slot.
        ChannelHandler erased(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(erased);
        std::unique_lock lock(mutex_);
        if (ready(kind)) {
            lock.unlock();
            complete_channel_waiter(ChannelWaiter{0, ex, &context, std::move(erased)}, {});
            return;
        }
        const std::uint64_t id = ++next_wait_id_;
        // Installed under the lock so that no wake-up can complete the wait before the
        // cancellation handler is in place.
        if (slot.is_connected()) {
            slot.template emplace<CancelWait>(CancelWait{this->weak_from_this(), id});
        }
        ChannelWaiter waiter{id, ex, &context, std::move(erased)};
        if (kind == ChannelWait::receive) {
            RAVELNET_EXPECT(!receive_waiter_, "a channel has one receiver; qed");
            receive_waiter_.emplace(std::move(waiter));
        } else {
            send_waiters_.push_back(std::move(waiter));
        }
        lock.unlock();
        asio::use_service<ChannelWaitRegistry>(context).track(this->shared_from_this());
    }

    void cancel_wait(std::uint64_t id) {
        std::optional<ChannelWaiter> cancelled;
        {
            std::lock_guard lock(mutex_);
            if (receive_waiter_ && receive_waiter_->id == id) {
                cancelled.swap(receive_waiter_);
            } else {
                for (auto it = send_waiters_.begin(); it != send_waiters_.end(); ++it) {
                    if (it->id == id) {
                        cancelled.emplace(std::move(*it));
                        send_waiters_.erase(it);
                        break;
                    }
                }
            }
        }
        // Already woken: the wait completes normally and the caller sees the cancellation
        // state instead.
        if (cancelled) {
            complete_channel_waiter(std::move(*cancelled), asio::error::operation_aborted);
        }
    }

    std::mutex mutex_;
    std::deque<T> items_;
    const std::size_t capacity_;  // 0: unbounded
    std::size_t senders_ = 1;
    bool receiver_open_ = true;
    bool dropped_ = false;  // the receiver is gone, not only closed
    // Work direct handlers left, in the order they left it; ahead of every buffered item.
    std::deque<asio::awaitable<void>> left_over_;
    std::optional<ChannelWaiter> receive_waiter_;
    std::vector<ChannelWaiter> send_waiters_;
    std::uint64_t next_wait_id_ = 0;
    // Dropped when the receiver closes, which breaks any cycle through what it holds.
    std::shared_ptr<const DirectHandler> direct_;
};

// Completions deferred by a thread wait for its handler to return, so a loop that keeps finding
// its channels ready would hold them there. Every so many channel operations a thread lets
// them go by leaving the handler for a turn.
inline bool time_to_yield() {
    constexpr std::uint32_t kYieldEvery = 1024;
    thread_local std::uint32_t operations = 0;
    if (++operations < kYieldEvery) {
        return false;
    }
    operations = 0;
    return true;
}

inline void throw_if_cancelled(const asio::cancellation_state& state) {
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace detail

template <class T>
struct Channel {
    // Capacity 0 is refused: a bounded channel holds at least one item.
    static std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
        RAVELNET_EXPECT(capacity > 0, "bounded channel capacity must be positive");
        return make(capacity);
    }
    static std::pair<Sender<T>, Receiver<T>> unbounded() { return make(0); }

  private:
    static std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
        auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
        return {Sender<T>(core), Receiver<T>(std::move(core))};
    }
};

// Sending end. Copying it clones the sender; the channel ends for the receiver when the last
// clone is gone. An empty (default-constructed or moved-from) sender fails every send.
template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : core_(other.core_) {
        if (core_) {
            core_->add_sender();
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            swap(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~Sender() { reset(); }

    void swap(Sender& other) noexcept { core_.swap(other.core_); }

    // Drops this clone now.
    void reset() {
        if (auto core = std::move(core_)) {
            core->remove_sender();
        }
    }

    // Waits for room on a bounded channel. Fails, handing the item back, when the receiver is
    // dropped or closed (also while waiting).
    asio::awaitable<Result<void, SendError<T>>> async_send(T item) {
        return async_hand_on(std::move(item), Handoff::queue);
    }

    // As async_send; with Handoff::direct the item goes to the receiver's direct handler on
    // this thread when the receiver waits with nothing buffered.
    asio::awaitable<Result<void, SendError<T>>> async_hand_on(T item, Handoff handoff) {
        if (!core_) {
            co_return unexpected(SendError<T>{std::move(item)});
        }
        auto core = core_;
        if (handoff == Handoff::direct && core->try_direct(item)) {
            co_return Result<void, SendError<T>>{};
        }
        auto state = co_await asio::this_coro::cancellation_state;
        if (detail::time_to_yield()) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        for (;;) {
            switch (core->try_push(item)) {
                case detail::ChannelCore<T>::Push::sent:
                    co_return Result<void, SendError<T>>{};
                case detail::ChannelCore<T>::Push::closed:
                    co_return unexpected(SendError<T>{std::move(item)});
                case detail::ChannelCore<T>::Push::full:
                    break;
            }
            co_await core->wait(detail::ChannelWait::send);
            detail::throw_if_cancelled(state);
        }
    }

    Result<void, TrySendError<T>> try_send(T item) {
        if (!core_) {
            return unexpected(TrySendError<T>{TrySendFailure::closed, std::move(item)});
        }
        switch (core_->try_push(item)) {
            case detail::ChannelCore<T>::Push::sent:
                return {};
            case detail::ChannelCore<T>::Push::full:
                return unexpected(TrySendError<T>{TrySendFailure::full, std::move(item)});
            case detail::ChannelCore<T>::Push::closed:
                break;
        }
        return unexpected(TrySendError<T>{TrySendFailure::closed, std::move(item)});
    }

    // As try_send; with Handoff::direct the item goes to the receiver's direct handler on this
    // thread when the receiver waits with nothing buffered.
    Result<void, TrySendError<T>> hand_on(T item, Handoff handoff) {
        if (handoff == Handoff::direct && core_ && core_->try_direct(item)) {
            return {};
        }
        return try_send(std::move(item));
    }

    // True when the receiver is dropped or closed (or this sender is empty).
    bool is_closed() const { return !core_ || !core_->receiver_open(); }

    // Items waiting in the buffer (0 for an empty sender).
    std::size_t buffered() const { return core_ ? core_->buffered() : 0; }

    // Live senders of this channel, this one included (0 for an empty sender).
    std::size_t sender_count() const { return core_ ? core_->sender_count() : 0; }

  private:
    friend struct Channel<T>;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

// Receiving end (one per channel; move-only). Dropping it discards the buffered items and
// makes every send fail.
template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    using Next = typename detail::ChannelCore<T>::Next;

    // The next item; std::nullopt once every sender is gone (or the receiver closed) and the
    // buffer is drained. Only one receive may be pending at a time.
    asio::awaitable<std::optional<T>> async_receive() {
        return receive_with<T>(&detail::ChannelCore<T>::try_take);
    }

    Result<T, TryReceiveError> try_receive() {
        if (!core_) {
            return unexpected(TryReceiveError::closed);
        }
        return core_->try_take();
    }

    // As async_receive, for a receiver whose direct handler leaves work over: that work comes
    // first (index 1), ahead of the items sent after it. Plain receives take no item while
    // such work waits.
    asio::awaitable<std::optional<Next>> async_receive_next() {
        return receive_with<Next>(&detail::ChannelCore<T>::try_take_next);
    }

    // Names the handler that a direct hand-on may call instead of buffering (see above). Must be
    // safe to call from any thread; it is dropped when the receiver closes.
    void set_direct_handler(std::function<void(T)> handler) {
        set_direct_handler_leaving([handler = std::move(handler)](T item) -> LeftOver {
            handler(std::move(item));
            return std::nullopt;
        });
    }

    // As set_direct_handler, for a handler that may leave work over (see above); take with
    // async_receive_next then.
    void set_direct_handler_leaving(std::function<LeftOver(T)> handler) {
        if (core_) {
            core_->set_direct_handler(
                std::make_shared<const std::function<LeftOver(T)>>(std::move(handler)));
        }
    }

    // Refuses further sends; the buffered items can still be received.
    void close() {
        if (core_) {
            core_->close_receiver(false);
        }
    }

    void reset() {
        if (auto core = std::move(core_)) {
            core->close_receiver(true);
        }
    }

  private:
    friend struct Channel<T>;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    template <class R>
    asio::awaitable<std::optional<R>> receive_with(
        Result<R, TryReceiveError> (detail::ChannelCore<T>::*take)()) {
        if (!core_) {
            co_return std::nullopt;
        }
        auto core = core_;
        auto state = co_await asio::this_coro::cancellation_state;
        // Without a cancellation source nothing can abandon this receive, so an item that is
        // already there is taken at once. With one, the item is only taken after a resumption
        // on this executor: then the result reaches the waiting side (an `||` for example)
        // without another hop in which a competing branch could win and discard it.
        if (!state.slot().is_connected()) {
            if (detail::time_to_yield()) {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            auto item = ((*core).*take)();
            if (item) {
                co_return std::move(*item);
            }
            if (item.error() == TryReceiveError::closed) {
                co_return std::nullopt;
            }
        }
        for (;;) {
            co_await core->wait(detail::ChannelWait::receive);
            detail::throw_if_cancelled(state);
            auto item = ((*core).*take)();
            if (item) {
                co_return std::move(*item);
            }
            if (item.error() == TryReceiveError::closed) {
                co_return std::nullopt;
            }
        }
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

}  // namespace ravelnet

template <class T>
struct fmt::formatter<ravelnet::SendError<T>> : fmt::formatter<std::string_view> {
    auto format(const ravelnet::SendError<T>& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.what(), ctx);
    }
};

template <class T>
struct fmt::formatter<ravelnet::TrySendError<T>> : fmt::formatter<std::string_view> {
    auto format(const ravelnet::TrySendError<T>& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.what(), ctx);
    }
};
