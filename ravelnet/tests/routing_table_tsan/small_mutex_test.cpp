/*
 * Eight threads bump a plain counter under the mutex, then a single thread checks that try_lock
 * takes a free lock and refuses a held one.
 */
#include "ravelnet/routing_table/small_mutex.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravelnet {
namespace {

TEST(SmallMutex, ExcludesUnderContention) {
    detail::SmallMutex mutex;
    long counter = 0;  // guarded by mutex; a lost update or a race shows here
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard lock(mutex);
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 8 * 20000);
    EXPECT_TRUE(mutex.try_lock());
    // Refused even to the thread that holds it: the lock is not recursive.
    EXPECT_FALSE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace ravelnet
