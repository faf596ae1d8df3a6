// Two message stacks over an in-memory link, driven by their own tasks on scaled-down timers:
// delivery over lossy and reordering links, replies, inbox waits, give-up and cleanup.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness.hpp"

namespace ravelnet::test {
namespace {

using namespace asio::experimental::awaitable_operators;

class TwoNodes : public ::testing::Test {
  protected:
    void start(MessageTimings timings, MessageLimits limits = {}, std::uint32_t seed = 7) {
        keys->add(a);
        keys->add(b);
        A.reset();
        B.reset();
        link = std::make_unique<Link>(io, seed);
        auto [ta, ra] = Channel<IncomingMessagePacket>::unbounded();
        link->attach(a.address, std::move(ta));
        A.emplace(MessageStack::create(io.get_executor(),
                                       std::make_shared<Link::Transport>(*link, keys), a.pk,
                                       std::move(ra), std::nullopt, timings, limits));
        start_b(timings, limits);
    }

    // B alone, as after a restart: it knows nothing of what it was receiving.
    void start_b(MessageTimings timings, MessageLimits limits = {}) {
        B.reset();
        auto [tb, rb] = Channel<IncomingMessagePacket>::unbounded();
        link->attach(b.address, std::move(tb));
        B.emplace(MessageStack::create(io.get_executor(),
                                       std::make_shared<Link::Transport>(*link, keys), b.pk,
                                       std::move(rb), std::nullopt, timings, limits));
    }

    // Fast, but with time enough for a few megabytes under the sanitizers.
    static MessageTimings timings() {
        auto t = fast_timings();
        t.give_up = 60s;
        return t;
    }

    std::optional<TransmissionProgress::State> state(const MessageId& id) {
        auto info = A->message_status(id);
        if (!info) {
            return std::nullopt;
        }
        return info->state.state;
    }

    asio::ip::address b_ip() const { return asio::ip::address(b.address); }

    asio::io_context io;
    Identity a, b;
    std::shared_ptr<KeyBook> keys = std::make_shared<KeyBook>();
    std::unique_ptr<Link> link;
    std::optional<MessageStack> A, B;
};

using State = TransmissionProgress::State;

TEST_F(TwoNodes, MessagesArriveIntactOverImperfectLinks) {
    struct Case {
        const char* name;
        std::size_t size;
        double loss;
        bool reorder;
    };
    const std::vector<Case> cases = {
        {"empty", 0, 0, false},
        {"small", 100, 0, false},
        {"several megabytes", 3 << 20, 0, false},
        {"lossy link", 60000, 0.3, false},
        {"reordering link", 60000, 0, true},
        {"a megabyte over a lossy, reordering link", 1 << 20, 0.1, true},
    };
    std::uint32_t seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(timings());
        link->faults().loss = c.loss;
        link->faults().reorder = c.reorder;
        const auto data = pattern(c.size, ++seed);
        auto pushed = A->push_message(b_ip(), data, bytes_of("bulk"), 60s, false);
        ASSERT_TRUE(pushed);
        const MessageId id = pushed->id;
        ASSERT_TRUE(run_until(
            io, [&] { return state(id) == State::Received; }, 60s));
        auto got = B->try_message(true, std::nullopt);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->id, id);
        EXPECT_EQ(got->data, data);
        EXPECT_EQ(got->topic, bytes_of("bulk"));
        EXPECT_EQ(got->src_pk, a.pk);
        EXPECT_EQ(B->pending_reassemblies(), 0u);
        // Taking it out of the inbox tells the sender (READ may be lost: it is not repeated).
        if (c.loss == 0) {
            EXPECT_TRUE(run_until(io, [&] { return state(id) == State::Read; }));
        }
    }
}

