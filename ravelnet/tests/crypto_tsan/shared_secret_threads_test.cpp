// One shared secret used from many threads at once, as the data plane does for a busy peer:
// every packet must still decrypt to what was encrypted. Also run under ThreadSanitizer.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravelnet/crypto/keys.hpp"

namespace ravelnet {
namespace {

TEST(SharedSecretThreads, ConcurrentEncryptAndDecrypt) {
    const SecretKey a;
    const SecretKey b;
    const SharedSecret ab = a.shared_secret(b.public_key()).value();
    const SharedSecret ba = b.shared_secret(a.public_key()).value();
    // More threads than the secret has context slots, so some share one.
    constexpr int kThreads = 24;
    constexpr int kPackets = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half the threads use a copy: copies share the prepared contexts.
            const SharedSecret mine = t % 2 == 0 ? ab : SharedSecret(ab);
            for (int i = 0; i < kPackets; ++i) {
                PacketBuffer p;
                const std::size_t n = static_cast<std::size_t>((t * 131 + i * 17) % 1401);
                auto room = p.buffer_mut();
                for (std::size_t j = 0; j < n; ++j) {
                    room[j] = static_cast<std::uint8_t>(t ^ i ^ j);
                }
                p.header_mut()[0] = static_cast<std::uint8_t>(t);
                p.set_size(n);
                auto wire = mine.encrypt(std::move(p));
                auto opened = ba.decrypt(std::move(wire));
                bool ok = opened && opened->size() == n + 4 &&
                          opened->header()[0] == static_cast<std::uint8_t>(t);
                for (std::size_t j = 0; ok && j < n; ++j) {
                    ok = opened->payload()[j] == static_cast<std::uint8_t>(t ^ i ^ j);
                }
                if (!ok) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ravelnet
