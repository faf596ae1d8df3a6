#pragma once
// Deadlines for many keys driven by one thread: a heap of deadlines over a slab of timer
// slots. One operating-system timer per route would cost far more memory than the route
// itself; here a timer is one slab slot and one heap item.
//
// A stopped timer never fires. A timer whose handler is already running (for example waiting
// for room in a full channel) can still be stopped: the handler sees armed() turn false and
// must then give up without delivering.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ravelnet/clock.hpp"
#include "ravelnet/result.hpp"
#include "ravelnet/timings.hpp"

namespace ravelnet::detail {

// Names one armed timer. Copies name the same timer; a default one names none.
struct TimerId {
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    std::uint32_t slot = kNone;
    std::uint32_t generation = 0;

    bool valid() const noexcept { return slot != kNone; }
    friend bool operator==(TimerId, TimerId) = default;
};

class ExpiryQueueBase {
  public:
    virtual bool is_firing(TimerId id) const = 0;

  protected:
    ~ExpiryQueueBase() = default;
};

}  // namespace ravelnet::detail

namespace ravelnet {

// What a timer's handler is given besides its key.
class TimerScope {
  public:
    TimerScope(const detail::ExpiryQueueBase* queue, detail::TimerId id, std::stop_token stop)
        : queue_(queue), id_(id), stop_(std::move(stop)) {}
    // True until the timer is stopped (or re-armed) from outside.
    bool armed() const { return queue_ == nullptr || queue_->is_firing(id_); }
    // Requested when the timers shut down; a waiting handler gives up.
    const std::stop_token& stop_token() const { return stop_; }

  private:
    const detail::ExpiryQueueBase* queue_;
    detail::TimerId id_;
    std::stop_token stop_;
};

// Where expired keys go: the router's bounded expired-key channel. Runs on the timer thread;
// waits for room, and gives up without sending when scope.armed() turns false or a stop is
// requested meanwhile. Returns false only when the receiving side is gone.
template <class Key>
using ExpiredKeySink = std::function<bool(Key, const TimerScope&)>;

}  // namespace ravelnet

namespace ravelnet::detail {

template <class Key>
class ExpiryQueue final : public ExpiryQueueBase {
  public:
    // Runs on the queue's thread, without the queue's lock, once per timer that comes due.
    using Handler = std::function<void(Key&, const TimerScope&)>;

    // Deadlines are instants of clock.
    explicit ExpiryQueue(Handler handler, TimeSource clock = {})
        : handler_(std::move(handler)), clock_(std::move(clock)) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ExpiryQueue(const ExpiryQueue&) = delete;
    ExpiryQueue& operator=(const ExpiryQueue&) = delete;
    ~ExpiryQueue() { shutdown(); }

    // Fires key at the deadline (at once if it has passed).
    TimerId arm(Instant deadline, Key key) {
        TimerId id = reserve(std::move(key));
        start(id, deadline);
        return id;
    }

    // A timer for key that does not run yet: start() runs it, disarm() drops it. This lets an
    // edit name its timers before the edit is published and start them only afterwards.
    TimerId reserve(Key key) {
        std::lock_guard lock(mutex_);
        std::uint32_t slot;
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            slot = static_cast<std::uint32_t>(slots_.size());
            slots_.emplace_back();
        }
        Slot& s = slots_[slot];
        s.key = std::move(key);
        s.state = State::reserved;
        return TimerId{slot, s.generation};
    }

    // Runs a reserved timer; anything else is ignored.
    void start(TimerId id, Instant deadline) {
        std::unique_lock lock(mutex_);
        if (!id.valid() || id.slot >= slots_.size()) {
            return;
        }
        Slot& s = slots_[id.slot];
        if (s.generation != id.generation || s.state != State::reserved) {
            return;
        }
        s.state = State::armed;
        ++armed_;
        heap_.push_back(HeapItem{deadline, id.slot, id.generation});
        std::push_heap(heap_.begin(), heap_.end(), later);
        bool earliest = heap_.front().slot == id.slot && heap_.front().generation == id.generation;
        lock.unlock();
        if (earliest) {
            wake_.notify_one();
        }
    }

    // Stops the timer; it never fires afterwards. Unknown or spent ids are ignored.
    void disarm(TimerId id) {
        if (!id.valid()) {
            return;
        }
        std::optional<Key> dropped;
        std::unique_lock lock(mutex_);
        if (id.slot >= slots_.size()) {
            return;
        }
        Slot& s = slots_[id.slot];
        if (s.generation != id.generation || s.state == State::free) {
            return;
        }
        if (s.state == State::armed) {
            --armed_;
            ++stale_;
        }
        dropped = release(id.slot);
        maybe_compact();
    }

    // Timers armed and not yet fired or stopped.
    std::size_t armed_count() const {
        std::lock_guard lock(mutex_);
        return armed_;
    }

    // Stops the thread; no timer fires afterwards (a running handler is asked to give up and
    // waited for). Idempotent.
    void shutdown() {
        if (!thread_.joinable()) {
            return;
        }
        thread_.request_stop();
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        RAVELNET_EXPECT(thread_.get_id() != std::this_thread::get_id(),
                        "Timers are never dropped by one of their own handlers; qed");
        thread_.join();
    }