TEST_F(TwoNodes, ACorruptedPayloadIsNeverDelivered) {
    start(timings());
    auto data = pattern(5000);
    auto pushed = A->push_message(b_ip(), data, {}, 60s, false);
    const auto corrupted = [&] {
        auto d = data;
        d[4321] ^= 0x40;
        return d;
    }();
    link->faults().drop = [](const SentPacket& p) {
        if (p.flags().bits == Flags::kChunk && p.u64(20) == 3900) {
            return true;  // the original chunk 3 never arrives ...
        }
        return false;
    };
    ASSERT_TRUE(run_until(io, [&] {
        auto info = A->message_status(pushed->id);
        return info && info->state.state == State::Sending && info->state.acked == 3;
    }));
    // ... and a forged chunk 3 with the corrupted bytes takes its place.
    B->handle_packet(
        IncomingMessagePacket{chunk_packet(pushed->id, 3, 3900, std::span(corrupted).subspan(3900)),
                              a.address, b.address},
        MessageClock::now());
    // B acknowledges it, A sends DONE with the hash of the real payload, and B refuses it.
    run_until(
        io, [] { return false; }, 100ms);
    EXPECT_EQ(B->inbox_size(), 0u);
    EXPECT_EQ(B->pending_reassemblies(), 1u);
    EXPECT_NE(state(pushed->id), State::Received);
}

TEST_F(TwoNodes, LostFinalAcknowledgementsStillEndReceived) {
    for (std::size_t size : {std::size_t{0}, std::size_t{2600}, std::size_t{2601}}) {
        SCOPED_TRACE(size);
        start(timings());
        // Every DONE acknowledgement is lost until the sender has repeated its DONE a few times.
        int dones = 0;
        link->faults().drop = [&](const SentPacket& p) {
            if (p.flags().bits == Flags::kDone) {
                ++dones;
            }
            return p.flags().bits == (Flags::kDone | Flags::kAck) && dones < 4;
        };
        const auto data = pattern(size);
        auto pushed = A->push_message(b_ip(), data, {}, 60s, false);
        ASSERT_TRUE(pushed);
        ASSERT_TRUE(run_until(io, [&] { return state(pushed->id) == State::Received; }));
        EXPECT_GE(dones, 4);
        // Delivered once, whatever number of DONEs came.
        EXPECT_EQ(B->inbox_size(), 1u);
        EXPECT_EQ(B->try_message(true, std::nullopt)->data, data);
    }
}

TEST_F(TwoNodes, SendWithReplyWaitsForTheAnswer) {
    start(timings());
    co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto m = co_await B->message(true, std::nullopt);
            B->reply_message(m.id, m.src_ip,
                             bytes_of("pong:" + std::string(m.data.begin(), m.data.end())), 60s);
        },
        asio::detached);
    auto pushed = A->push_message(b_ip(), bytes_of("ping"), bytes_of("rpc"), 60s, true);
    ASSERT_TRUE(pushed && pushed->reply);
    std::optional<ReceivedMessage> reply;
    bool finished = false;
    co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            reply = co_await pushed->reply->async_receive();
            finished = true;
        },
        asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return finished; }));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, pushed->id);
    EXPECT_TRUE(reply->is_reply);
    EXPECT_EQ(reply->data, bytes_of("pong:ping"));
    EXPECT_TRUE(reply->topic.empty());
    EXPECT_EQ(reply->src_pk, b.pk);
    // The reply went to the subscriber, not to the inbox.
    EXPECT_EQ(A->inbox_size(), 0u);
    EXPECT_EQ(A->reply_subscriptions(), 0u);
}

TEST_F(TwoNodes, AReplyWaitEndsAtItsTimeOut) {
    start(timings());
    auto pushed = A->push_message(b_ip(), bytes_of("ping"), {}, 60s, true);
    bool timed_out = false;
    bool finished = false;
    co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, 50ms);
            auto r =
                co_await (pushed->reply->async_receive() || timer.async_wait(asio::use_awaitable));
            timed_out = r.index() == 1;
            finished = true;
        },
        asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return finished; }));
    EXPECT_TRUE(timed_out);
    // The message itself arrived; nobody answered it.
    EXPECT_EQ(state(pushed->id), State::Received);
}

