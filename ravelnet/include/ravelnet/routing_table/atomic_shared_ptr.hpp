#pragma once
// A shared pointer that one thread can replace while others copy it. A tiny lock guards the
// pointer for the few instructions of a copy or a swap; the old value is released after the
// lock. (GCC 12's std::atomic<std::shared_ptr> works the same way, but its readers release
// their lock without ordering, which ThreadSanitizer rightly reports as a race.)
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ravelnet::detail {

template <class T>
class AtomicSharedPtr {
  public:
    AtomicSharedPtr() = default;
    explicit AtomicSharedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}
    AtomicSharedPtr(const AtomicSharedPtr&) = delete;
    AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

    std::shared_ptr<T> load() const {
        lock();
        std::shared_ptr<T> copy = value_;
        unlock();
        return copy;
    }

    void store(std::shared_ptr<T> next) {
        lock();
        value_.swap(next);
        unlock();
        // The old value (now in next) is released here, outside the lock.
    }

  private:
    void lock() const {
        for (;;) {
            if (!locked_.exchange(true, std::memory_order_acquire)) {
                return;
            }
            while (locked_.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
                _mm_pause();
#endif
            }
        }
    }
    void unlock() const {
        locked_.store(false, std::memory_order_release);
    }

    mutable std::atomic<bool> locked_{false};
    std::shared_ptr<T> value_;
};

}  // namespace ravelnet::detail
