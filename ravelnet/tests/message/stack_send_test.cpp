// The sending side of the message stack, step by step: INIT, chunking, retransmission, DONE,
// acknowledgements, give-up and the status records with their JSON form.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace ravelnet::test {
namespace {

std::vector<std::uint8_t> done_packet_bytes(const MessageId& id) {
    auto packet = done_packet(id, 0, {});
    return {packet.payload().begin(), packet.payload().end()};
}

class Sending : public ::testing::Test {
  protected:
    void SetUp() override {
        keys->add(me);
        keys->add(peer);
        keys->add(other);
        transport = std::make_shared<RecordingTransport>(keys);
        auto [tx, rx] = Channel<IncomingMessagePacket>::unbounded();
        feed = std::move(tx);
        // The context never runs: the sender tasks are driven by hand.
        stack.emplace(
            MessageStack::create(io.get_executor(), transport, me.pk, std::move(rx), std::nullopt));
    }

    MessageId push(std::size_t length, const Topic& topic = {}) {
        data = pattern(length);
        auto pushed =
            stack->push_message(asio::ip::address(peer.address), data, topic, 300s, false);
        EXPECT_TRUE(pushed);
        return pushed->id;
    }

    // An acknowledgement from `from`: the packet with ACK added.
    void ack(const SentPacket& sent, const Identity& from) {
        auto payload = sent.payload;
        payload[8] |= static_cast<std::uint8_t>(Flags::kAck >> 8);
        stack->handle_packet(IncomingMessagePacket{exact_copy(payload), from.address, me.address},
                             t0);
    }
    void ack(const SentPacket& sent) { ack(sent, peer); }

    void receive(PacketBuffer packet, const Identity& from) {
        stack->handle_packet(IncomingMessagePacket{std::move(packet), from.address, me.address},
                             t0);
    }

    std::string status_json(const MessageId& mid) {
        nlohmann::ordered_json j;
        to_json(j, *stack->message_status(mid));
        return j["state"].dump();
    }

    asio::io_context io;
    Identity me, peer, other;
    std::shared_ptr<KeyBook> keys = std::make_shared<KeyBook>();
    std::shared_ptr<RecordingTransport> transport;
    Sender<IncomingMessagePacket> feed;
    std::optional<MessageStack> stack;
    std::vector<std::uint8_t> data;
    MessageClock::time_point t0 = MessageClock::now();
};

TEST_F(Sending, PushSendsTheInitAtOnce) {
    const Topic topic(255, 'x');
    const MessageId id = push(2600, topic);
    auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].src, me.address);
    EXPECT_EQ(sent[0].dst, peer.address);
    EXPECT_EQ(sent[0].hop_limit, 64);
    EXPECT_EQ(sent[0].header, (std::array<std::uint8_t, 4>{1, 1, 0, 0}));
    EXPECT_EQ(sent[0].flags().bits, Flags::kInit);
    auto init = MessageInit::parse(sent[0].packet());
    ASSERT_TRUE(init);
    EXPECT_EQ(init->message_id(), id);
    EXPECT_EQ(init->length(), 2600u);
    EXPECT_TRUE(std::equal(topic.begin(), topic.end(), init->topic().begin(), init->topic().end()));
    EXPECT_EQ(status_json(id), "\"pending\"");

    // Until it is acknowledged the INIT goes again on every tick.
    stack->sender_tick(id, t0);
    EXPECT_EQ(transport->take().at(0).flags().bits, Flags::kInit);
}

TEST_F(Sending, TopicsLongerThan255BytesAreRefused) {
    auto refused =
        stack->push_message(asio::ip::address(peer.address), {}, Topic(256, 'x'), 300s, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PushMessageError::TopicTooLarge);
    EXPECT_EQ(to_string(refused.error()), "TopicTooLarge");
    EXPECT_TRUE(transport->take().empty());
}

