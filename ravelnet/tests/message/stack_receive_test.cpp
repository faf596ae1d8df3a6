// The receiving side of the message stack, one packet at a time: allow lists, reassembly,
// checks, delivery, and the bounds on what a remote node can make the receiver hold.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::test {
namespace {

class Receiving : public ::testing::Test {
  protected:
    void SetUp() override {
        keys->add(me);
        keys->add(peer);
        keys->add(other);
        make(std::nullopt);
    }

    void make(std::optional<TopicConfig> topics, MessageLimits limits = {}) {
        transport = std::make_shared<RecordingTransport>(keys);
        auto [tx, rx] = Channel<IncomingMessagePacket>::unbounded();
        feed = std::move(tx);
        // The context never runs: every step is driven by hand.
        stack.emplace(MessageStack::create(io.get_executor(), transport, me.pk, std::move(rx),
                                           std::move(topics), MessageTimings{}, limits));
    }

    void receive(PacketBuffer packet, const Identity& from, MessageClock::time_point now) {
        stack->handle_packet(IncomingMessagePacket{std::move(packet), from.address, me.address},
                             now);
    }
    void receive(PacketBuffer packet, const Identity& from) {
        receive(std::move(packet), from, t0);
    }
    void receive(PacketBuffer packet) { receive(std::move(packet), peer, t0); }

    // The flags of every packet sent since the last call.
    std::vector<std::uint16_t> sent_flags() {
        std::vector<std::uint16_t> out;
        for (auto& p : transport->take()) {
            out.push_back(p.flags().bits);
        }
        return out;
    }

    // Sends a whole message from `from` in the given chunk sizes (in this order of indices).
    void send_message(const MessageId& id, const std::vector<std::uint8_t>& data,
                      const std::vector<std::size_t>& sizes, const Identity& from,
                      const Topic& topic = {}) {
        receive(init_packet(id, data.size(), topic), from);
        std::size_t offset = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            receive(chunk_packet(id, i, offset, std::span(data).subspan(offset, sizes[i])), from);
            offset += sizes[i];
        }
        receive(done_packet(id, sizes.size(), blake3_hash(data)), from);
    }

    asio::io_context io;
    Identity me, peer, other;
    std::shared_ptr<KeyBook> keys = std::make_shared<KeyBook>();
    std::shared_ptr<RecordingTransport> transport;
    Sender<IncomingMessagePacket> feed;
    std::optional<MessageStack> stack;
    MessageClock::time_point t0 = MessageClock::now();
    MessageId id = *MessageId::from_hex("0102030405060708");
};

constexpr std::uint16_t kInitAck = Flags::kInit | Flags::kAck;
constexpr std::uint16_t kChunkAck = Flags::kChunk | Flags::kAck;
constexpr std::uint16_t kDoneAck = Flags::kDone | Flags::kAck;
constexpr std::uint16_t kRefusal = Flags::kAck | Flags::kAbort;

TEST_F(Receiving, TopicAllowListDecidesWhoMaySend) {
    const Topic chat = bytes_of("chat");
    struct Case {
        const char* name;
        std::function<void(TopicConfig&)> configure;
        bool reply;
        bool accepted;
    };
    const Subnet peer_net = Subnet::create(asio::ip::address(peer.address), 128).value();
    const Subnet elsewhere = *parse_subnet_str("500::/64");
    const std::vector<Case> cases = {
        {"unlisted topic, default Accept", [](TopicConfig&) {}, false, true},
        {"unlisted topic, default Reject",
         [](TopicConfig& c) { c.set_default_action(MessageAction::Reject); }, false, false},
        {"listed topic without subnets refuses even with Accept",
         [&](TopicConfig& c) { c.add_topic_whitelist(chat); }, false, false},
        {"listed topic with the sender's subnet",
         [&](TopicConfig& c) { c.add_topic_whitelist_src(chat, peer_net); }, false, true},
        {"listed topic with another subnet",
         [&](TopicConfig& c) { c.add_topic_whitelist_src(chat, elsewhere); }, false, false},
        {"the REPLY flag alone does not pass the allow list",
         [&](TopicConfig& c) { c.add_topic_whitelist(chat); }, true, false},
        {"a REPLY that answers nothing of ours is allowed like any message",
         [&](TopicConfig& c) { c.add_topic_whitelist_src(chat, peer_net); }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TopicConfig config;
        c.configure(config);
        make(config);
        receive(init_packet(id, 10, chat, c.reply));
        EXPECT_EQ(stack->pending_reassemblies(), c.accepted ? 1u : 0u);
        const auto flags = sent_flags();
        if (c.accepted) {
            ASSERT_EQ(flags.size(), 1u);
            EXPECT_EQ(flags[0], kInitAck | (c.reply ? Flags::kReply : 0));
        } else {
            EXPECT_TRUE(flags.empty());
        }
    }
}

// A reply skips the allow list only when it answers a message that we sent to its source, or
// one whose reply subscriber still waits for it from that source.
TEST_F(Receiving, OnlyRealRepliesSkipTheAllowList) {
    struct Case {
        const char* name;
        const Identity* sent_to;  // our message under the id, or none
        bool subscribe;           // with a reply subscriber
        bool keep_subscriber;     // the subscriber still waits
        bool keep_outbox;         // the outbox entry is still there
        const Identity* from;     // who sends the REPLY INIT
        bool reply_flag;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"answers our message to its source", &peer, false, false, true, &peer, true, true},
        {"answers our message, but from another node", &peer, false, false, true, &other, true,
         false},
        {"answers no message of ours", nullptr, false, false, false, &peer, true, false},
        {"outbox entry gone, subscriber still waiting", &peer, true, true, false, &peer, true,
         true},
        {"subscriber waiting, but the answer comes from another node", &peer, true, true, false,
         &other, true, false},
        {"outbox entry gone, subscriber quit", &peer, true, false, false, &peer, true, false},
        {"our id without the REPLY flag", &peer, false, false, true, &peer, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TopicConfig config;
        config.set_default_action(MessageAction::Reject);
        make(config);
        MessageId mid = MessageId::random();
        std::optional<ReplyReceiver> waiting;
        if (c.sent_to != nullptr) {
            auto pushed =
                stack->push_message(asio::ip::address(c.sent_to->address), bytes_of("question"),
                                    bytes_of("q"), 300s, c.subscribe);
            ASSERT_TRUE(pushed);
            mid = pushed->id;
            if (c.keep_subscriber) {
                waiting = std::move(pushed->reply);
            }
            if (!c.keep_outbox) {
                stack->remove_outbound(mid);
            }
            (void)transport->take();
        }
        receive(init_packet(mid, 6, {}, c.reply_flag), *c.from);
        EXPECT_EQ(stack->pending_reassemblies(), c.accepted ? 1u : 0u);
        const auto flags = sent_flags();
        if (c.accepted) {
            ASSERT_EQ(flags.size(), 1u);
            EXPECT_EQ(flags[0], kInitAck | Flags::kReply);
        } else {
            EXPECT_TRUE(flags.empty());
        }
    }
}

// A forged reply to a topic under the allow list gets nowhere; the real answer is delivered.
TEST_F(Receiving, AForgedReplyCannotReachAnAllowListedTopic) {
    TopicConfig config;
    config.set_default_action(MessageAction::Reject);
    config.add_topic_whitelist(bytes_of("admin"));
    make(config);
    auto pushed = stack->push_message(asio::ip::address(peer.address), bytes_of("question"),
                                      bytes_of("q"), 300s, true);
    ASSERT_TRUE(pushed && pushed->reply);
    (void)transport->take();
    const auto forged = bytes_of("forged");
    receive(init_packet(MessageId::random(), forged.size(), bytes_of("admin"), true), other);
    EXPECT_TRUE(sent_flags().empty());

    const auto answer = bytes_of("answer");
    receive(init_packet(pushed->id, answer.size(), {}, true), peer);
    receive(chunk_packet(pushed->id, 0, 0, answer), peer);
    receive(done_packet(pushed->id, 1, blake3_hash(answer)), peer);
    auto got = pushed->reply->try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, answer);
    EXPECT_TRUE(got->is_reply);
    EXPECT_EQ(stack->inbox_size(), 0u);
}

