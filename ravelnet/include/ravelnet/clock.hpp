#pragma once
// Where a component reads the current instant and waits for a later one. A default TimeSource
// is the steady clock itself: now() is one branch and a call of Clock::now(), a wait is the
// condition variable's (or the asio timer's) own wait. A TimeSource made from a ManualClock
// reads the instant tests set, and its waiters wake when the test steps it forward.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "ravelnet/timings.hpp"

namespace ravelnet {

// A clock that moves only when told to. Thread-safe. It starts at the steady clock's current
// instant, so that an instant read elsewhere from the steady clock is not wildly off.
class ManualClock {
  public:
    ManualClock() : ManualClock(Clock::now()) {}
    explicit ManualClock(Instant start) : now_(start.time_since_epoch().count()) {}
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    Instant now() const noexcept { return Instant(Duration(now_.load(std::memory_order_acquire))); }
    // Moves the clock forward (a negative step is ignored: the clock is monotonic). Waiters
    // whose instant has come wake within kPollSlice of real time.
    void advance(Duration step) noexcept {
        if (step > Duration::zero()) {
            now_.fetch_add(step.count(), std::memory_order_acq_rel);
        }
    }

    // How often a waiter on a manual clock looks at it again. Waiters do not register with
    // the clock, so a waiter may go away at any time without telling it.
    static constexpr std::chrono::milliseconds kPollSlice{1};

  private:
    std::atomic<Duration::rep> now_;
};

// A cheap copyable handle on the clock a component runs on.
class TimeSource {
  public:
    // The steady clock.
    TimeSource() = default;
    explicit TimeSource(std::shared_ptr<const ManualClock> manual) : manual_(std::move(manual)) {}

    Instant now() const noexcept { return manual_ ? manual_->now() : Clock::now(); }
    bool is_manual() const noexcept { return manual_ != nullptr; }

    // Waits on cv, whose mutex lock holds, until at has passed on this clock or cv is
    // notified. It may return early (the caller checks again, as with any condition variable).
    // Returns false once at has passed.
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    Instant at) const {
        if (!manual_) {
            return cv.wait_until(lock, at) == std::cv_status::no_timeout;
        }
        if (manual_->now() >= at) {
            return false;
        }
        cv.wait_for(lock, ManualClock::kPollSlice);
        return manual_->now() < at;
    }

    // The same until pred() holds; returns pred().
    template <class Pred>
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant at,
                    Pred pred) const {
        if (!manual_) {
            return cv.wait_until(lock, at, std::move(pred));
        }
        while (!pred()) {
            if (manual_->now() >= at) {
                return pred();
            }
            cv.wait_for(lock, ManualClock::kPollSlice);
        }
        return true;
    }

    // The manual clock behind this source, if any.
    const std::shared_ptr<const ManualClock>& manual() const noexcept { return manual_; }

  private:
    std::shared_ptr<const ManualClock> manual_;
};

}  // namespace ravelnet