    // Bytes held per armed timer on average, for memory reports.
    std::size_t memory_bytes() const {
        std::lock_guard lock(mutex_);
        return slots_.capacity() * sizeof(Slot) + heap_.capacity() * sizeof(HeapItem) +
               free_.capacity() * sizeof(std::uint32_t);
    }

  private:
    enum class State : std::uint8_t { free, reserved, armed, firing };
    // A default-constructible key is kept as it is, a free slot holding a default key: no
    // flag of its own, eight bytes less a timer (the routing table has one per route).
    static constexpr bool kPlainKey = std::is_default_constructible_v<Key>;
    using StoredKey = std::conditional_t<kPlainKey, Key, std::optional<Key>>;
    static const Key& stored(const StoredKey& k) {
        if constexpr (kPlainKey) {
            return k;
        } else {
            return *k;
        }
    }
    struct Slot {
        StoredKey key{};
        std::uint32_t generation = 0;
        State state = State::free;
    };
    struct HeapItem {
        Instant deadline;
        std::uint32_t slot;
        std::uint32_t generation;
    };
    static bool later(const HeapItem& a, const HeapItem& b) { return a.deadline > b.deadline; }

    bool is_firing(TimerId id) const override {
        std::lock_guard lock(mutex_);
        return !stopping_ && id.slot < slots_.size() &&
               slots_[id.slot].generation == id.generation &&
               slots_[id.slot].state == State::firing;
    }

    // Frees a slot; gives back its key so that it is destroyed outside the lock.
    std::optional<Key> release(std::uint32_t slot) {
        Slot& s = slots_[slot];
        std::optional<Key> key(std::move(s.key));
        s.key = StoredKey{};
        s.state = State::free;
        ++s.generation;
        free_.push_back(slot);
        return key;
    }

    bool is_stale(const HeapItem& item) const {
        const Slot& s = slots_[item.slot];
        return s.generation != item.generation || s.state != State::armed;
    }

    // Stopped timers leave their heap items behind; rebuild once they outnumber live ones.
    void maybe_compact() {
        if (stale_ < 64 || stale_ < armed_) {
            return;
        }
        std::erase_if(heap_, [this](const HeapItem& item) { return is_stale(item); });
        std::make_heap(heap_.begin(), heap_.end(), later);
        stale_ = 0;
    }

    void run(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            while (!heap_.empty() && is_stale(heap_.front())) {
                std::pop_heap(heap_.begin(), heap_.end(), later);
                heap_.pop_back();
                if (stale_ > 0) {
                    --stale_;
                }
            }
            if (heap_.empty()) {
                wake_.wait(lock);
                continue;
            }
            HeapItem top = heap_.front();
            if (top.deadline > clock_.now()) {
                clock_.wait_until(lock, wake_, top.deadline);
                continue;
            }
            std::pop_heap(heap_.begin(), heap_.end(), later);
            heap_.pop_back();
            Slot& s = slots_[top.slot];
            s.state = State::firing;
            --armed_;
            Key key = stored(s.key);
            TimerId id{top.slot, top.generation};
            lock.unlock();
            handler_(key, TimerScope(this, id, stop));
            lock.lock();
            std::optional<Key> dropped;
            if (slots_[id.slot].generation == id.generation &&
                slots_[id.slot].state == State::firing) {
                dropped = release(id.slot);
            }
            lock.unlock();
            dropped.reset();
            lock.lock();
        }
    }

    Handler handler_;
    TimeSource clock_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::vector<HeapItem> heap_;
    std::size_t armed_ = 0;
    std::size_t stale_ = 0;
    bool stopping_ = false;
    std::jthread thread_;
};

// Runs work periodically on its own thread until dropped (the drop waits for a running
// round). The first round runs at once. Fixed rate: rounds at start + k * period, and a round
// that is late skips the ticks it missed instead of making them up. Otherwise the thread
// sleeps one period after each round.
class PeriodicThread {
  public:
    enum class Schedule : std::uint8_t { fixed_rate_first_at_once, sleep_after_each };

    PeriodicThread(Duration period, Schedule schedule, std::function<void()> work,
                   TimeSource clock = {})
        : clock_(std::move(clock)),
          thread_([period, schedule, work = std::move(work), this](std::stop_token stop) {
              run(stop, period, schedule, work);
          }) {}
    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;
    ~PeriodicThread() {
        thread_.request_stop();
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        RAVELNET_EXPECT(thread_.get_id() != std::this_thread::get_id(),
                        "A periodic thread is never dropped by its own work; qed");
        thread_.join();
    }

  private:
    // Sleeps until the instant; false when asked to stop.
    bool sleep_until(Instant at) {
        std::unique_lock lock(mutex_);
        clock_.wait_until(lock, wake_, at, [&] { return stopping_; });
        return !stopping_;
    }

    void run(const std::stop_token&, Duration period, Schedule schedule,
             const std::function<void()>& work) {
        Instant next = clock_.now();
        for (;;) {
            if (!sleep_until(next)) {
                return;
            }
            work();
            if (schedule == Schedule::sleep_after_each) {
                next = clock_.now() + period;
            } else {
                next += period;
                const Instant now = clock_.now();
                if (next <= now && period > Duration::zero()) {
                    next += ((now - next) / period + 1) * period;
                }
            }
        }
    }

    TimeSource clock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::jthread thread_;
};

}  // namespace ravelnet::detail
