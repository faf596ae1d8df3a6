#include "ravelnet/peer.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <atomic>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ravelnet/connection/memory.hpp"
#include "ravelnet/connection/tcp.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/metrics.hpp"
#include "ravelnet/packet/frame_codec.hpp"

namespace ravelnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Chunk = std::vector<std::uint8_t>;

// What a fake connection saw; shared with the test because the peer task owns the connection.
struct Record {
    std::vector<Chunk> writes;  // one entry per flush
    int closes = 0;
    bool destroyed = false;
};

// A connection whose input the test feeds and whose writes are recorded. With a gate, every
// write waits until the test lets it through, so the test can hold a flush pending.
class FakeConnection final : public Connection {
  public:
    FakeConnection(asio::any_io_executor ex, std::shared_ptr<Record> record, Receiver<Chunk> input,
                   std::optional<Receiver<std::monostate>> gate, std::uint16_t cost)
        : ex_(std::move(ex)),
          record_(std::move(record)),
          input_(std::move(input)),
          gate_(std::move(gate)),
          cost_(cost) {}
    ~FakeConnection() override { record_->destroyed = true; }

    asio::any_io_executor get_executor() override { return ex_; }
    asio::awaitable<IoResult<std::size_t>> async_read_some(asio::mutable_buffer buffer) override {
        if (pending_.empty()) {
            auto chunk = co_await input_.async_receive();
            if (!chunk) {
                co_return unexpected(boost::system::error_code(asio::error::eof));
            }
            pending_ = std::move(*chunk);
        }
        const std::size_t n = std::min(buffer.size(), pending_.size());
        std::memcpy(buffer.data(), pending_.data(), n);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    asio::awaitable<IoResult<void>> async_write(asio::const_buffer buffer) override {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
        Chunk copy(bytes, bytes + buffer.size());
        if (gate_) {
            co_await gate_->async_receive();
        }
        record_->writes.push_back(std::move(copy));
        co_return IoResult<void>{};
    }
    IoResult<void> close() override {
        ++record_->closes;
        input_.reset();
        return {};
    }
    IoResult<std::string> identifier() const override { return std::string("Fake link"); }
    IoResult<std::uint16_t> static_link_cost() const override { return cost_; }

  private:
    asio::any_io_executor ex_;
    std::shared_ptr<Record> record_;
    Receiver<Chunk> input_;
    std::optional<Receiver<std::monostate>> gate_;
    std::uint16_t cost_;
    Chunk pending_;
};

int count_message(const log::Capture& capture, const std::string& message) {
    int n = 0;
    for (const auto& e : capture.events()) {
        n += e.message == message;
    }
    return n;
}

// An end that the task caused itself (death) is not an error of the link.
void expect_no_errors(const log::Capture& capture) {
    for (const auto& e : capture.events()) {
        EXPECT_NE(e.level, log::Level::error) << e.message;
    }
}

DataPacket data_packet(int n) {
    DataPacket p;
    p.raw_data = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0xAB};
    p.src_ip = asio::ip::make_address_v6("400::1");
    p.dst_ip = asio::ip::make_address_v6("400::2");
    p.hop_limit = 64;
    return p;
}

std::vector<Packet> decode_all(const Chunk& bytes) {
    ByteBuffer in;
    in.append(bytes);
    FrameDecoder decoder;
    std::vector<Packet> packets;
    for (;;) {
        auto packet = decoder.decode(in);
        if (!packet || !*packet) {
            EXPECT_TRUE(packet) << packet.error().message;
            break;
        }
        packets.push_back(std::move(**packet));
    }
    EXPECT_TRUE(in.empty());
    return packets;
}

// The router's ends of the channels and a way to make peers over fakes or memory links.
class PeerTest : public ::testing::Test {
  public:
    PeerTest() {
        std::tie(data_tx, data_rx) = Channel<DataPacket>::bounded(1000);
        std::tie(control_tx, control_rx) = Channel<PeerControlMessage>::unbounded();
        std::tie(dead_tx, dead_rx) = Channel<Peer>::bounded(100);
    }

    Peer make_fake_peer(std::uint16_t cost = 0, bool gated = false) {
        auto [input_tx, input_rx] = Channel<Chunk>::unbounded();
        input = std::move(input_tx);
        std::optional<Receiver<std::monostate>> gate_rx;
        if (gated) {
            auto [tx, rx] = Channel<std::monostate>::unbounded();
            gate = std::move(tx);
            gate_rx = std::move(rx);
        }
        auto connection = std::make_unique<FakeConnection>(
            io.get_executor(), record, std::move(input_rx), std::move(gate_rx), cost);
        return create(std::move(connection));
    }

    Peer create(std::unique_ptr<Connection> connection) {
        auto peer =
            Peer::create(data_tx, control_tx, Tracked(std::move(connection), {}, {}), dead_tx);
        EXPECT_TRUE(peer);
        return std::move(*peer);
    }

    // Runs the context until `done` holds (bounded, so a fault cannot hang the suite).
    bool run_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            io.restart();
            io.run_for(1ms);
        }
        return true;
    }

    // Lets all ready work run.
    void settle() {
        io.restart();
        io.run_for(20ms);
    }

    asio::io_context io;
    std::shared_ptr<Record> record = std::make_shared<Record>();
    Sender<Chunk> input;
    Sender<std::monostate> gate;
    Sender<DataPacket> data_tx;
    Receiver<DataPacket> data_rx;
    Sender<PeerControlMessage> control_tx;
    Receiver<PeerControlMessage> control_rx;
    Sender<Peer> dead_tx;
    Receiver<Peer> dead_rx;
};

