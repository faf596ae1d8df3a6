// Two message stacks on a multi-threaded runtime: sender tasks, the incoming handlers, inbox
// readers, replies and status queries run on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "ravelnet/crypto/blake3.hpp"
#include "ravelnet/message/message_stack.hpp"

namespace ravelnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Delivers straight into the destination's channel; safe from any thread.
class DirectTransport final : public MessageTransport {
  public:
    // Both maps are filled before the stacks are created and before the first thread starts. After
    // that they are only searched, which is why send and get_pubkey take no lock; adding an entry
    // while the runtime is running would be a data race.
    std::map<asio::ip::address_v6, Sender<IncomingMessagePacket>> sinks;
    std::map<asio::ip::address, PublicKey> keys;

    void send(const asio::ip::address_v6& src, const asio::ip::address_v6& dst, std::uint8_t,
              PacketBuffer packet) override {
        auto it = sinks.find(dst);
        // A destination without a sink loses its packet silently; the sender gets no error.
        if (it == sinks.end()) {
            return;
        }
        // The payload goes in behind four leading bytes that stay zero, and kTrailerSize spare
        // bytes follow it. A payload of 100 bytes gives size 104 and starts at index 4.
        const std::size_t size = 4 + packet.payload().size();
        std::vector<std::uint8_t> raw(size + PacketBuffer::kTrailerSize);
        std::copy(packet.payload().begin(), packet.payload().end(), raw.begin() + 4);
        (void)it->second.try_send(
            IncomingMessagePacket{PacketBuffer(std::move(raw), size), src, dst});
    }
    std::optional<PublicKey> get_pubkey(const asio::ip::address& a) const override {
        auto it = keys.find(a);
        return it == keys.end() ? std::nullopt : std::optional(it->second);
    }
};

TEST(MessageThreads, ManyMessagesBothWaysWithReplies) {
    asio::io_context io(4);
    // Keeps io.run() from returning whenever the context has no work for a moment.
    auto guard = asio::make_work_guard(io);
    SecretKey ka, kb;
    const PublicKey pa = ka.public_key(), pb = kb.public_key();
    auto transport = std::make_shared<DirectTransport>();
    auto [ta, ra] = Channel<IncomingMessagePacket>::unbounded();
    auto [tb, rb] = Channel<IncomingMessagePacket>::unbounded();
    transport->sinks.emplace(pa.address(), std::move(ta));
    transport->sinks.emplace(pb.address(), std::move(tb));
    transport->keys.emplace(asio::ip::address(pa.address()), pa);
    transport->keys.emplace(asio::ip::address(pb.address()), pb);
    auto timings = MessageTimings{}.scaled(1, 100);
    // Set after the scaling, so that giving up stays at a full 60 s whatever the scaling does to
    // it.
    timings.give_up = 60s;
    auto A = MessageStack::create(io.get_executor(), transport, pa, std::move(ra), std::nullopt,
                                  timings);
    auto B = MessageStack::create(io.get_executor(), transport, pb, std::move(rb), std::nullopt,
                                  timings);

    constexpr int kMessages = 40;
    // The reply handlers each run on a strand of their own and can finish at the same moment,
    // while the main thread polls the count, so it has to be atomic.
    std::atomic<int> replies{0};
    std::atomic<int> served{0};
    // B answers everything it gets, on its own strand.
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
            // Checked between messages, so the coroutine finishes after the 40th instead of
            // waiting for another.
            while (served < kMessages) {
                auto m = co_await B.message(true, std::nullopt);
                B.reply_message(m.id, m.src_ip, m.data, 60s);
                ++served;
            }
        },
        asio::detached);

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { io.run(); });
    }
    std::vector<MessageId> ids;
    std::mutex ids_mutex;
    for (int i = 0; i < kMessages; ++i) {
        // Sizes run from 0 (i = 0) to 8973 (i = 9) and wrap after that, so i = 10 gives 970. The
        // fill byte is i, so a reply that reached the wrong message would fail the comparison.
        std::vector<std::uint8_t> data(static_cast<std::size_t>(i) * 997 % 9000, std::uint8_t(i));
        auto pushed = A.push_message(asio::ip::address(pb.address()), data, {}, 60s, true);
        ASSERT_TRUE(pushed);
        {
            std::lock_guard lock(ids_mutex);
            ids.push_back(pushed->id);
        }
        // The handler owns its reply receiver and its copy of the data, because the loop iteration
        // that made them ends long before the answer comes.
        asio::co_spawn(
            asio::make_strand(io),
            [&, reply = std::move(*pushed->reply), data]() mutable -> asio::awaitable<void> {
                auto got = co_await reply.async_receive();
                if (got && got->data == data) {
                    ++replies;
                }
            },
            asio::detached);
    }
    // The limit turns a lost reply into a failed count below instead of a hang.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (replies < kMessages && std::chrono::steady_clock::now() < end) {
        std::lock_guard lock(ids_mutex);
        for (const auto& id : ids) {
            (void)A.message_status(id);
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(replies.load(), kMessages);
    guard.reset();
    // Makes every run() return even with handlers still pending. The joins must come before the
    // locals go out of scope, since those handlers refer to the stacks and counters by reference.
    io.stop();
    for (auto& t : threads) {
        t.join();
    }
}

}  // namespace
}  // namespace ravelnet