TEST_F(Sending, ChunksRetransmissionDoneAndStates) {
    struct Case {
        std::size_t length;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;  // offset, size
    };
    const std::vector<Case> cases = {
        {2600, {{0, 1300}, {1300, 1300}}},
        {2601, {{0, 1300}, {1300, 1300}, {2600, 1}}},
        {0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const MessageId id = push(c.length);
        ack(transport->take().at(0));
        const std::size_t n = c.chunks.size();
        if (n > 0) {
            EXPECT_EQ(status_json(id),
                      fmt::format(R"({{"sending":{{"pending":{},"sent":0,"acked":0}}}})", n));
        }

        stack->sender_tick(id, t0);
        auto sent = transport->take();
        if (n == 0) {
            // Nothing to send: DONE at once, with the hash of the empty input.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].flags().bits, Flags::kDone);
            EXPECT_EQ(sent[0].u64(12), 0u);
            EXPECT_EQ(MessageDone::parse(sent[0].packet())->checksum(), blake3_hash({}));
            ack(sent[0]);
            EXPECT_EQ(status_json(id), "\"received\"");
            continue;
        }
        ASSERT_EQ(sent.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            auto chunk = MessageChunk::parse(sent[i].packet());
            ASSERT_TRUE(chunk);
            EXPECT_EQ(chunk->chunk_idx(), i);
            EXPECT_EQ(chunk->chunk_offset(), c.chunks[i].first);
            EXPECT_EQ(chunk->chunk_size(), c.chunks[i].second);
            EXPECT_TRUE(std::equal(chunk->data().begin(), chunk->data().end(),
                                   data.begin() + c.chunks[i].first));
        }
        EXPECT_EQ(status_json(id),
                  fmt::format(R"({{"sending":{{"pending":0,"sent":{},"acked":0}}}})", n));

        // Not again before a second has passed, then every unacknowledged one.
        stack->sender_tick(id, t0 + 999ms);
        EXPECT_TRUE(transport->take().empty());
        ack(sent[0]);
        // An acknowledgement for a chunk index the message does not have changes nothing.
        auto beyond = sent[0].payload;
        beyond[19] = static_cast<std::uint8_t>(n);
        ack(SentPacket{sent[0].src, sent[0].dst, 64, {}, beyond});
        EXPECT_EQ(status_json(id),
                  fmt::format(R"({{"sending":{{"pending":0,"sent":{},"acked":1}}}})", n - 1));
        stack->sender_tick(id, t0 + 1s);
        auto again = transport->take();
        EXPECT_EQ(again.size(), n - 1);
        for (auto& p : again) {
            ack(p);
        }
        // All acknowledged: the next tick sends DONE, and keeps doing so until it is answered.
        stack->sender_tick(id, t0 + 1100ms);
        stack->sender_tick(id, t0 + 1200ms);
        auto done = transport->take();
        ASSERT_EQ(done.size(), 2u);
        for (auto& p : done) {
            EXPECT_EQ(p.flags().bits, Flags::kDone);
            auto parsed = MessageDone::parse(p.packet());
            EXPECT_EQ(parsed->chunk_count(), n);
            EXPECT_EQ(parsed->checksum(), blake3_hash(data));
        }
        ack(done[0]);
        EXPECT_EQ(status_json(id), "\"received\"");
        stack->sender_tick(id, t0 + 1300ms);
        EXPECT_TRUE(transport->take().empty());

        // The receiver's READ.
        receive(header_packet(id, Flags::kRead), peer);
        EXPECT_EQ(status_json(id), "\"read\"");
    }
}

TEST_F(Sending, OnlyTheDestinationMovesAMessageForward) {
    const MessageId id = push(100);
    auto init = transport->take().at(0);
    ack(init, other);
    EXPECT_EQ(status_json(id), "\"pending\"");
    ack(init);
    EXPECT_EQ(status_json(id), R"({"sending":{"pending":1,"sent":0,"acked":0}})");
    stack->sender_tick(id, t0);
    auto chunk = transport->take().at(0);
    ack(chunk, other);
    EXPECT_EQ(status_json(id), R"({"sending":{"pending":0,"sent":1,"acked":0}})");
    ack(chunk);
    stack->sender_tick(id, t0);
    auto done = transport->take().at(0);
    ack(done, other);
    EXPECT_EQ(status_json(id), R"({"sending":{"pending":0,"sent":0,"acked":1}})");
    ack(done);
    receive(header_packet(id, Flags::kRead), other);
    EXPECT_EQ(status_json(id), "\"received\"");
    receive(header_packet(id, Flags::kRead), peer);
    EXPECT_EQ(status_json(id), "\"read\"");
}

TEST_F(Sending, AcknowledgementsOutOfStateAreIgnored) {
    const MessageId id = push(100);
    auto init = transport->take().at(0);
    // DONE and CHUNK acknowledgements before the INIT one.
    ack(SentPacket{init.src, init.dst, 64, {}, done_packet_bytes(id)});
    EXPECT_EQ(status_json(id), "\"pending\"");
    // A READ before the message was received.
    receive(header_packet(id, Flags::kRead), peer);
    EXPECT_EQ(status_json(id), "\"pending\"");
    ack(init);
    ack(init);  // a second INIT ACK does not restart the chunk list
    stack->sender_tick(id, t0);
    (void)transport->take();
    ack(init);
    EXPECT_EQ(status_json(id), R"({"sending":{"pending":0,"sent":1,"acked":0}})");
}

// A receiver whose inbox is full answers with ACK and ABORT: the message fails at once, and
// nothing more is sent for it. Only its destination can do that, and only before it arrived.
TEST_F(Sending, ARefusalFromTheDestinationAbortsTheMessage) {
    constexpr std::uint16_t kRefusal = Flags::kAck | Flags::kAbort;
    struct Case {
        const char* name;
        int acks_first;  // 0: pending, 1: sending (INIT acknowledged), 3: received
        const Identity* from;
        const char* after;
    };
    const std::vector<Case> cases = {
        {"pending, from the destination", 0, &peer, "\"aborted\""},
        {"sending, from the destination", 1, &peer, "\"aborted\""},
        {"pending, from another node", 0, &other, "\"pending\""},
        {"received already", 3, &peer, "\"received\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MessageId id = push(100);
        for (int i = 0; i < c.acks_first; ++i) {
            if (i > 0) {
                stack->sender_tick(id, t0);
            }
            ack(transport->take().at(0));
        }
        (void)transport->take();
        receive(header_packet(id, kRefusal), *c.from);
        EXPECT_EQ(status_json(id), c.after);
        stack->sender_tick(id, t0 + 10s);
        // Only a message still on its way sends on.
        EXPECT_EQ(transport->take().empty(), std::string(c.after) != "\"pending\"");
    }
}

TEST_F(Sending, GiveUpAbortsThenRemoves) {
    const MessageId id = push(100);
    (void)transport->take();
    stack->give_up_tick(id);
    auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags().bits, Flags::kAbort);
    EXPECT_EQ(sent[0].payload.size(), 12u);
    EXPECT_EQ(status_json(id), "\"aborted\"");
    stack->remove_outbound(id);
    EXPECT_FALSE(stack->message_status(id));

    // A message that arrived keeps its state, and no ABORT goes out.
    const MessageId received = push(0);
    ack(transport->take().at(0));
    stack->sender_tick(received, t0);
    ack(transport->take().at(0));
    stack->give_up_tick(received);
    EXPECT_TRUE(transport->take().empty());
    EXPECT_EQ(status_json(received), "\"received\"");
}

TEST_F(Sending, AnIpv4DestinationGetsAnEntryButNothingIsSent) {
    auto pushed =
        stack->push_message(asio::ip::make_address("10.0.0.1"), pattern(10), {}, 300s, false);
    ASSERT_TRUE(pushed);
    stack->sender_tick(pushed->id, t0);
    EXPECT_TRUE(transport->take().empty());
    EXPECT_EQ(status_json(pushed->id), "\"pending\"");
    stack->give_up_tick(pushed->id);
    EXPECT_TRUE(transport->take().empty());
    EXPECT_EQ(status_json(pushed->id), "\"aborted\"");
}

TEST_F(Sending, MessageInfoJsonHasItsKeysInOrder) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto pushed =
        stack->push_message(asio::ip::address(peer.address), pattern(1234), {}, 300s, false);
    auto info = stack->message_status(pushed->id);
    ASSERT_TRUE(info);
    nlohmann::ordered_json j;
    to_json(j, *info);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"dst", "state", "created", "deadline", "msgLen"}));
    EXPECT_EQ(j["dst"], peer.address.to_string());
    EXPECT_EQ(j["msgLen"], 1234);
    EXPECT_GE(j["created"].get<std::int64_t>(), before);
    EXPECT_EQ(j["deadline"].get<std::int64_t>() - j["created"].get<std::int64_t>(), 300);

    // Every state's form.
    using S = TransmissionProgress::State;
    const std::vector<std::pair<TransmissionProgress, std::string>> forms = {
        {{S::Pending}, R"("pending")"},
        {{S::Received}, R"("received")"},
        {{S::Read}, R"("read")"},
        {{S::Aborted}, R"("aborted")"},
        {{S::Sending, 1, 2, 3}, R"({"sending":{"pending":1,"sent":2,"acked":3}})"},
    };
    for (const auto& [progress, text] : forms) {
        nlohmann::ordered_json s;
        to_json(s, progress);
        EXPECT_EQ(s.dump(), text);
    }
    EXPECT_FALSE(stack->message_status(MessageId::random()));
}