std::vector<std::size_t> frames_per_write(const Record& record) {
    std::vector<std::size_t> sizes;
    for (const auto& write : record.writes) {
        sizes.push_back(decode_all(write).size());
    }
    return sizes;
}

TEST_F(PeerTest, QueuedPacketsAreWrittenInBatchesOfFifty) {
    auto peer = make_fake_peer();
    for (int i = 0; i < 120; ++i) {
        ASSERT_TRUE(peer.send_data_packet(data_packet(i)));
    }
    ASSERT_TRUE(run_until([&] { return record->writes.size() >= 3; }));
    settle();
    EXPECT_EQ(frames_per_write(*record), (std::vector<std::size_t>{50, 50, 20}));
    // In order, unchanged.
    int next = 0;
    for (const auto& write : record->writes) {
        for (auto& packet : decode_all(write)) {
            EXPECT_EQ(std::get<DataPacket>(packet), data_packet(next++));
        }
    }
    EXPECT_EQ(next, 120);
}

TEST_F(PeerTest, NothingIsTakenWhileAFlushIsPending) {
    auto peer = make_fake_peer(0, /*gated=*/true);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(peer.send_data_packet(data_packet(i)));
    }
    settle();  // the first flush of 10 is now waiting at the gate
    EXPECT_TRUE(record->writes.empty());
    for (int i = 10; i < 70; ++i) {
        ASSERT_TRUE(peer.send_data_packet(data_packet(i)));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(gate.try_send(std::monostate{}));
    }
    ASSERT_TRUE(run_until([&] { return record->writes.size() >= 3; }));
    EXPECT_EQ(frames_per_write(*record), (std::vector<std::size_t>{10, 50, 10}));
}

TEST_F(PeerTest, ABatchHoldsPacketsOfOneQueueOnly) {
    auto peer = make_fake_peer();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.send_data_packet(data_packet(i)));
        ASSERT_TRUE(peer.send_control_packet(new_hello(peer, 4s)));
    }
    ASSERT_TRUE(run_until([&] { return record->writes.size() >= 2; }));
    settle();
    ASSERT_EQ(record->writes.size(), 2u);
    for (const auto& write : record->writes) {
        auto packets = decode_all(write);
        ASSERT_EQ(packets.size(), 3u);
        for (const auto& p : packets) {
            EXPECT_EQ(p.index(), packets.front().index());
        }
    }
}

// Hellos and IHUs never wait behind other traffic: queued after thousands of updates, they are
// in the very next write. Their room ahead of the line is bounded; past it they queue as other
// control packets do.
TEST_F(PeerTest, HellosAndIhusAreWrittenBeforeABacklog) {
    auto peer = make_fake_peer(0, /*gated=*/true);
    const Update update{*Subnet::parse("400::/64"), 30000, SeqNo(1), Metric(10), RouterId()};
    ASSERT_TRUE(peer.send_control_packet(Tlv{update}));
    settle();  // one update is now being flushed, waiting at the gate
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(peer.send_control_packet(Tlv{update}));
    }
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(peer.send_data_packet(data_packet(i)));
    }
    ASSERT_TRUE(peer.send_control_packet(new_hello(peer, 4s)));
    ASSERT_TRUE(peer.send_control_packet(new_ihu(100, 6s, std::nullopt)));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(gate.try_send(std::monostate{}));
    }
    ASSERT_TRUE(run_until([&] { return record->writes.size() >= 2; }));
    auto second = decode_all(record->writes[1]);
    ASSERT_EQ(second.size(), 2u);
    const auto* hello = std::get_if<ControlPacket>(&second[0]);
    const auto* ihu = std::get_if<ControlPacket>(&second[1]);
    ASSERT_TRUE(hello && ihu);
    EXPECT_TRUE(std::holds_alternative<Hello>(hello->tlv));
    EXPECT_TRUE(std::holds_alternative<Ihu>(ihu->tlv));

    // Past the room ahead of the line, more wait in it and none is lost: a link that has
    // taken nothing for a while still gets every one, after what was queued before them.
    const int more = static_cast<int>(detail::kPeerLivenessQueue) + 10;
    for (int i = 0; i < more; ++i) {
        ASSERT_TRUE(peer.send_control_packet(new_hello(peer, 4s)));
    }
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(gate.try_send(std::monostate{}));
    }
    std::size_t hellos = 0;
    ASSERT_TRUE(run_until([&] {
        hellos = 0;
        for (std::size_t w = 2; w < record->writes.size(); ++w) {
            for (const auto& p : decode_all(record->writes[w])) {
                const auto* c = std::get_if<ControlPacket>(&p);
                hellos += c && std::holds_alternative<Hello>(c->tlv);
            }
        }
        return hellos == static_cast<std::size_t>(more);
    }));
}