TEST_F(Receiving, TopicOperationsChangeTheLiveDecision) {
    const Topic chat = bytes_of("chat");
    stack->accept_unconfigured_topic(false);
    EXPECT_FALSE(stack->unconfigure_topic_action());
    receive(init_packet(id, 10, chat));
    EXPECT_EQ(stack->pending_reassemblies(), 0u);

    stack->add_topic_whitelist_src(chat, *parse_subnet_str("400::/7"));
    EXPECT_EQ(stack->topics(), std::vector<Topic>{chat});
    EXPECT_EQ(stack->topic_allowed_sources(chat)->size(), 1u);
    EXPECT_FALSE(stack->topic_allowed_sources(bytes_of("none")));
    receive(init_packet(id, 10, chat));
    EXPECT_EQ(stack->pending_reassemblies(), 1u);

    stack->set_topic_forward_socket(bytes_of("none"), "/tmp/x.sock");
    EXPECT_FALSE(stack->get_topic_forward_socket(bytes_of("none")));
    stack->set_topic_forward_socket(chat, "/tmp/x.sock");
    EXPECT_EQ(stack->get_topic_forward_socket(chat), std::filesystem::path("/tmp/x.sock"));
    stack->remove_topic_whitelist_src(chat, *parse_subnet_str("400::/7"));
    EXPECT_EQ(stack->topic_allowed_sources(chat)->size(), 0u);
    stack->remove_topic_whitelist(chat);
    EXPECT_TRUE(stack->topics().empty());
}

TEST_F(Receiving, AssemblesMessagesFromTheirChunks) {
    struct Case {
        const char* name;
        std::size_t length;
        std::vector<std::size_t> sizes;
        bool reversed;
    };
    const std::vector<Case> cases = {
        {"empty message: INIT and DONE with no chunk", 0, {}, false},
        {"chunks of 250 grow the slots from 1 to 4", 1000, {250, 250, 250, 250}, false},
        {"sender's chunking with a 1-byte last chunk", 2601, {1300, 1300, 1}, false},
        {"chunks arriving last first", 2601, {1300, 1300, 1}, true},
        {"one short message", 5, {5}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MessageId mid = MessageId::random();
        const auto data = pattern(c.length, ++n);
        receive(init_packet(mid, data.size(), bytes_of("t")));
        std::vector<std::size_t> offsets;
        std::size_t offset = 0;
        for (auto s : c.sizes) {
            offsets.push_back(offset);
            offset += s;
        }
        for (std::size_t k = 0; k < c.sizes.size(); ++k) {
            const std::size_t i = c.reversed ? c.sizes.size() - 1 - k : k;
            receive(
                chunk_packet(mid, i, offsets[i], std::span(data).subspan(offsets[i], c.sizes[i])));
        }
        receive(done_packet(mid, c.sizes.size(), blake3_hash(data)));
        std::vector<std::uint16_t> expected{kInitAck};
        expected.insert(expected.end(), c.sizes.size(), kChunkAck);
        expected.push_back(kDoneAck);
        EXPECT_EQ(sent_flags(), expected);
        EXPECT_EQ(stack->pending_reassemblies(), 0u);

        auto got = stack->try_message(true, std::nullopt);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->id, mid);
        EXPECT_EQ(got->data, data);
        EXPECT_EQ(got->topic, bytes_of("t"));
        EXPECT_EQ(got->src_ip, asio::ip::address(peer.address));
        EXPECT_EQ(got->src_pk, peer.pk);
        EXPECT_EQ(got->dst_ip, asio::ip::address(me.address));
        EXPECT_EQ(got->dst_pk, me.pk);
        EXPECT_FALSE(got->is_reply);
        // Taking it tells the sender.
        auto read = transport->take();
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].flags().bits, Flags::kRead);
        EXPECT_EQ(read[0].dst, peer.address);
        EXPECT_EQ(read[0].src, me.address);
    }
}

TEST_F(Receiving, AcknowledgementsEchoThePacketBackToItsSource) {
    receive(init_packet(id, 300, bytes_of("chat")));
    auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].src, me.address);
    EXPECT_EQ(sent[0].dst, peer.address);
    EXPECT_EQ(sent[0].hop_limit, 64);
    EXPECT_EQ(sent[0].header, (std::array<std::uint8_t, 4>{1, 1, 0, 0}));
    auto init = init_packet(id, 300, bytes_of("chat"));
    std::vector<std::uint8_t> expected(init.payload().begin(), init.payload().end());
    expected[9] = 0x00;
    expected[8] = 0x81;
    EXPECT_EQ(sent[0].payload, expected);
}