TEST_F(Sending, OrphanedReplySubscriptionsAreCleanedUp) {
    auto kept = stack->push_message(asio::ip::address(peer.address), {}, {}, 300s, true);
    auto dropped = stack->push_message(asio::ip::address(peer.address), {}, {}, 300s, true);
    ASSERT_TRUE(kept->reply && dropped->reply);
    dropped->reply.reset();
    EXPECT_EQ(stack->reply_subscriptions(), 2u);
    stack->cleanup(t0);
    EXPECT_EQ(stack->reply_subscriptions(), 1u);
    EXPECT_TRUE(kept->reply);
}

TEST_F(Sending, RepliesAreTakenOnlyFromTheNodeAsked) {
    auto pushed = stack->push_message(asio::ip::address(peer.address), {}, {}, 300s, true);
    const MessageId id = pushed->id;
    const auto answer = bytes_of("answer");
    for (const Identity* from : {&other, &peer}) {
        receive(init_packet(id, answer.size(), {}, true), *from);
        receive(chunk_packet(id, 0, 0, answer), *from);
        receive(done_packet(id, 1, blake3_hash(answer)), *from);
    }
    // The other node's message went to the inbox, the peer's to the subscriber.
    auto reply = pushed->reply->try_receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->src_pk, peer.pk);
    EXPECT_TRUE(reply->is_reply);
    EXPECT_EQ(reply->data, answer);
    auto inbox = stack->try_message(true, std::nullopt);
    ASSERT_TRUE(inbox);
    EXPECT_EQ(inbox->src_pk, other.pk);
    EXPECT_EQ(stack->reply_subscriptions(), 0u);
}

}  // namespace
}  // namespace ravelnet::test