TEST_F(TwoNodes, AnInboxReadWaitsForTheNextMessage) {
    start(timings());
    // A read with a time-out on an empty inbox ends with nothing and takes nothing later.
    bool timed_out = false;
    bool finished = false;
    co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, 20ms);
            auto r =
                co_await (B->message(true, std::nullopt) || timer.async_wait(asio::use_awaitable));
            timed_out = r.index() == 1;
            finished = true;
        },
        asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return finished; }));
    EXPECT_TRUE(timed_out);

    // A waiting read by topic gets only its topic.
    std::optional<ReceivedMessage> got;
    co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await B->message(true, bytes_of("wanted")); },
        asio::detached);
    run_until(
        io, [] { return false; }, 20ms);
    A->push_message(b_ip(), bytes_of("first"), bytes_of("other"), 60s, false);
    ASSERT_TRUE(run_until(io, [&] { return B->inbox_size() == 1; }));
    EXPECT_FALSE(got);
    A->push_message(b_ip(), bytes_of("second"), bytes_of("wanted"), 60s, false);
    ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
    EXPECT_EQ(got->data, bytes_of("second"));
    EXPECT_EQ(B->try_message(true, std::nullopt)->data, bytes_of("first"));
}

TEST_F(TwoNodes, AnUnreachableMessageIsAbortedThenForgotten) {
    // The specified periods, on a clock the test steps.
    auto clock = std::make_shared<ManualClock>();
    MessageTimings t;
    t.clock = TimeSource(clock);
    start(t);
    link->faults().drop = [](const SentPacket&) { return true; };
    const auto sent = clock->now();
    auto pushed = A->push_message(b_ip(), bytes_of("lost"), {}, 300s, false);
    ASSERT_TRUE(run_stepping(io, *clock, 5s, [&] { return state(pushed->id) == State::Aborted; }));
    EXPECT_GE(clock->now() - sent, t.give_up);
    EXPECT_LE(clock->now() - sent, t.give_up + 10s);
    ASSERT_TRUE(run_stepping(io, *clock, 5s, [&] { return !state(pushed->id); }));
    // Removed from the outbox twice the give-up time after it was sent.
    EXPECT_GE(clock->now() - sent, 2 * t.give_up);
    EXPECT_LE(clock->now() - sent, 2 * t.give_up + 10s);
}

TEST_F(TwoNodes, ASenderThatGivesUpAbortsTheReassembly) {
    auto clock = std::make_shared<ManualClock>();
    auto t = fast_timings();
    t.give_up = 150ms;
    t.clock = TimeSource(clock);
    start(t);
    // Chunk 1 never arrives, so the message stays incomplete until the sender gives up.
    link->faults().drop = [](const SentPacket& p) {
        return p.flags().bits == Flags::kChunk && p.u64(12) == 1;
    };
    auto pushed = A->push_message(b_ip(), pattern(3000), {}, 150ms, false);
    ASSERT_TRUE(run_stepping(io, *clock, 1ms, [&] { return B->pending_reassemblies() == 1; }));
    ASSERT_TRUE(run_stepping(io, *clock, 5ms, [&] { return state(pushed->id) == State::Aborted; }));
    ASSERT_TRUE(run_stepping(io, *clock, 1ms, [&] { return B->pending_reassemblies() == 0; }));
    EXPECT_EQ(B->inbox_size(), 0u);
}

TEST_F(TwoNodes, TheCleanupTaskDropsOrphanedSubscriptions) {
    auto clock = std::make_shared<ManualClock>();
    auto t = timings();
    t.cleanup_interval = 30ms;
    t.clock = TimeSource(clock);
    start(t);
    link->faults().drop = [](const SentPacket&) { return true; };
    auto kept = A->push_message(b_ip(), {}, {}, 60s, true);
    auto dropped = A->push_message(b_ip(), {}, {}, 60s, true);
    dropped->reply.reset();
    // Nothing goes before a cleanup round runs.
    run_until(
        io, [] { return false; }, 20ms);
    EXPECT_EQ(A->reply_subscriptions(), 2u);
    ASSERT_TRUE(run_stepping(io, *clock, 10ms, [&] { return A->reply_subscriptions() == 1; }));
    // Later rounds keep the subscription somebody still waits on.
    int rounds = 0;
    run_stepping(io, *clock, 10ms, [&] { return ++rounds > 10; });
    EXPECT_EQ(A->reply_subscriptions(), 1u);
}