TEST_F(Receiving, RefusesChunksThatBreakTheMessageBounds) {
    // L = 1000, so M = ceil(1000 / 250) - 1 = 3.
    const auto data = pattern(1400);
    struct Case {
        const char* name;
        std::uint64_t index;
        std::uint64_t offset;
        std::size_t size;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"a regular first chunk", 0, 0, 250, true},
        {"the last chunk may be small", 3, 999, 1, true},
        {"ends past the message", 3, 900, 250, false},
        {"larger than the whole message", 0, 0, 1001, false},
        {"offset that overflows when the size is added", 1, ~std::uint64_t{0} - 100, 250, false},
        {"index beyond the last one", 4, 0, 250, false},
        {"an empty piece at the end of the message", 1, 1000, 0, false},
        {"a small chunk that is not the last", 1, 250, 249, false},
        {"a small chunk that ends the message below the last index", 1, 900, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receive(init_packet(id, 1000));
        (void)transport->take();
        receive(chunk_packet(id, c.index, c.offset, std::span(data).first(c.size)));
        const auto flags = sent_flags();
        EXPECT_EQ(flags, c.accepted ? std::vector<std::uint16_t>{kChunkAck}
                                    : std::vector<std::uint16_t>{});
    }
}

TEST_F(Receiving, ChunksCannotHoldMoreThanTheMessageAnnounced) {
    const auto data = pattern(1000);
    receive(init_packet(id, 1000));
    receive(chunk_packet(id, 0, 0, data));
    // Index 1 claims another part of the payload: the message would hold 1250 bytes.
    receive(chunk_packet(id, 1, 0, std::span(data).first(250)));
    EXPECT_EQ(sent_flags(), (std::vector<std::uint16_t>{kInitAck, kChunkAck}));
    // Sending chunk 0 again replaces it, it does not add to it.
    receive(chunk_packet(id, 0, 0, data));
    receive(done_packet(id, 1, blake3_hash(data)));
    EXPECT_EQ(sent_flags(), (std::vector<std::uint16_t>{kChunkAck, kDoneAck}));
    EXPECT_EQ(stack->try_message(true, std::nullopt)->data, data);
}

TEST_F(Receiving, ADeclaredChunkSizeBeyondThePacketReadsOnlyTheBytesPresent) {
    const auto data = pattern(300);
    receive(init_packet(id, 300));
    receive(chunk_packet(id, 0, 0, data, 100000));
    receive(done_packet(id, 1, blake3_hash(data)));
    EXPECT_EQ(sent_flags(), (std::vector<std::uint16_t>{kInitAck, kChunkAck, kDoneAck}));
    EXPECT_EQ(stack->try_message(true, std::nullopt)->data, data);
}

TEST_F(Receiving, DoneIsCheckedBeforeDelivery) {
    log::Capture capture;
    const auto data = pattern(2601);
    receive(init_packet(id, data.size()));
    receive(chunk_packet(id, 0, 0, std::span(data).first(1300)));
    receive(chunk_packet(id, 2, 2600, std::span(data).subspan(2600)));
    (void)transport->take();

    receive(done_packet(id, 2, blake3_hash(data)));
    EXPECT_TRUE(capture.contains("Message has invalid amount of chunks"));
    receive(done_packet(id, 3, blake3_hash(data)));
    EXPECT_TRUE(capture.contains("DONE received for incomplete message"));

    receive(chunk_packet(id, 1, 1300, std::span(data).subspan(1300, 1300)));
    (void)transport->take();
    auto wrong = blake3_hash(data);
    wrong[0] ^= 1;
    receive(done_packet(id, 3, wrong));
    bool logged = false;
    for (const auto& e : capture.events()) {
        logged |= e.message.starts_with("Message has wrong checksum, got ");
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(sent_flags().empty());
    EXPECT_EQ(stack->inbox_size(), 0u);

    // The refused DONEs left the reassembly in place: the right one completes it.
    receive(done_packet(id, 3, blake3_hash(data)));
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kDoneAck});
    EXPECT_EQ(stack->try_message(true, std::nullopt)->data, data);
}

TEST_F(Receiving, WithoutTheSendersKeyTheMessageWaits) {
    log::Capture capture;
    keys->clear();
    const auto data = pattern(10);
    send_message(id, data, {10}, peer);
    EXPECT_TRUE(
        capture.contains("No public key entry for IP we just received a message chunk from"));
    EXPECT_EQ(stack->inbox_size(), 0u);
    EXPECT_EQ(stack->pending_reassemblies(), 1u);
    keys->add(peer);
    receive(done_packet(id, 1, blake3_hash(data)));
    EXPECT_EQ(stack->inbox_size(), 1u);
}

TEST_F(Receiving, AnInitForAnotherMessageRestartsTheReassembly) {
    const auto data = pattern(500);
    receive(init_packet(id, 500));
    receive(chunk_packet(id, 0, 0, std::span(data).first(250)));
    receive(chunk_packet(id, 1, 250, std::span(data).subspan(250)));
    // The same id announcing another length starts over with empty slots.
    receive(init_packet(id, 600));
    receive(init_packet(id, 500));
    EXPECT_EQ(sent_flags(),
              (std::vector<std::uint16_t>{kInitAck, kChunkAck, kChunkAck, kInitAck, kInitAck}));
    receive(done_packet(id, 2, blake3_hash(data)));
    EXPECT_TRUE(sent_flags().empty());
    EXPECT_EQ(stack->pending_reassemblies(), 1u);
}

TEST_F(Receiving, ARetransmittedInitKeepsTheChunksAlreadyAcknowledged) {
    const auto data = pattern(500);
    receive(init_packet(id, 500));
    receive(chunk_packet(id, 0, 0, std::span(data).first(250)));
    // The INIT went twice (its first ACK was late); the copy arrives after a chunk.
    receive(init_packet(id, 500));
    receive(chunk_packet(id, 1, 250, std::span(data).subspan(250)));
    receive(done_packet(id, 2, blake3_hash(data)));
    EXPECT_EQ(sent_flags(),
              (std::vector<std::uint16_t>{kInitAck, kChunkAck, kInitAck, kChunkAck, kDoneAck}));
    EXPECT_EQ(stack->try_message(true, std::nullopt)->data, data);
}