// A payload the frame cannot describe must not reach the encoder (which treats it as an
// invariant): as the first packet of a batch it ends the link, later in a batch only the batch.
TEST_F(PeerTest, OversizedDataPacketIsAFeedFailure) {
    const std::string text =
        "Failed to feed data packet to connection: data packet payload of 70000 bytes does not "
        "fit a frame";
    auto oversized = data_packet(0);
    oversized.raw_data.resize(70000);
    {
        SCOPED_TRACE("later in a batch");
        log::Capture capture;
        auto peer = make_fake_peer();
        ASSERT_TRUE(peer.send_data_packet(data_packet(1)));
        ASSERT_TRUE(peer.send_data_packet(oversized));
        ASSERT_TRUE(peer.send_data_packet(data_packet(2)));
        ASSERT_TRUE(run_until([&] { return record->writes.size() >= 2; }));
        EXPECT_EQ(count_message(capture, text), 1);
        EXPECT_TRUE(peer.alive());
        // The batch ended at the failure; the packet after it went out with the next one.
        EXPECT_EQ(frames_per_write(*record), (std::vector<std::size_t>{1, 1}));
        peer.died();
        ASSERT_TRUE(run_until([&] { return record->destroyed; }));
    }
    {
        SCOPED_TRACE("first of a batch");
        log::Capture capture;
        record = std::make_shared<Record>();
        auto peer = make_fake_peer();
        ASSERT_TRUE(peer.send_data_packet(oversized));
        ASSERT_TRUE(run_until([&] { return record->destroyed; }));
        EXPECT_EQ(count_message(capture, text), 1);
        EXPECT_FALSE(peer.alive());
        EXPECT_TRUE(record->writes.empty());
    }
}

TEST_F(PeerTest, LinkCostSmoothingAndStaticCost) {
    auto peer = make_fake_peer(/*cost=*/0);
    EXPECT_EQ(peer.link_cost(), 1000);
    peer.set_link_cost(100);
    EXPECT_EQ(peer.link_cost(), 910);
    peer.set_link_cost(100);
    EXPECT_EQ(peer.link_cost(), 829);
}

TEST_F(PeerTest, LinkCostSaturatesInsteadOfWrapping) {
    auto peer = make_fake_peer(/*cost=*/10);
    for (int i = 0; i < 200; ++i) {
        peer.set_link_cost(0xFFFF);
    }
    // The smoothed cost settles at 65526; with the static 10 the sum would wrap to 0.
    EXPECT_EQ(peer.link_cost(), 0xFFFF);
}

TEST_F(PeerTest, FreshTcpPeerOverIpv6CostsTenMore) {
    using asio::ip::tcp;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("::1"), 0));
    tcp::socket socket(io);
    socket.connect(acceptor.local_endpoint());
    auto accepted = acceptor.accept();
    auto peer = create(std::make_unique<TcpConnection>(std::move(socket)));
    EXPECT_EQ(peer.link_cost(), 1010);
    EXPECT_EQ(peer.identifier().rfind("TCP [::1]:", 0), 0u) << peer.identifier();
    log::Capture capture;
    peer.died();
    ASSERT_TRUE(run_until([&] { return dead_rx.try_receive().has_value(); }));
    expect_no_errors(capture);
    // The remote sees the link closed.
    char byte;
    boost::system::error_code ec;
    accepted.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(PeerTest, HelloSeqnoWrapsAndIntervalIsInCentiseconds) {
    auto peer = make_fake_peer();
    for (int i = 0; i < 65535; ++i) {
        peer.increment_hello_seqno();
    }
    EXPECT_EQ(peer.hello_seqno(), SeqNo(65535));
    auto first = std::get<Hello>(new_hello(peer, 4s));
    EXPECT_EQ(first.seqno, SeqNo(65535));
    EXPECT_EQ(first.flags, 0x8000);
    EXPECT_EQ(first.interval, 400);
    auto second = std::get<Hello>(new_hello(peer, 20s));
    EXPECT_EQ(second.seqno, SeqNo(0));
    EXPECT_EQ(second.interval, 2000);
    // Cut to 16 bits: 700 s is 70000 centiseconds.
    EXPECT_EQ(std::get<Hello>(new_hello(peer, 700s)).interval, 70000 % 65536);

    auto ihu = std::get<Ihu>(new_ihu(96, 60s, asio::ip::make_address("fe80::1")));
    EXPECT_EQ(ihu.rx_cost, 96);
    EXPECT_EQ(ihu.interval, 6000);
    EXPECT_EQ(ihu.address, asio::ip::make_address("fe80::1"));
    EXPECT_EQ(std::get<Ihu>(new_ihu(1, 10ms, std::nullopt)).interval, 1);
}

TEST(PeerDeathTest, IhuIntervalMustNotBeZero) {
    EXPECT_DEATH((void)new_ihu(1, 9ms, std::nullopt), "Ihu interval MUST NOT be 0");
    EXPECT_DEATH((void)new_ihu(1, 655360ms, std::nullopt), "Ihu interval MUST NOT be 0");
}

TEST_F(PeerTest, StateSettersAndGetters) {
    auto peer = make_fake_peer();
    const auto t = PeerState::Clock::now() + 5s;
    peer.set_time_last_received_hello(t);
    peer.set_time_last_received_ihu(t + 1s);
    EXPECT_EQ(peer.time_last_received_hello(), t);
    EXPECT_EQ(peer.time_last_received_ihu(), t + 1s);
}

TEST_F(PeerTest, IdentityEqualityHashingAndWeakReferences) {
    PeerRef ref;
    EXPECT_FALSE(ref.upgrade());
    EXPECT_FALSE(ref.alive());
    {
        auto a = make_fake_peer();
        auto a2 = a;
        auto record_b = record;
        record = std::make_shared<Record>();
        auto b = make_fake_peer();
        EXPECT_EQ(a, a2);
        EXPECT_NE(a, b);
        std::unordered_set<Peer> set{a, a2, b};
        EXPECT_EQ(set.size(), 2u);
        ref = a.refer();
        EXPECT_TRUE(ref.alive());
        EXPECT_EQ(*ref.upgrade(), a);
        a.died();
        EXPECT_FALSE(a.alive());
        EXPECT_FALSE(ref.alive());
        EXPECT_TRUE(ref.upgrade().has_value());
        b.died();
        ASSERT_TRUE(run_until([&] { return record->destroyed && record_b->destroyed; }));
        // Drain the dead-peer channel so that it holds no handles.
        while (dead_rx.try_receive()) {
        }
    }
    // The tasks are gone and every handle dropped: the weak reference does not keep it.
    EXPECT_FALSE(ref.upgrade());
    EXPECT_FALSE(ref.alive());
}

