#pragma once
// A mutex of four bytes for the per-subnet locks (std::mutex takes forty, for each of a
// hundred thousand subnets). Uncontended it costs one atomic exchange; waiters sleep on the
// atomic (a futex on Linux).
#include <atomic>
#include <cstdint>

namespace ravelnet::detail {

class SmallMutex {
  public:
    SmallMutex() = default;
    SmallMutex(const SmallMutex&) = delete;
    SmallMutex& operator=(const SmallMutex&) = delete;

    void lock() noexcept {
        std::uint32_t expected = kFree;
        if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) {
            return;
        }
        // Contended: mark that someone waits, and sleep until the holder lets go.
        while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
            state_.wait(kContended, std::memory_order_relaxed);
        }
    }

    bool try_lock() noexcept {
        std::uint32_t expected = kFree;
        return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire);
    }

    void unlock() noexcept {
        if (state_.exchange(kFree, std::memory_order_release) == kContended) {
            state_.notify_one();
        }
    }

  private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kLocked = 1;
    static constexpr std::uint32_t kContended = 2;
    std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace ravelnet::detail