TEST_F(Receiving, AnInitForAMessageStillInTheInboxIsDropped) {
    send_message(id, pattern(10), {10}, peer);
    (void)transport->take();
    receive(init_packet(id, 10));
    EXPECT_TRUE(sent_flags().empty());
    // Another node may use the same id.
    receive(init_packet(id, 10), other);
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kInitAck});
}

TEST_F(Receiving, MessagesBelongToTheirSource) {
    const auto a = pattern(600, 1);
    const auto b = pattern(600, 2);
    receive(init_packet(id, 600), peer);
    receive(init_packet(id, 600), other);
    EXPECT_EQ(stack->pending_reassemblies(), 2u);
    receive(chunk_packet(id, 0, 0, std::span(a).first(300)), peer);
    receive(chunk_packet(id, 1, 300, std::span(a).subspan(300)), peer);
    // Another node's DONE and ABORT do not touch the peer's message (the ABORT ends the
    // other node's own one) ...
    receive(done_packet(id, 2, blake3_hash(a)), other);
    receive(header_packet(id, Flags::kAbort), other);
    EXPECT_EQ(stack->pending_reassemblies(), 1u);
    EXPECT_EQ(stack->inbox_size(), 0u);
    // ... nor do its chunks.
    receive(init_packet(id, 600), other);
    receive(chunk_packet(id, 0, 0, std::span(b).first(300)), other);
    receive(chunk_packet(id, 1, 300, std::span(b).subspan(300)), other);
    receive(done_packet(id, 2, blake3_hash(a)), peer);
    receive(done_packet(id, 2, blake3_hash(b)), other);
    auto first = stack->try_message(true, std::nullopt);
    auto second = stack->try_message(true, std::nullopt);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data, a);
    EXPECT_EQ(first->src_pk, peer.pk);
    EXPECT_EQ(second->data, b);
    EXPECT_EQ(second->src_pk, other.pk);

    // The owner's ABORT drops its reassembly.
    receive(init_packet(id, 600), peer);
    receive(header_packet(id, Flags::kAbort), peer);
    EXPECT_EQ(stack->pending_reassemblies(), 0u);
}

TEST_F(Receiving, ARepeatedDoneIsAnsweredWithoutASecondDelivery) {
    const auto data = pattern(10);
    send_message(id, data, {10}, peer);
    (void)transport->take();
    // Our DONE ACK was lost and the sender repeats its DONE.
    receive(done_packet(id, 1, blake3_hash(data)));
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kDoneAck});
    EXPECT_EQ(stack->inbox_size(), 1u);
    // Only the node that sent it gets that answer; to another node it is an unknown message.
    receive(done_packet(id, 1, blake3_hash(data)), other);
    auto to_other = transport->take();
    ASSERT_EQ(to_other.size(), 1u);
    EXPECT_EQ(to_other[0].flags().bits, kRefusal);
    EXPECT_EQ(to_other[0].dst, other.address);
    // The sender keeps repeating its DONE for as long as the message is in its outbox (twice
    // its give-up time); the answer is remembered that long, and no longer.
    stack->cleanup(t0 + 599s);
    receive(done_packet(id, 1, blake3_hash(data)), peer, t0 + 599s);
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kDoneAck});
    // Forgotten, it is a message we do not know: refused, and not delivered again.
    stack->cleanup(t0 + 600s);
    receive(done_packet(id, 1, blake3_hash(data)), peer, t0 + 600s);
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kRefusal});
    EXPECT_EQ(stack->inbox_size(), 1u);
}

// Only the newest completions are remembered for a repeated DONE. A message completed twice
// is remembered by its second completion when its first one is forgotten.
TEST_F(Receiving, RepeatedDonesAreAnsweredForTheNewestCompletionsOnly) {
    MessageLimits limits;
    limits.max_completed_remembered = 2;
    make(std::nullopt, limits);
    const auto data = pattern(10);
    auto complete = [&](const MessageId& mid, MessageClock::time_point at) {
        receive(init_packet(mid, data.size()), peer, at);
        receive(chunk_packet(mid, 0, 0, data), peer, at);
        receive(done_packet(mid, 1, blake3_hash(data)), peer, at);
        EXPECT_EQ(sent_flags(), (std::vector<std::uint16_t>{kInitAck, kChunkAck, kDoneAck}));
    };
    auto answered = [&](const MessageId& mid) {
        receive(done_packet(mid, 1, blake3_hash(data)), peer, t0 + 3s);
        return sent_flags() == std::vector<std::uint16_t>{kDoneAck};
    };
    const MessageId a = MessageId::random();
    const MessageId b = MessageId::random();
    const MessageId c = MessageId::random();
    complete(a, t0);
    // Read, so that the same message id can be received again.
    ASSERT_TRUE(stack->try_message(true, std::nullopt));
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{Flags::kRead});
    complete(a, t0 + 1s);
    complete(b, t0 + 2s);
    EXPECT_TRUE(answered(a));
    EXPECT_TRUE(answered(b));
    complete(c, t0 + 2s);
    EXPECT_FALSE(answered(a));
    EXPECT_TRUE(answered(b));
    EXPECT_TRUE(answered(c));
    EXPECT_EQ(stack->inbox_size(), 3u);
}

TEST_F(Receiving, InboxReadsPeekTakeAndFilterByTopic) {
    const MessageId a = MessageId::random();
    const MessageId b = MessageId::random();
    send_message(a, bytes_of("first"), {5}, peer, bytes_of("x"));
    send_message(b, bytes_of("second"), {6}, peer, bytes_of("y"));
    (void)transport->take();

    // A peek gives the same message each time and tells the sender nothing.
    EXPECT_EQ(stack->try_message(false, std::nullopt)->id, a);
    EXPECT_EQ(stack->try_message(false, std::nullopt)->id, a);
    // A peek by topic leaves the message too.
    EXPECT_EQ(stack->try_message(false, bytes_of("y"))->id, b);
    EXPECT_EQ(stack->inbox_size(), 2u);
    EXPECT_TRUE(sent_flags().empty());
    // By topic: the older message of the other topic stays. A take tells the sender.
    EXPECT_EQ(stack->try_message(true, bytes_of("y"))->id, b);
    EXPECT_FALSE(stack->try_message(true, bytes_of("y")));
    EXPECT_EQ(stack->inbox_size(), 1u);
    EXPECT_EQ(stack->try_message(true, std::nullopt)->id, a);
    EXPECT_FALSE(stack->try_message(true, std::nullopt));
    EXPECT_EQ(sent_flags(), (std::vector<std::uint16_t>{Flags::kRead, Flags::kRead}));
}