// The tables keep neighbours as handles; the router resolves them to the same peer again.
TEST_F(PeerTest, ANeighbourHandleNamesItsPeerAndResolvesToIt) {
    auto a = make_fake_peer();
    auto record_b = record;
    record = std::make_shared<Record>();
    auto b = make_fake_peer();
    const Neighbour na = a;
    const Neighbour nb = b;

    EXPECT_TRUE(na == a);
    EXPECT_TRUE(a == na);
    EXPECT_FALSE(na == b);
    EXPECT_NE(na, nb);
    EXPECT_EQ(na, Neighbour(a));
    EXPECT_EQ(na.identifier(), a.identifier());
    EXPECT_EQ(std::hash<Neighbour>{}(na), std::hash<Peer>{}(a));
    std::unordered_set<Neighbour> set{na, Neighbour(a), nb};
    EXPECT_EQ(set.size(), 2u);

    // Resolving reaches the same link state, not a copy of it.
    const Peer resolved(na);
    EXPECT_EQ(resolved, a);
    a.set_link_cost(500);
    EXPECT_EQ(resolved.link_cost(), a.link_cost());
    EXPECT_TRUE(na.alive());
    a.died();
    EXPECT_FALSE(na.alive());
    EXPECT_FALSE(resolved.alive());
    EXPECT_TRUE(nb.alive());

    b.died();
    ASSERT_TRUE(run_until([&] { return record->destroyed && record_b->destroyed; }));
    while (dead_rx.try_receive()) {
    }
}

TEST_F(PeerTest, DiedClosesTheConnectionAndNotifiesTheRouterOnce) {
    log::Capture capture;
    auto peer = make_fake_peer();
    settle();
    EXPECT_TRUE(peer.alive());
    peer.died();
    peer.died();
    EXPECT_FALSE(peer.alive());
    ASSERT_TRUE(run_until([&] { return record->destroyed; }));
    settle();
    EXPECT_EQ(record->closes, 1);
    auto dead = dead_rx.try_receive();
    ASSERT_TRUE(dead);
    EXPECT_EQ(*dead, peer);
    EXPECT_FALSE(dead_rx.try_receive());
    EXPECT_TRUE(capture.contains("Notifying router peer Fake link is dead"));
    // The task is gone: sends fail and hand the packet back.
    auto sent = peer.send_data_packet(data_packet(7));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().item, data_packet(7));
    EXPECT_FALSE(peer.send_control_packet(new_ihu(1, 60s, std::nullopt)));
    expect_no_errors(capture);
}

TEST_F(PeerTest, RemoteCloseEndsTheLinkWithOneDeadPeerMessage) {
    log::Capture capture;
    auto [mine, theirs] = make_memory_pair(io.get_executor(), {"Memory A", 10}, {"Memory B", 10});
    auto peer = create(std::move(mine));
    settle();
    theirs.reset();  // the remote end goes away
    ASSERT_TRUE(run_until([&] { return !peer.alive(); }));
    settle();
    EXPECT_EQ(count_message(capture, "Stream to Memory A is closed"), 1);
    for (const auto& e : capture.events()) {
        if (e.message == "Stream to Memory A is closed") {
            EXPECT_EQ(e.level, log::Level::info);
        }
    }
    auto dead = dead_rx.try_receive();
    ASSERT_TRUE(dead);
    EXPECT_EQ(*dead, peer);
    EXPECT_FALSE(dead_rx.try_receive());
}

TEST_F(PeerTest, TwoPeersLinkedInProcessExchangePackets) {
    log::Capture capture;
    auto [a_end, b_end] = make_memory_pair(io.get_executor(), {"A", 10}, {"B", 10});
    auto a = create(std::move(a_end));
    auto b = create(std::move(b_end));
    ASSERT_TRUE(a.send_data_packet(data_packet(1)));
    ASSERT_TRUE(a.send_control_packet(new_ihu(42, 60s, std::nullopt)));
    ASSERT_TRUE(b.send_data_packet(data_packet(2)));

    std::vector<DataPacket> data;
    std::vector<PeerControlMessage> control;
    ASSERT_TRUE(run_until([&] {
        while (auto p = data_rx.try_receive()) {
            data.push_back(std::move(*p));
        }
        while (auto m = control_rx.try_receive()) {
            control.push_back(std::move(*m));
        }
        return data.size() == 2 && control.size() == 1;
    }));
    EXPECT_TRUE(std::find(data.begin(), data.end(), data_packet(1)) != data.end());
    EXPECT_TRUE(std::find(data.begin(), data.end(), data_packet(2)) != data.end());
    // The TLV arrives with the receiving side's peer.
    EXPECT_EQ(control[0].second, b);
    EXPECT_EQ(std::get<Ihu>(control[0].first).rx_cost, 42);

    a.died();
    // Both ends learn of it: a by died(), b by the end of its stream.
    std::vector<Peer> dead;
    ASSERT_TRUE(run_until([&] {
        while (auto p = dead_rx.try_receive()) {
            dead.push_back(std::move(*p));
        }
        return dead.size() == 2;
    }));
    EXPECT_FALSE(b.alive());
    expect_no_errors(capture);
    EXPECT_EQ(count_message(capture, "Stream to B is closed"), 1);
}

