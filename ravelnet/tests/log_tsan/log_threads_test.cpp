// Logging from many threads while the process-wide logger is replaced.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravelnet/log.hpp"

namespace ravelnet::log {
namespace {

constexpr int kThreads = 4;
constexpr int kEvents = 500;

TEST(LogThreads, EveryEventOfEveryThreadArrives) {
    Capture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEvents; ++i) {
                info({{"thread", t}}, "event {}", i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(capture.events().size(), static_cast<std::size_t>(kThreads * kEvents));
}

TEST(LogThreads, InstallWhileLogging) {
    Capture outer;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&stop] {
            while (!stop.load()) {
                debug("busy");
                trace({{"k", "v"}}, "busier");
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        Capture inner{Filter(i % 2 == 0 ? LevelFilter::off : LevelFilter::debug)};
    }
    // Once the outer capture is back, the threads' events reach it again; give them a moment
    // on a loaded machine (bounded).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (outer.events().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(outer.events().empty());
}

}  // namespace
}  // namespace ravelnet::log