TEST_F(Receiving, RefusesInitsAnnouncingMoreThanTheMaximumSize) {
    const std::uint64_t max = MessageLimits{}.max_message_size;
    EXPECT_GE(max, std::uint64_t{10} << 20);
    for (std::uint64_t length : {max + 1, ~std::uint64_t{0}, max}) {
        SCOPED_TRACE(length);
        receive(init_packet(MessageId::random(), length));
    }
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kInitAck});
    EXPECT_EQ(stack->pending_reassemblies(), 1u);
}

TEST_F(Receiving, AMaximalMessageTakesMemoryOnlyForChunksThatCame) {
    const std::uint64_t max = MessageLimits{}.max_message_size;
    receive(init_packet(id, max));
    // The highest index a 250-byte chunking allows; the slots grow to it without storage.
    const std::uint64_t last = (max + 249) / 250 - 1;
    const auto data = pattern(max - 250 * last);
    receive(chunk_packet(id, last, max - data.size(), data));
    EXPECT_EQ(sent_flags(), (std::vector<std::uint16_t>{kInitAck, kChunkAck}));
    receive(done_packet(id, last + 1, blake3_hash(data)));
    EXPECT_TRUE(sent_flags().empty());
}

TEST_F(Receiving, CapsTheNumberAndSizeOfReassemblies) {
    MessageLimits limits;
    limits.max_reassemblies = 3;
    limits.max_reassembly_bytes = 5000;
    make(std::nullopt, limits);
    std::vector<MessageId> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(MessageId::random());
        receive(init_packet(ids.back(), 100));
    }
    EXPECT_EQ(stack->pending_reassemblies(), 3u);
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>(3, kInitAck));
    // Completing one makes room.
    const auto data = pattern(100);
    receive(chunk_packet(ids[0], 0, 0, data));
    receive(done_packet(ids[0], 1, blake3_hash(data)));
    receive(init_packet(ids[3], 100));
    EXPECT_EQ(stack->pending_reassemblies(), 3u);
    (void)transport->take();

    // The sum of the announced lengths is capped too.
    make(std::nullopt, limits);
    receive(init_packet(MessageId::random(), 3000));
    receive(init_packet(MessageId::random(), 2001));
    receive(init_packet(MessageId::random(), 2000));
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>(2, kInitAck));
}

TEST_F(Receiving, StaleReassembliesExpire) {
    MessageLimits limits;
    limits.max_reassemblies = 2;
    make(std::nullopt, limits);
    const auto stall = MessageTimings{}.reassembly_stall;
    const auto timeout = MessageTimings{}.reassembly_timeout;
    receive(init_packet(MessageId::random(), 100), peer, t0);
    receive(init_packet(MessageId::random(), 100), peer, t0 + stall / 2);
    // Full, and nothing has stalled yet.
    receive(init_packet(MessageId::random(), 100), peer, t0 + stall - 1ms);
    EXPECT_EQ(stack->pending_reassemblies(), 2u);
    // At capacity a new INIT first clears out the stalled ones.
    receive(init_packet(MessageId::random(), 100), peer, t0 + stall);
    EXPECT_EQ(stack->pending_reassemblies(), 2u);
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>(3, kInitAck));
    // The cleanup pass drops the rest once they are old.
    stack->cleanup(t0 + stall / 2 + timeout - 1ms);
    EXPECT_EQ(stack->pending_reassemblies(), 2u);
    stack->cleanup(t0 + stall + timeout);
    EXPECT_EQ(stack->pending_reassemblies(), 0u);
}

TEST_F(Receiving, PacketsTooShortForTheirFlagsAreDropped) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
    };
    auto head = [&](std::uint16_t flags, std::size_t extra) {
        std::vector<std::uint8_t> p(12 + extra, 0);
        p[8] = static_cast<std::uint8_t>(flags >> 8);
        p[9] = static_cast<std::uint8_t>(flags);
        return p;
    };
    auto topic_cut = head(Flags::kInit, 9);
    topic_cut[20] = 5;  // announces 5 topic bytes, none present
    const std::vector<Case> cases = {
        {"shorter than a header", std::vector<std::uint8_t>(11, 0)},
        {"INIT without its length", head(Flags::kInit, 8)},
        {"INIT cut in its topic", topic_cut},
        {"CHUNK without its fields", head(Flags::kChunk, 23)},
        {"DONE without its checksum", head(Flags::kDone, 39)},
        {"CHUNK ACK without its fields", head(Flags::kChunk | Flags::kAck, 10)},
        {"unknown flags", head(0x0200, 0)},
    };
    receive(init_packet(id, 1000));
    (void)transport->take();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receive(exact_copy(c.payload));
        EXPECT_TRUE(sent_flags().empty());
    }
    EXPECT_EQ(stack->pending_reassemblies(), 1u);
}

}  // namespace
}  // namespace ravelnet::test