TEST_F(PeerTest, LinkEndsWithTheExactTexts) {
    struct Case {
        const char* name;
        std::function<void(PeerTest&)> provoke;
        std::string message;
        log::Level level;
    };
    Chunk data_frame;
    encode_frame(data_packet(1), data_frame);
    Chunk control_frame;
    encode_frame(ControlPacket{new_ihu(1, 60s, std::nullopt)}, control_frame);
    const Case cases[] = {
        {"bad version",
         [](PeerTest& t) {
             (void)t.input.try_send({2, 0, 0, 0, 0});
         },
         "Frame error from Fake link: Unknown protocol version", log::Level::error},
        {"bad type",
         [](PeerTest& t) {
             (void)t.input.try_send({1, 2, 0, 0, 0});
         },
         "Frame error from Fake link: Invalid packet type", log::Level::error},
        {"router data channel gone",
         [&](PeerTest& t) {
             t.data_rx.reset();
             (void)t.input.try_send(Chunk(data_frame));
         },
         "Error sending to to_routing_data: channel closed", log::Level::error},
        {"router control channel gone",
         [&](PeerTest& t) {
             t.control_rx.reset();
             (void)t.input.try_send(Chunk(control_frame));
         },
         "Error sending to to_routing_control: channel closed", log::Level::error},
        {"dead-peer channel gone",
         [](PeerTest& t) {
             t.dead_rx.reset();
             t.input.reset();
         },
         "Peer Fake link could not notify router of termination: channel closed",
         log::Level::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        std::tie(data_tx, data_rx) = Channel<DataPacket>::bounded(1000);
        std::tie(control_tx, control_rx) = Channel<PeerControlMessage>::unbounded();
        std::tie(dead_tx, dead_rx) = Channel<Peer>::bounded(100);
        record = std::make_shared<Record>();
        auto peer = make_fake_peer();
        c.provoke(*this);
        ASSERT_TRUE(run_until([&] { return record->destroyed; }));
        EXPECT_FALSE(peer.alive());
        bool found = false;
        for (const auto& e : capture.events()) {
            if (e.message == c.message) {
                found = true;
                EXPECT_EQ(e.level, c.level);
            }
        }
        EXPECT_TRUE(found) << c.message;
        if (dead_rx.try_receive()) {
            EXPECT_FALSE(dead_rx.try_receive());
        }
    }
}

TEST_F(PeerTest, ReadingWaitsForRoomInTheRouterDataChannel) {
    std::tie(data_tx, data_rx) = Channel<DataPacket>::bounded(2);
    auto peer = make_fake_peer();
    Chunk frames;
    for (int i = 0; i < 5; ++i) {
        encode_frame(data_packet(i), frames);
    }
    ASSERT_TRUE(input.try_send(std::move(frames)));
    settle();
    // Two fit; the third waits; nothing is dropped and the link stays up.
    EXPECT_TRUE(peer.alive());
    std::vector<DataPacket> got;
    ASSERT_TRUE(run_until([&] {
        while (auto p = data_rx.try_receive()) {
            got.push_back(std::move(*p));
        }
        return got.size() == 5;
    }));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i], data_packet(i));
    }
    EXPECT_TRUE(peer.alive());
    // The writer keeps going while the reader waits.
    ASSERT_TRUE(peer.send_data_packet(data_packet(9)));
    ASSERT_TRUE(run_until([&] { return !record->writes.empty(); }));
}

TEST_F(PeerTest, CreateFailsWithTheConnectionsError) {
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v6());
    auto peer =
        Peer::create(data_tx, control_tx,
                     Tracked(std::make_unique<TcpConnection>(std::move(socket)), {}, {}), dead_tx);
    EXPECT_FALSE(peer);
    settle();
    EXPECT_FALSE(dead_rx.try_receive());
}

// A TCP link with both ends in the test; the peer writes on `socket`'s end.
struct TcpPair {
    explicit TcpPair(asio::io_context& io)
        : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0)), socket(io) {
        socket.connect(acceptor.local_endpoint());
        remote = acceptor.accept();
        remote.non_blocking(true);
    }
    // What has arrived at the remote end so far.
    Chunk take() {
        Chunk bytes(256 * 1024);
        boost::system::error_code ec;
        auto n = remote.read_some(asio::buffer(bytes), ec);
        bytes.resize(ec ? 0 : n);
        return bytes;
    }
    asio::ip::tcp::acceptor acceptor;
    asio::ip::tcp::socket socket;
    asio::ip::tcp::socket remote{acceptor.get_executor()};
};

DataPacket sized_packet(int n, std::size_t size) {
    auto p = data_packet(n);
    p.raw_data.resize(size, static_cast<std::uint8_t>(n));
    return p;
}

