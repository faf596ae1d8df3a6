#include "ravelnet/sharded_map.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravelnet {
namespace {

TEST(ShardedMap, BasicOperationsAndSweep) {
    ShardedMap<int, std::string> map(5);  // rounded up to 8
    EXPECT_EQ(map.shard_count(), 8u);
    for (int i = 0; i < 100; ++i) {
        map.insert_or_assign(i, std::to_string(i));
    }
    map.upsert_with(
        7, [] { return std::string("new"); }, [](std::string& v) { v += "!"; });
    map.upsert_with(
        1000, [] { return std::string("new"); }, [](std::string& v) { v += "!"; });
    EXPECT_EQ(map.get(7), "7!");
    EXPECT_EQ(map.get(1000), "new!");
    EXPECT_EQ(map.read(3, [](const std::string& v) { return v.size(); }), 1u);
    EXPECT_FALSE(map.get(-1).has_value());
    EXPECT_TRUE(map.erase(1000));
    EXPECT_FALSE(map.erase(1000));
    EXPECT_EQ(map.remove_if([](int k, const std::string&) { return k % 2 == 0; }), 50u);
    EXPECT_EQ(map.size(), 50u);
    const auto before = map.capacity();
    map.shrink_to_fit();
    EXPECT_LE(map.capacity(), before);
}

TEST(ShardedMap, ConcurrentWritersOnDistinctKeys) {
    ShardedMap<int, int> map;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&map, t] {
            for (int i = 0; i < 2000; ++i) {
                map.upsert_with(
                    i, [] { return 0; }, [](int& v) { ++v; });
                map.insert_or_assign(100000 + t * 10000 + i, i);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(map.size(), 2000u + 8 * 2000);
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(map.get(i), 8);
    }
}

}  // namespace
}  // namespace ravelnet