namespace ravelnet::test {
namespace {

// A pop is held until its caller commits it: only then does the message leave the inbox and
// its sender hear READ. A hold dropped uncommitted (the caller went away) puts the message
// back at its place, unread.
TEST_F(Receiving, AHeldMessageLeavesOnlyWhenCommitted) {
    const MessageId a = MessageId::random();
    const MessageId b = MessageId::random();
    const MessageId c = MessageId::random();
    send_message(a, bytes_of("a"), {1}, peer, bytes_of("x"));
    send_message(b, bytes_of("b"), {1}, peer, bytes_of("y"));
    send_message(c, bytes_of("c"), {1}, peer, bytes_of("x"));
    (void)transport->take();
    const auto ids = [&] {
        std::vector<MessageId> out;
        std::vector<HeldMessage> peeks;
        while (auto m = stack->try_hold_message(false, std::nullopt)) {
            // A peek always gives the oldest; take and give back to walk the order.
            out.push_back(m->message().id);
            auto held = stack->try_hold_message(true, std::nullopt);
            peeks.push_back(std::move(*held));
        }
        return out;  // the holds go back as `peeks` is dropped, in reverse order
    };
    EXPECT_EQ(ids(), (std::vector<MessageId>{a, b, c}));

    {
        // Held by topic: hidden from other reads, still counted against the bounds.
        auto held = stack->try_hold_message(true, bytes_of("y"));
        ASSERT_TRUE(held);
        EXPECT_EQ(held->message().id, b);
        EXPECT_FALSE(stack->try_hold_message(false, bytes_of("y")));
        EXPECT_EQ(stack->inbox_size(), 2u);
        EXPECT_EQ(stack->inbox_held_messages(), 3u);
    }
    // Back at its place, and nobody was told it was read.
    EXPECT_TRUE(sent_flags().empty());
    EXPECT_EQ(ids(), (std::vector<MessageId>{a, b, c}));

    auto held = stack->try_hold_message(true, std::nullopt);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->message().id, a);
    held->commit();
    held->commit();
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{Flags::kRead});
    held.reset();
    EXPECT_EQ(ids(), (std::vector<MessageId>{b, c}));
    EXPECT_EQ(stack->inbox_held_messages(), 2u);
    EXPECT_TRUE(sent_flags().empty());
}

// Taking by id: the message with that id out of any place in the inbox, held like a pop; an id
// the inbox does not show (never there, held by another reader, or taken) gives nothing.
TEST_F(Receiving, AMessageIsTakenByItsId) {
    const MessageId a = MessageId::random();
    const MessageId b = MessageId::random();
    send_message(a, bytes_of("a"), {1}, peer);
    send_message(b, bytes_of("b"), {1}, peer);
    (void)transport->take();
    EXPECT_FALSE(stack->try_hold_message_id(MessageId::random()));
    {
        auto held = stack->try_hold_message_id(b);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->message().data, bytes_of("b"));
        EXPECT_FALSE(stack->try_hold_message_id(b));
        EXPECT_EQ(stack->inbox_size(), 1u);
    }
    // Given back uncommitted: still there, unread.
    EXPECT_TRUE(sent_flags().empty());
    EXPECT_EQ(stack->inbox_size(), 2u);
    auto held = stack->try_hold_message_id(b);
    ASSERT_TRUE(held);
    held->commit();
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{Flags::kRead});
    EXPECT_FALSE(stack->try_hold_message_id(b));
    auto rest = stack->try_hold_message(false, std::nullopt);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->message().id, a);
    EXPECT_EQ(stack->inbox_held_messages(), 1u);
}

// A read waiting for a message of its topic wakes when a held one is given back.
TEST_F(Receiving, AWaitingReadGetsAMessageGivenBack) {
    send_message(id, bytes_of("once"), {4}, peer);
    (void)transport->take();
    auto held = stack->try_hold_message(true, std::nullopt);
    ASSERT_TRUE(held);
    std::optional<ReceivedMessage> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await stack->message(true, std::nullopt); },
        asio::detached);
    io.run_for(20ms);
    EXPECT_FALSE(got);
    held.reset();
    io.restart();
    for (int i = 0; i < 100 && !got; ++i) {
        io.run_for(10ms);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, bytes_of("once"));
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{Flags::kRead});
    EXPECT_EQ(stack->inbox_held_messages(), 0u);
}

// The inbox bounds, in bytes and messages: a message that does not fit is refused at its INIT
// (an ACK with ABORT, nothing stored), and fits again once a read made room.
TEST_F(Receiving, AFullInboxRefusesAtTheInit) {
    const std::uint64_t entry = 100 + kInboxEntryOverhead;
    struct Case {
        const char* name;
        MessageLimits limits;
        std::size_t fit;  // messages of 100 bytes taken before the first refusal
    };
    MessageLimits by_bytes;
    by_bytes.max_inbox_bytes = 3 * entry + entry / 2;
    MessageLimits by_count;
    by_count.max_inbox_messages = 2;
    MessageLimits exact;
    exact.max_inbox_bytes = 2 * entry;
    const std::vector<Case> cases = {
        {"bytes", by_bytes, 3}, {"messages", by_count, 2}, {"bytes, exactly full", exact, 2}};
    const auto data = pattern(100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(std::nullopt, c.limits);
        for (std::size_t i = 0; i < c.fit; ++i) {
            send_message(MessageId::random(), data, {100}, peer);
        }
        std::vector<std::uint16_t> accepted;
        for (std::size_t i = 0; i < c.fit; ++i) {
            accepted.insert(accepted.end(), {kInitAck, kChunkAck, kDoneAck});
        }
        EXPECT_EQ(sent_flags(), accepted);
        const MessageId refused = MessageId::random();
        receive(init_packet(refused, data.size()));
        auto sent = transport->take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].flags().bits, kRefusal);
        EXPECT_EQ(sent[0].packet().message_id(), refused);
        EXPECT_EQ(sent[0].dst, peer.address);
        EXPECT_EQ(stack->pending_reassemblies(), 0u);
        EXPECT_EQ(stack->inbox_size(), c.fit);
        // A peek makes no room; a read does.
        EXPECT_TRUE(stack->try_message(false, std::nullopt));
        receive(init_packet(refused, data.size()));
        EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kRefusal});
        EXPECT_TRUE(stack->try_message(true, std::nullopt));
        (void)transport->take();
        send_message(refused, data, {100}, peer);
        EXPECT_EQ(sent_flags(), (std::vector<std::uint16_t>{kInitAck, kChunkAck, kDoneAck}));
        EXPECT_EQ(stack->inbox_size(), c.fit);
    }
}

// Messages being received count from their INIT on, so that a DONE never finds the inbox full
// for a message whose chunks were acknowledged; a reassembly that goes away frees its room.
TEST_F(Receiving, MessagesBeingReceivedHoldTheirRoom) {
    MessageLimits limits;
    limits.max_inbox_messages = 1;
    make(std::nullopt, limits);
    const auto data = pattern(300);
    receive(init_packet(id, data.size()));
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kInitAck});
    const MessageId second = MessageId::random();
    receive(init_packet(second, data.size()));
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kRefusal});
    // The sender gives up on the first: its room is free again.
    receive(header_packet(id, Flags::kAbort));
    EXPECT_EQ(stack->inbox_held_messages(), 0u);
    send_message(second, data, {300}, peer);
    EXPECT_EQ(sent_flags(), (std::vector<std::uint16_t>{kInitAck, kChunkAck, kDoneAck}));
    EXPECT_EQ(stack->inbox_size(), 1u);
}