// With the writer idle and nothing queued, a lone packet is on the wire before the link's own
// task runs again, and counted; while anything is queued it goes behind it instead.
TEST_F(PeerTest, ALonePacketIsWrittenByTheCallerWhileTheWriterIdles) {
    TcpPair tcp(io);
    auto written = make_byte_counter();
    auto made = Peer::create(
        data_tx, control_tx,
        Tracked(std::make_unique<TcpConnection>(std::move(tcp.socket)), {}, written), dead_tx);
    ASSERT_TRUE(made);
    auto peer = std::move(*made);
    settle();  // the writer goes to sleep

    ASSERT_TRUE(peer.send_data_packet(data_packet(1), Handoff::direct));
    Chunk wire;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (wire.size() < frame_size(Packet{data_packet(1)}) &&
           std::chrono::steady_clock::now() < deadline) {
        auto more = tcp.take();  // the task does not run meanwhile
        wire.insert(wire.end(), more.begin(), more.end());
    }
    EXPECT_EQ(decode_all(wire), (std::vector<Packet>{data_packet(1)}));
    EXPECT_EQ(written->load(), wire.size());

    ASSERT_TRUE(peer.send_data_packet(data_packet(2)));
    ASSERT_TRUE(peer.send_data_packet(data_packet(3), Handoff::direct));
    EXPECT_TRUE(tcp.take().empty());
    std::vector<Packet> got;
    ASSERT_TRUE(run_until([&] {
        for (auto& p : decode_all(tcp.take())) {
            got.push_back(std::move(p));
        }
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<Packet>{data_packet(2), data_packet(3)}));
}

// A link that declines writing now (all but plain TCP) takes lone packets through its own
// writer, in the order they were handed on, and none is written on the caller's thread.
TEST_F(PeerTest, ALinkThatCannotWriteNowQueuesLonePackets) {
    auto peer = make_fake_peer();
    settle();  // the writer goes to sleep
    ASSERT_TRUE(peer.send_data_packet(data_packet(1), Handoff::direct));
    ASSERT_TRUE(peer.send_data_packet(data_packet(2)));
    ASSERT_TRUE(peer.send_data_packet(data_packet(3), Handoff::direct));
    EXPECT_TRUE(record->writes.empty());
    std::vector<Packet> got;
    ASSERT_TRUE(run_until([&] {
        got.clear();
        for (const auto& write : record->writes) {
            for (auto& p : decode_all(write)) {
                got.push_back(std::move(p));
            }
        }
        return got.size() >= 3;
    }));
    EXPECT_EQ(got, (std::vector<Packet>{data_packet(1), data_packet(2), data_packet(3)}));
    settle();
    ASSERT_TRUE(peer.send_data_packet(data_packet(4), Handoff::direct));
    EXPECT_TRUE(run_until([&] { return record->writes.size() >= 2 || got.size() > 3; }));
    EXPECT_EQ(decode_all(record->writes.back()), (std::vector<Packet>{data_packet(4)}));
    EXPECT_TRUE(peer.alive());
}

// Direct writes into a socket that stops taking bytes: what one write leaves over is finished
// by the writer, and everything after it is queued behind, so the remote gets every packet
// once and in order.
TEST_F(PeerTest, WhatTheSocketDoesNotTakeIsFinishedInOrder) {
    TcpPair tcp(io);
    tcp.socket.set_option(asio::socket_base::send_buffer_size(4096));
    tcp.remote.set_option(asio::socket_base::receive_buffer_size(4096));
    auto peer = create(std::make_unique<TcpConnection>(std::move(tcp.socket)));
    settle();
    constexpr int kPackets = 60;
    const std::size_t total = kPackets * frame_size(Packet{sized_packet(0, 1000)});
    for (int i = 0; i < kPackets; ++i) {
        ASSERT_TRUE(peer.send_data_packet(sized_packet(i, 1000), Handoff::direct));
    }
    EXPECT_LT(tcp.remote.available(), total);  // the rest waits for the link's writer
    Chunk wire;
    ASSERT_TRUE(run_until([&] {
        auto more = tcp.take();
        wire.insert(wire.end(), more.begin(), more.end());
        return wire.size() >= total;
    }));
    auto got = decode_all(wire);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kPackets));
    for (int i = 0; i < kPackets; ++i) {
        EXPECT_EQ(std::get<DataPacket>(got[i]), sized_packet(i, 1000)) << i;
    }
    EXPECT_TRUE(peer.alive());
}

// A read that brings one data frame alone hands it to the router's direct handler while the
// router's data task waits; frames that come several to a read are queued.
TEST_F(PeerTest, AFrameThatCameAloneIsRoutedOnTheReadersThread) {
    std::vector<DataPacket> direct;
    std::vector<DataPacket> queued;
    data_rx.set_direct_handler([&](DataPacket p) { direct.push_back(std::move(p)); });
    asio::co_spawn(
        io,
        [this, &queued]() -> asio::awaitable<void> {
            while (auto p = co_await data_rx.async_receive()) {
                queued.push_back(std::move(*p));
            }
        },
        asio::detached);
    auto peer = make_fake_peer();
    Chunk one;
    encode_frame(data_packet(1), one);
    ASSERT_TRUE(input.try_send(std::move(one)));
    ASSERT_TRUE(run_until([&] { return direct.size() + queued.size() == 1; }));
    Chunk two;
    encode_frame(data_packet(2), two);
    encode_frame(data_packet(3), two);
    ASSERT_TRUE(input.try_send(std::move(two)));
    ASSERT_TRUE(run_until([&] { return direct.size() + queued.size() == 3; }));
    EXPECT_EQ(direct, (std::vector<DataPacket>{data_packet(1)}));
    EXPECT_EQ(queued, (std::vector<DataPacket>{data_packet(2), data_packet(3)}));
    peer.died();
    settle();
}

}  // namespace
}  // namespace ravelnet