namespace ravelnet::test {
namespace {

TEST_F(Sending, AReplyWhoseSubscriberQuitGoesToTheInbox) {
    auto pushed = stack->push_message(asio::ip::address(peer.address), {}, {}, 300s, true);
    pushed->reply.reset();
    const auto answer = bytes_of("late");
    receive(init_packet(pushed->id, answer.size(), {}, true), peer);
    receive(chunk_packet(pushed->id, 0, 0, answer), peer);
    receive(done_packet(pushed->id, 1, blake3_hash(answer)), peer);
    auto inbox = stack->try_message(true, std::nullopt);
    ASSERT_TRUE(inbox);
    EXPECT_EQ(inbox->data, answer);
    EXPECT_TRUE(inbox->is_reply);
    EXPECT_EQ(stack->reply_subscriptions(), 0u);
}

// The READ of a receiver that hands the message over at once may come before the DONE's
// acknowledgement. Once every chunk is acknowledged (the DONE went), it counts as "received,
// then read", in either order; before that it is not believed.
TEST_F(Sending, AReadBeforeTheDoneAcknowledgementEndsRead) {
    struct Case {
        const char* name;
        bool all_chunks_acked;
        bool done_ack_after;
        const char* after_read;
    };
    const std::vector<Case> cases = {
        {"read, then the DONE's ACK", true, true, "\"read\""},
        {"read with the DONE's ACK lost", true, false, "\"read\""},
        {"read while a chunk is unacknowledged", false, false,
         R"({"sending":{"pending":0,"sent":1,"acked":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MessageId id = push(2600);
        ack(transport->take().at(0));
        stack->sender_tick(id, t0);
        auto chunks = transport->take();
        ASSERT_EQ(chunks.size(), 2u);
        ack(chunks[0]);
        if (c.all_chunks_acked) {
            ack(chunks[1]);
        }
        stack->sender_tick(id, t0 + 100ms);
        auto done = transport->take();
        receive(header_packet(id, Flags::kRead), peer);
        EXPECT_EQ(status_json(id), c.after_read);
        if (c.done_ack_after) {
            ack(done.at(0));
            EXPECT_EQ(status_json(id), "\"read\"");
        }
        if (c.all_chunks_acked) {
            // Read ends the sending: no DONE goes again.
            stack->sender_tick(id, t0 + 200ms);
            EXPECT_TRUE(transport->take().empty());
        }
    }
}

// At most max_chunks_in_flight chunks are unacknowledged at once; only those are sent again,
// and while no acknowledgement comes each round of resends waits twice as long as the one
// before, up to a cap. An acknowledgement brings the first pace back.
TEST_F(Sending, ChunksInFlightAreBoundedAndResendsBackOff) {
    const std::size_t window = MessageLimits{}.max_chunks_in_flight;
    const auto base = MessageTimings{}.chunk_retransmit;
    const auto cap = MessageTimings{}.chunk_retransmit_max;
    const MessageId id = push((window + 100) * kMessageChunkSize);
    ack(transport->take().at(0));
    stack->sender_tick(id, t0);
    auto first = transport->take();
    ASSERT_EQ(first.size(), window);
    EXPECT_EQ(MessageChunk::parse(first.back().packet())->chunk_idx(), window - 1);
    // Ten acknowledgements let ten new chunks go, each at once, and no more.
    std::vector<SentPacket> next;
    for (std::size_t i = 0; i < 10; ++i) {
        ack(first[i]);
        auto went = transport->take();
        ASSERT_EQ(went.size(), 1u);
        EXPECT_EQ(MessageChunk::parse(went[0].packet())->chunk_idx(), window + i);
        next.push_back(went[0]);
    }
    stack->sender_tick(id, t0 + 100ms);
    EXPECT_TRUE(transport->take().empty());

    // Nothing is acknowledged any more: count the chunks sent, and when one of them went.
    std::vector<Duration> resends_of_one{0ms};
    std::size_t sent = 0;
    Duration last{};
    for (auto t = 200ms; t <= 120s; t += 100ms) {
        stack->sender_tick(id, t0 + t);
        auto out = transport->take();
        // Only the chunks in flight go again.
        EXPECT_LE(out.size(), window);
        sent += out.size();
        for (auto& p : out) {
            last = t;
            if (MessageChunk::parse(p.packet())->chunk_idx() == 10) {
                resends_of_one.push_back(t);
            }
        }
    }
    // Its gaps grow from the first wait up to the cap, and stay there.
    ASSERT_GE(resends_of_one.size(), 5u);
    EXPECT_EQ(resends_of_one[1] - resends_of_one[0], base);
    for (std::size_t i = 2; i < resends_of_one.size(); ++i) {
        SCOPED_TRACE(i);
        const auto gap = resends_of_one[i] - resends_of_one[i - 1];
        EXPECT_GE(gap, resends_of_one[i - 1] - resends_of_one[i - 2]);
        EXPECT_LE(gap, cap + 100ms);
    }
    EXPECT_GE(resends_of_one.back() - resends_of_one[resends_of_one.size() - 2], cap);
    // Two minutes without an answer cost a few windows, not the whole message every second.
    EXPECT_LE(sent, 10 * window);

    // An acknowledgement (which sends the next new chunk): resends go at the first pace again.
    ack(next[0]);
    EXPECT_EQ(transport->take().size(), 1u);
    std::optional<Duration> resent_at;
    for (auto t = last + 100ms; t <= last + cap && !resent_at; t += 100ms) {
        stack->sender_tick(id, t0 + t);
        if (!transport->take().empty()) {
            resent_at = t - last;
        }
    }
    ASSERT_TRUE(resent_at);
    EXPECT_LE(*resent_at, base + 100ms);
}

}  // namespace
}  // namespace ravelnet::test