// A reply for a waiting subscriber does not go to the inbox, so a full inbox does not refuse
// it. If the subscriber left before the DONE, the reply needs room then, and is refused before
// its DONE is acknowledged when there is none.
TEST_F(Receiving, RepliesAndAFullInbox) {
    MessageLimits limits;
    limits.max_inbox_messages = 1;
    const auto answer = bytes_of("answer");
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "subscriber waits" : "subscriber left before the DONE");
        make(std::nullopt, limits);
        send_message(MessageId::random(), bytes_of("filler"), {6}, other);
        auto pushed = stack->push_message(asio::ip::address(peer.address), bytes_of("question"), {},
                                          300s, true);
        ASSERT_TRUE(pushed && pushed->reply);
        (void)transport->take();
        receive(init_packet(pushed->id, answer.size(), {}, true), peer);
        receive(chunk_packet(pushed->id, 0, 0, answer), peer);
        EXPECT_EQ(sent_flags(), (std::vector<std::uint16_t>{kInitAck | Flags::kReply, kChunkAck}));
        if (!keep) {
            pushed->reply.reset();
        }
        receive(done_packet(pushed->id, 1, blake3_hash(answer)), peer);
        if (keep) {
            EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kDoneAck});
            auto got = pushed->reply->try_receive();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->data, answer);
        } else {
            EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kRefusal});
            EXPECT_EQ(stack->pending_reassemblies(), 0u);
        }
        EXPECT_EQ(stack->inbox_size(), 1u);
        EXPECT_EQ(stack->inbox_held_messages(), 1u);
    }
}

// A reply that came to a waiter who then went away is not lost: it goes to the inbox, whether
// the waiter had taken it (a hold dropped uncommitted) or not (the receiver dropped with the
// reply in it).
TEST_F(Receiving, RepliesWhoseWaiterLeftGoToTheInbox) {
    const auto answer = bytes_of("answer");
    for (const bool taken : {true, false}) {
        SCOPED_TRACE(taken ? "held, then dropped" : "never taken");
        make(std::nullopt);
        auto pushed = stack->push_message(asio::ip::address(peer.address), bytes_of("question"), {},
                                          300s, true);
        ASSERT_TRUE(pushed && pushed->reply);
        send_message(pushed->id, answer, {answer.size()}, peer);
        EXPECT_EQ(stack->inbox_size(), 0u);
        if (taken) {
            auto held = pushed->reply->try_hold();
            ASSERT_TRUE(held);
            EXPECT_EQ(held->message().data, answer);
        }
        pushed->reply.reset();
        EXPECT_EQ(stack->inbox_size(), 1u);
        auto kept = stack->try_message(true, std::nullopt);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->data, answer);
        EXPECT_EQ(stack->inbox_held_messages(), 0u);
    }
    // Committed, the reply is the waiter's alone.
    make(std::nullopt);
    auto pushed =
        stack->push_message(asio::ip::address(peer.address), bytes_of("question"), {}, 300s, true);
    send_message(pushed->id, answer, {answer.size()}, peer);
    pushed->reply->try_hold()->commit();
    pushed->reply.reset();
    EXPECT_EQ(stack->inbox_size(), 0u);
}

// A CHUNK or DONE for a message we do not know (we restarted, or gave its room away) is
// answered with the refusal, so that its sender stops now. A late copy of a chunk of a message
// that completed needs no answer.
TEST_F(Receiving, PacketsOfUnknownMessagesAreRefused) {
    const auto data = pattern(300);
    receive(chunk_packet(id, 0, 0, data));
    auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags().bits, kRefusal);
    EXPECT_EQ(sent[0].packet().message_id(), id);
    EXPECT_EQ(sent[0].dst, peer.address);
    receive(done_packet(id, 1, blake3_hash(data)));
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kRefusal});
    EXPECT_EQ(stack->pending_reassemblies(), 0u);

    send_message(id, data, {300}, peer);
    (void)transport->take();
    receive(chunk_packet(id, 0, 0, data));
    EXPECT_TRUE(sent_flags().empty());
    EXPECT_EQ(stack->inbox_size(), 1u);
}

// The DONE's acknowledgement leaves before the message is handed over: a reader that takes it
// at once sends its READ after that acknowledgement, never before.
TEST_F(Receiving, TheDoneIsAcknowledgedBeforeTheMessageIsHandedOver) {
    const auto data = pattern(300);
    std::optional<std::size_t> inbox_at_ack;
    transport->on_send = [&](const SentPacket& p) {
        if (p.flags().bits == kDoneAck) {
            inbox_at_ack = stack->inbox_size();
        }
    };
    receive(init_packet(id, data.size()));
    receive(chunk_packet(id, 0, 0, data));
    (void)transport->take();
    receive(done_packet(id, 1, blake3_hash(data)));
    EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kDoneAck});
    EXPECT_EQ(inbox_at_ack, 0u);
    EXPECT_EQ(stack->inbox_size(), 1u);
    transport->on_send = nullptr;

    // The same for a reply to a waiting caller: it is read when the caller takes it.
    auto pushed =
        stack->push_message(asio::ip::address(peer.address), bytes_of("ask"), {}, 300s, true);
    (void)transport->take();
    receive(init_packet(pushed->id, data.size(), {}, true));
    receive(chunk_packet(pushed->id, 0, 0, data));
    receive(done_packet(pushed->id, 1, blake3_hash(data)));
    EXPECT_EQ(sent_flags(),
              (std::vector<std::uint16_t>{kInitAck | Flags::kReply, kChunkAck, kDoneAck}));
    auto got = pushed->reply->try_receive();
    ASSERT_TRUE(got);
    auto read = transport->take();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].flags().bits, Flags::kRead);
    EXPECT_EQ(read[0].packet().message_id(), pushed->id);
    EXPECT_EQ(read[0].dst, peer.address);
}