namespace ravelnet {
namespace {

// A link proves itself with its first valid frame: a silent one ends at the limit, bytes
// that are not a frame do not count, and the first frame is reported once.
TEST_F(PeerTest, FirstFrameLimitEndsLinksThatNeverSpeak) {
    struct Case {
        const char* name;
        std::vector<Chunk> input;  // fed at once
        bool survives;
    };
    Chunk hello;
    encode_frame(ControlPacket{Tlv{Hello{0x8000, SeqNo(1), 400}}}, hello);
    Chunk two;
    encode_frame(data_packet(1), two);
    encode_frame(data_packet(2), two);
    const std::vector<Case> cases = {
        {"silent", {}, false},
        {"half a frame header", {Chunk{0x01}}, false},
        {"a hello", {hello}, true},
        {"a hello cut in two reads",
         {Chunk(hello.begin(), hello.begin() + 3), Chunk(hello.begin() + 3, hello.end())},
         true},
        {"two data frames", {two}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture(log::Filter(log::LevelFilter::debug));
        record = std::make_shared<Record>();
        auto [input_tx, input_rx] = Channel<Chunk>::unbounded();
        auto connection = std::make_unique<FakeConnection>(io.get_executor(), record,
                                                           std::move(input_rx), std::nullopt, 0);
        int reported = 0;
        std::optional<Peer> reported_peer;
        LinkWatch watch;
        watch.first_frame_timeout = 150ms;
        watch.on_first_frame = [&](const Peer& p) {
            ++reported;
            reported_peer = p;
        };
        auto peer = Peer::create(data_tx, control_tx, Tracked(std::move(connection), {}, {}),
                                 dead_tx, std::move(watch));
        ASSERT_TRUE(peer);
        for (const auto& chunk : c.input) {
            ASSERT_TRUE(input_tx.try_send(chunk));
        }
        // Well past the limit.
        const auto until = std::chrono::steady_clock::now() + 400ms;
        while (std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(5ms);
        }
        EXPECT_EQ(peer->alive(), c.survives);
        EXPECT_EQ(peer->proven(), c.survives);
        EXPECT_EQ(reported, c.survives ? 1 : 0);
        if (c.survives) {
            EXPECT_TRUE(reported_peer && *reported_peer == *peer);
        } else {
            EXPECT_TRUE(
                capture.contains("No valid frame from Fake link in time, closing the link"));
            // The connection goes with the ended task.
            EXPECT_TRUE(record->destroyed);
            auto dead = dead_rx.try_receive();
            ASSERT_TRUE(dead);
            EXPECT_EQ(*dead, *peer);
        }
        peer->died();
        ASSERT_TRUE(run_until([&] { return record->destroyed; }));
        while (dead_rx.try_receive()) {
        }
        while (control_rx.try_receive()) {
        }
        while (data_rx.try_receive()) {
        }
    }
}

// Without a limit a silent link stays up, as before.
TEST_F(PeerTest, WithoutALimitASilentLinkStays) {
    auto peer = make_fake_peer();
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) {
        io.restart();
        io.run_for(5ms);
    }
    EXPECT_TRUE(peer.alive());
    EXPECT_FALSE(peer.proven());
}

// Counts what the links report.
struct CountingMetrics final : Metrics {
    void peer_manager_peer_queue_full(PeerQueue queue) noexcept override {
        (queue == PeerQueue::Data ? data_drops : control_drops) += 1;
    }
    void peer_manager_stalled_link_closed() noexcept override { stalled += 1; }
    std::atomic<int> data_drops{0};
    std::atomic<int> control_drops{0};
    std::atomic<int> stalled{0};
};

// A peer over a gated fake link that counts into `metrics`, with the given stall limit.
class BoundedPeerTest : public PeerTest {
  public:
    Peer make_watched_peer(std::chrono::steady_clock::duration stall_limit) {
        auto [input_tx, input_rx] = Channel<Chunk>::unbounded();
        input = std::move(input_tx);
        auto [tx, rx] = Channel<std::monostate>::unbounded();
        gate = std::move(tx);
        auto connection = std::make_unique<FakeConnection>(io.get_executor(), record,
                                                           std::move(input_rx), std::move(rx), 0);
        LinkWatch watch;
        watch.write_stall_timeout = stall_limit;
        watch.metrics = metrics;
        auto peer = Peer::create(data_tx, control_tx, Tracked(std::move(connection), {}, {}),
                                 dead_tx, std::move(watch));
        EXPECT_TRUE(peer);
        return std::move(*peer);
    }

    // Holds the writer in a flush at the closed gate, with one packet (of `size` bytes).
    void hold_the_writer(const Peer& peer, std::size_t size) {
        auto first = data_packet(0);
        first.raw_data.resize(size);
        ASSERT_TRUE(peer.send_data_packet(first));
        settle();
        ASSERT_TRUE(record->writes.empty());
    }