// A reader already waiting takes the message the moment it completes, and its READ races the
// DONE's acknowledgement: over a link that reorders, or one that loses that acknowledgement
// once (so the READ comes first for sure). Whichever comes first, the message ends "read": an
// inbox message, and a reply taken by the caller that waited for it.
TEST_F(TwoNodes, AWaitingReaderAlwaysEndsRead) {
    for (bool reply : {false, true}) {
        SCOPED_TRACE(reply ? "a reply to a waiting caller" : "an inbox message");
        for (std::uint32_t attempt = 0; attempt < 40; ++attempt) {
            SCOPED_TRACE(attempt);
            start(timings(), {}, attempt);
            link->faults().reorder = true;
            bool lost_one = attempt % 2 == 0;
            link->faults().drop = [&](const SentPacket& p) {
                if (lost_one && p.flags().bits == (Flags::kDone | Flags::kAck)) {
                    lost_one = false;
                    return true;
                }
                return false;
            };
            const auto data = pattern(3000, attempt);
            std::optional<MessageId> answer;
            co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    auto held = co_await B->hold_message(true, std::nullopt);
                    held.commit();
                    if (reply) {
                        answer =
                            B->reply_message(held.message().id, held.message().src_ip, data, 60s);
                    }
                },
                asio::detached);
            auto pushed = A->push_message(b_ip(), data, {}, 60s, reply);
            ASSERT_TRUE(pushed);
            ASSERT_TRUE(run_until(
                io, [&] { return state(pushed->id) == State::Read; }, 3s));
            if (!reply) {
                continue;
            }
            std::optional<ReceivedMessage> got;
            co_spawn(
                io,
                [&]() -> asio::awaitable<void> { got = co_await pushed->reply->async_receive(); },
                asio::detached);
            ASSERT_TRUE(run_until(
                io,
                [&] {
                    auto info = B->message_status(*answer);
                    return got && info && info->state.state == State::Read;
                },
                3s));
            EXPECT_EQ(got->data, data);
        }
    }
}

// The receiver restarts in the middle of a large message: the new one knows no such message
// and refuses its next chunk, so the sender ends at once instead of resending the message for
// its whole give-up time; what it sent after the restart is bounded by its window.
TEST_F(TwoNodes, ASenderNoticesAReceiverThatRestarted) {
    auto clock = std::make_shared<ManualClock>();
    MessageTimings t;
    t.clock = TimeSource(clock);
    start(t);
    const MessageLimits limits;
    std::size_t acked = 0;
    bool down = false;
    std::size_t chunks_sent = 0;
    link->faults().drop = [&](const SentPacket& p) {
        if (p.flags().bits == (Flags::kChunk | Flags::kAck) && ++acked == 600) {
            down = true;
        }
        if (p.flags().bits == Flags::kChunk) {
            ++chunks_sent;
        }
        return false;
    };
    const auto data = pattern(2 << 20);
    auto pushed = A->push_message(b_ip(), data, {}, 300s, false);
    ASSERT_TRUE(run_stepping(io, *clock, 10ms, [&] { return down; }));
    // B restarts; until then what came for it was lost.
    start_b(t);
    chunks_sent = 0;
    const auto restarted = clock->now();
    ASSERT_TRUE(run_stepping(
        io, *clock, 10ms, [&] { return state(pushed->id) == State::Aborted; }, 10s));
    EXPECT_LE(clock->now() - restarted, 3s);
    EXPECT_LE(chunks_sent, limits.max_chunks_in_flight);
    EXPECT_EQ(B->pending_reassemblies(), 0u);
    // The new receiver takes the message when it is sent again.
    auto again = A->push_message(b_ip(), data, {}, 300s, false);
    ASSERT_TRUE(run_stepping(
        io, *clock, 10ms, [&] { return state(again->id) == State::Received; }, 10s));
    EXPECT_EQ(B->try_message(true, std::nullopt)->data, data);
}

}  // namespace
}  // namespace ravelnet::test
