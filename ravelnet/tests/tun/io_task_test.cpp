// The TUN I/O task against the kernel, in a private network namespace of its own (needs root;
// skipped otherwise). The kernel answers echo requests written to the device with echo
// replies routed back into it, so one burst exercises both directions of the task.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ravelnet/data/ipv6.hpp"
#include "ravelnet/tun/tun.hpp"

namespace ravelnet::tun {
namespace {

namespace asio = boost::asio;

class TunIoTaskTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) {
            in_netns_ = true;
        }
    }
    void SetUp() override {
        if (!in_netns_) {
            GTEST_SKIP() << "needs root to create a network namespace";
        }
    }
    static inline bool in_netns_ = false;
};

const auto kNode = asio::ip::make_address_v6("400:1:2:3::1");
const auto kRemote = asio::ip::make_address_v6("400:9::2");

PacketBuffer echo_request(std::uint16_t seq) {
    PacketBuffer packet;
    const std::array<std::uint8_t, 4> rest{0x12, 0x34, static_cast<std::uint8_t>(seq >> 8),
                                           static_cast<std::uint8_t>(seq)};
    const std::array<std::uint8_t, 32> body{};
    auto n = ipv6::write_icmp_packet(packet.buffer_mut(), kRemote, kNode, 64, {128, 0}, rest, body);
    EXPECT_TRUE(n);
    packet.set_size(*n);
    return packet;
}

// Bursts several times larger than what either loop moves in one turn: every request is
// written, and every reply is read, also those still waiting in the device when the read loop
// gives the other tasks their turn.
TEST_F(TunIoTaskTest, BurstsCrossTheDeviceBothWays) {
    asio::io_context context;
    auto guard = asio::make_work_guard(context);
    std::thread runner([&] { context.run(); });
    struct Stop {
        asio::io_context& context;
        std::thread& runner;
        ~Stop() {
            context.stop();
            runner.join();
        }
    } stop{context, runner};

    TunConfig config{"rvtest2", *Subnet::create(asio::ip::address(kNode), 64),
                     *Subnet::parse("400::/7")};
    auto channels = start_tun(context.get_executor(), config);
    ASSERT_TRUE(channels) << channels.error().message;

    constexpr std::uint16_t kBurst = 300;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The whole burst is queued while the task's one thread is held, so that it is
        // written in one go and its replies wait in the device together.
        std::promise<void> release;
        asio::post(context, [held = release.get_future()]() mutable { held.wait(); });
        for (std::uint16_t seq = 0; seq < kBurst; ++seq) {
            if (!channels->sink.try_send(echo_request(seq))) {
                release.set_value();
                FAIL() << "the sink refused request " << seq;
            }
        }
        release.set_value();
        std::set<std::uint16_t> replies;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (replies.size() < kBurst && std::chrono::steady_clock::now() < deadline) {
            auto item = channels->stream.try_receive();
            if (!item) {
                ASSERT_EQ(item.error(), TryReceiveError::empty);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ASSERT_TRUE(*item) << item->error().message();
            auto bytes = (*item)->payload();
            auto header = ipv6::parse_header(bytes);
            ASSERT_TRUE(header);
            if (header->next_header != 58) {
                continue;  // the kernel's own traffic (router solicitations and the like)
            }
            auto icmp = ipv6::parse_icmp_header(bytes.subspan(ipv6::kHeaderSize));
            ASSERT_TRUE(icmp);
            if (icmp->type != 129) {
                continue;
            }
            EXPECT_EQ(header->destination, kRemote);
            EXPECT_EQ(header->source, kNode);
            const std::uint16_t seq =
                static_cast<std::uint16_t>(icmp->rest[2] << 8 | icmp->rest[3]);
            EXPECT_TRUE(replies.insert(seq).second) << "reply " << seq << " twice";
        }
        EXPECT_EQ(replies.size(), kBurst);
    }
}

}  // namespace
}  // namespace ravelnet::tun