    std::shared_ptr<CountingMetrics> metrics = std::make_shared<CountingMetrics>();
};

// A remote that takes nothing: the data queue stops at its packet bound (small packets) or its
// byte bound (large ones), the rest is refused as full and counted, and what was queued still
// goes out in order once the link moves again.
TEST_F(BoundedPeerTest, DataQueueStopsAtItsBoundAndDropsTheRest) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t fits;
    };
    const std::vector<Case> cases = {
        {"small packets", 3, kPeerDataQueuePackets},
        {"large packets", 60000, kPeerDataQueueBytes / 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record = std::make_shared<Record>();
        metrics = std::make_shared<CountingMetrics>();
        auto peer = make_watched_peer(0s);
        hold_the_writer(peer, c.size);
        const std::size_t offered = c.fits + 500;
        std::size_t accepted = 0;
        for (std::size_t i = 1; i <= offered; ++i) {
            auto p = data_packet(static_cast<int>(i));
            p.raw_data.resize(c.size);
            auto sent = peer.send_data_packet(p, i % 2 ? Handoff::direct : Handoff::queue);
            if (sent) {
                EXPECT_EQ(accepted + 1, i) << "a refused packet is never followed by a taken one";
                ++accepted;
            } else {
                EXPECT_EQ(sent.error().reason, TrySendFailure::full);
                EXPECT_EQ(sent.error().item, p);
            }
        }
        EXPECT_EQ(accepted, c.fits);
        EXPECT_EQ(metrics->data_drops.load(), static_cast<int>(offered - c.fits));
        EXPECT_TRUE(peer.alive()) << "a full data queue drops, it does not end the link";
        // The link moves again: everything queued arrives, in order, and the queue takes
        // packets again.
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(gate.try_send(std::monostate{}));
        }
        std::size_t next = 0;
        ASSERT_TRUE(run_until([&] {
            for (; !record->writes.empty(); record->writes.erase(record->writes.begin())) {
                for (auto& packet : decode_all(record->writes.front())) {
                    auto expected = data_packet(static_cast<int>(next++));
                    expected.raw_data.resize(c.size);
                    EXPECT_EQ(std::get<DataPacket>(packet), expected);
                }
            }
            return next == c.fits + 1;
        }));
        ASSERT_TRUE(gate.try_send(std::monostate{}));
        EXPECT_TRUE(peer.send_data_packet(data_packet(1)));
        peer.died();
        ASSERT_TRUE(run_until([&] { return record->destroyed; }));
        while (dead_rx.try_receive()) {
        }
    }
}

TEST_F(BoundedPeerTest, ControlQueueStopsAtItsBoundAndDropsTheRest) {
    auto peer = make_watched_peer(0s);
    hold_the_writer(peer, 3);
    std::size_t accepted = 0;
    // Hellos and IHUs go ahead in a small queue of their own; the bound is that of the rest.
    for (std::size_t i = 0; i < kPeerControlQueueTlvs + 10; ++i) {
        auto sent = peer.send_control_packet(Tlv{RouteRequest{}});
        if (sent) {
            ++accepted;
        } else {
            EXPECT_EQ(sent.error().reason, TrySendFailure::full);
        }
    }
    EXPECT_EQ(accepted, kPeerControlQueueTlvs);
    EXPECT_EQ(metrics->control_drops.load(), 10);
    EXPECT_EQ(metrics->data_drops.load(), 0);
    EXPECT_TRUE(peer.alive());
    peer.died();
    ASSERT_TRUE(run_until([&] { return record->destroyed; }));
    // Sends to an ended link fail as closed and are not counted as drops.
    auto sent = peer.send_control_packet(new_ihu(1, 60s, {}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().reason, TrySendFailure::closed);
    auto data = peer.send_data_packet(data_packet(1));
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().reason, TrySendFailure::closed);
    EXPECT_EQ(metrics->control_drops.load(), 10);
    EXPECT_EQ(metrics->data_drops.load(), 0);
}

// A write pending past the stall limit ends the link with a warning that names it; one that
// completes now and then, however slowly, does not.
TEST_F(BoundedPeerTest, ALinkWhoseWriteStallsIsClosed) {
    struct Case {
        const char* name;
        std::chrono::milliseconds gate_every;  // zero: never opened
        bool survives;
    };
    const std::vector<Case> cases = {
        {"takes nothing", 0ms, false},
        {"takes a batch now and then", 100ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        record = std::make_shared<Record>();
        metrics = std::make_shared<CountingMetrics>();
        auto peer = make_watched_peer(400ms);
        const auto start = std::chrono::steady_clock::now();
        auto opened = start;
        int sent = 0;
        // Control traffic keeps coming, as hellos and updates would.
        while (std::chrono::steady_clock::now() - start < 1500ms && peer.alive()) {
            (void)peer.send_control_packet(new_hello(peer, 4s));
            ++sent;
            if (c.gate_every > 0ms && std::chrono::steady_clock::now() - opened >= c.gate_every) {
                ASSERT_TRUE(gate.try_send(std::monostate{}));
                opened = std::chrono::steady_clock::now();
            }
            io.restart();
            io.run_for(10ms);
        }
        EXPECT_EQ(peer.alive(), c.survives);
        EXPECT_EQ(metrics->stalled.load(), c.survives ? 0 : 1);
        const bool warned = capture.contains(
            "Peer Fake link has taken none of its traffic for 0.4 s, closing the link");
        EXPECT_EQ(warned, !c.survives);
        if (!c.survives) {
            for (const auto& e : capture.events()) {
                if (e.message.starts_with("Peer Fake link has taken none")) {
                    EXPECT_EQ(e.level, log::Level::warn);
                }
            }
            ASSERT_TRUE(run_until([&] { return record->destroyed; }));
            EXPECT_EQ(record->closes, 1);
            auto dead = dead_rx.try_receive();
            ASSERT_TRUE(dead);
            EXPECT_EQ(*dead, peer);
        } else {
            EXPECT_GT(record->writes.size(), 5u);
            peer.died();
            ASSERT_TRUE(run_until([&] { return record->destroyed; }));
            while (dead_rx.try_receive()) {
            }
        }
    }
}

}  // namespace
}  // namespace ravelnet