// Room held by reassemblies that stopped making progress (their sender died) goes to a new
// message that needs it, after reassembly_stall; a reassembly still making progress keeps its
// room. Each bound: the inbox (refused with ACK+ABORT), the reassemblies, one source's share.
TEST_F(Receiving, StalledReassembliesGiveTheirRoomBack) {
    const auto stall = MessageTimings{}.reassembly_stall;
    struct Case {
        const char* name;
        MessageLimits limits;
        std::vector<std::uint16_t> refused;  // the answer to an INIT that finds no room
    };
    MessageLimits inbox;
    inbox.max_inbox_messages = 2;
    MessageLimits reassemblies;
    reassemblies.max_reassemblies = 2;
    MessageLimits share;
    share.max_reassemblies_per_source = 2;
    const std::vector<Case> cases = {
        {"inbox", inbox, {kRefusal}},
        {"reassemblies", reassemblies, {}},
        {"a source's share", share, {}},
    };
    const auto data = pattern(2 * kMessageChunkSize);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(std::nullopt, c.limits);
        const MessageId live = MessageId::random();
        const MessageId dead = MessageId::random();
        receive(init_packet(live, data.size()), peer, t0);
        receive(init_packet(dead, data.size()), peer, t0);
        receive(chunk_packet(dead, 0, 0, std::span(data).first(kMessageChunkSize)), peer, t0);
        EXPECT_EQ(sent_flags(), (std::vector<std::uint16_t>{kInitAck, kInitAck, kChunkAck}));
        // The live one stores a chunk later; a repeated chunk is no progress.
        receive(chunk_packet(live, 0, 0, std::span(data).first(kMessageChunkSize)), peer,
                t0 + stall / 2);
        receive(chunk_packet(dead, 0, 0, std::span(data).first(kMessageChunkSize)), peer,
                t0 + stall / 2);
        (void)transport->take();

        const MessageId fresh = MessageId::random();
        receive(init_packet(fresh, data.size()), peer, t0 + stall - 1ms);
        EXPECT_EQ(sent_flags(), c.refused);
        receive(init_packet(fresh, data.size()), peer, t0 + stall);
        EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kInitAck});
        EXPECT_EQ(stack->pending_reassemblies(), 2u);
        // The dead one's sender, should it come back, is told at once.
        receive(chunk_packet(dead, 1, kMessageChunkSize, std::span(data).last(kMessageChunkSize)),
                peer, t0 + stall);
        EXPECT_EQ(sent_flags(), std::vector<std::uint16_t>{kRefusal});
        // The live one holds its room: the next new message finds none.
        receive(init_packet(MessageId::random(), data.size()), peer, t0 + stall);
        EXPECT_EQ(sent_flags(), c.refused);
        EXPECT_EQ(stack->pending_reassemblies(), 2u);
    }
}

// One source cannot take all the reassemblies: its INITs beyond its share get no answer (its
// sender tries again later), and another node's message is served at once. Many sources that
// fill the node-wide room hold it only while they make progress.
TEST_F(Receiving, OneSourceCannotShutOutTheOthers) {
    const MessageLimits limits;
    const auto data = pattern(300);
    for (std::size_t i = 0; i < limits.max_reassemblies; ++i) {
        receive(init_packet(MessageId::random(), 1000), peer);
    }
    EXPECT_EQ(sent_flags(),
              std::vector<std::uint16_t>(limits.max_reassemblies_per_source, kInitAck));
    EXPECT_EQ(stack->pending_reassemblies(), limits.max_reassemblies_per_source);
    send_message(id, data, {300}, other);
    EXPECT_EQ(sent_flags(), (std::vector<std::uint16_t>{kInitAck, kChunkAck, kDoneAck}));
    ASSERT_EQ(stack->inbox_size(), 1u);
    EXPECT_EQ(stack->try_message(true, std::nullopt)->src_ip, asio::ip::address(other.address));
}

// Floods of INITs, CHUNKs, DONEs and acknowledgements from many source addresses: what the
// receiver holds stays within its bounds, the unknown ones are answered without keeping
// anything, and an honest sender is served once the flood's reassemblies stall.
TEST_F(Receiving, FloodsFromManySourcesStayBounded) {
    const MessageLimits limits;
    const auto stall = MessageTimings{}.reassembly_stall;
    const std::size_t sources = 2 * limits.max_reassemblies / limits.max_reassemblies_per_source;
    std::vector<Identity> flooders(sources);
    const auto piece = pattern(kMessageChunkSize);
    std::size_t refusals = 0;
    for (auto& f : flooders) {
        keys->add(f);
        for (std::size_t i = 0; i < 2 * limits.max_reassemblies_per_source; ++i) {
            const MessageId mid = MessageId::random();
            receive(init_packet(mid, 2 * kMessageChunkSize), f);
            receive(chunk_packet(mid, 0, 0, piece), f);
            receive(done_packet(mid, 1, blake3_hash(piece)), f);
            receive(chunk_packet(MessageId::random(), 0, 0, piece), f);
            receive(done_packet(MessageId::random(), 1, blake3_hash(piece)), f);
            receive(header_packet(MessageId::random(), Flags::kChunk | Flags::kAck), f);
            receive(header_packet(MessageId::random(), Flags::kDone | Flags::kAck), f);
        }
        for (auto& p : transport->take()) {
            refusals += p.flags().bits == kRefusal ? 1 : 0;
        }
        EXPECT_LE(stack->pending_reassemblies(), limits.max_reassemblies);
    }
    EXPECT_EQ(stack->pending_reassemblies(), limits.max_reassemblies);
    EXPECT_GE(refusals, 2 * sources * limits.max_reassemblies_per_source);
    EXPECT_LE(stack->inbox_held_bytes(), limits.max_inbox_bytes);
    EXPECT_EQ(stack->inbox_size(), 0u);

    // Full of the flood's messages, which still make progress: a new message waits.
    const auto data = pattern(300);
    send_message(id, data, {300}, peer);
    EXPECT_EQ(stack->inbox_size(), 0u);
    (void)transport->take();
    // Stalled, they make room.
    receive(init_packet(id, data.size()), peer, t0 + stall);
    receive(chunk_packet(id, 0, 0, data), peer, t0 + stall);
    receive(done_packet(id, 1, blake3_hash(data)), peer, t0 + stall);
    EXPECT_EQ(sent_flags(), (std::vector<std::uint16_t>{kInitAck, kChunkAck, kDoneAck}));
    EXPECT_EQ(stack->inbox_size(), 1u);
}

}  // namespace
}  // namespace ravelnet::test
