// The data plane between a fake TUN device (two channels held by the test) and a router with
// one in-memory neighbour.
#include "ravelnet/data/data_plane.hpp"

#include <cstring>
#include <functional>

#include "../router/fixture.hpp"
#include "ravelnet/data/ipv6.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/task.hpp"

namespace ravelnet::testing {
namespace {

using Address = asio::ip::address_v6;

class DataPlaneTest : public RouterTest {
  protected:
    void SetUp() override {
        make_router();
        neighbour_ = &add_neighbour("A");
        router_->handle_incoming_update(update_from(remote_, 10), neighbour_->peer());
        neighbour_->receive(50ms);
        auto [from_dev_tx, from_dev_rx] = Channel<tun::TunRead>::unbounded();
        auto [to_dev_tx, to_dev_rx] = Channel<PacketBuffer>::bounded(1000);
        auto [msg_tx, msg_rx] = Channel<IncomingMessagePacket>::bounded(100);
        host_tx_ = std::move(from_dev_tx);
        host_rx_ = std::move(to_dev_rx);
        messages_ = std::move(msg_rx);
        plane_.emplace(DataPlane::create(
            *router_, tun::TunChannels{std::move(from_dev_rx), std::move(to_dev_tx)},
            std::move(msg_tx), std::move(local_rx_)));
    }

    // An IPv6 packet as the host writes it to the device.
    static PacketBuffer host_packet(const Address& src, const Address& dst, std::uint8_t hop,
                                    std::size_t len = 60, std::uint8_t version = 6) {
        PacketBuffer p;
        auto room = p.buffer_mut();
        std::fill(room.begin(), room.begin() + len, 0x11);
        if (len >= 40) {
            room[0] = static_cast<std::uint8_t>(version << 4);
            room[4] = 0;
            room[5] = static_cast<std::uint8_t>(len - 40);
            room[6] = 17;
            room[7] = hop;
            auto s = src.to_bytes();
            auto d = dst.to_bytes();
            std::memcpy(room.data() + 8, s.data(), 16);
            std::memcpy(room.data() + 24, d.data(), 16);
        }
        p.set_size(len);
        return p;
    }

    std::optional<PacketBuffer> to_host(std::chrono::milliseconds wait = 300ms) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto p = host_rx_.try_receive()) {
                return std::move(*p);
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    // A data packet from the remote node, sealed for us, as the neighbour would deliver it.
    DataPacket from_remote(std::uint8_t type, std::vector<std::uint8_t> payload,
                           std::uint8_t version = 1) {
        PacketBuffer p;
        std::copy(payload.begin(), payload.end(), p.buffer_mut().begin());
        p.set_size(payload.size());
        p.header_mut()[0] = version;
        p.header_mut()[1] = type;
        auto secret = *remote_.secret.shared_secret(self_.public_key);
        return DataPacket{secret.encrypt(std::move(p)), remote_.address, self_.address, 7};
    }

    static std::vector<std::uint8_t> bytes_of(const PacketBuffer& p) {
        return {p.payload().begin(), p.payload().end()};
    }

    Identity remote_;
    Neighbour* neighbour_ = nullptr;
    Sender<tun::TunRead> host_tx_;
    Receiver<PacketBuffer> host_rx_;
    Receiver<IncomingMessagePacket> messages_;
    std::optional<DataPlane> plane_;
};

TEST_F(DataPlaneTest, HostPacketsAreAnsweredOrDropped) {
    Address own_other = self_.address;
    {
        auto b = own_other.to_bytes();
        b[15] ^= 1;
        own_other = Address(b);
    }
    struct Case {
        const char* name;
        PacketBuffer packet;
        std::optional<ipv6::Icmpv6Type> answer;
        Address answer_src;
    } cases[] = {
        {"39 bytes", host_packet(self_.address, remote_.address, 64, 39), std::nullopt, {}},
        {"IPv4", host_packet(self_.address, remote_.address, 64, 60, 4), std::nullopt, {}},
        {"own /64", host_packet(self_.address, own_other, 64), ipv6::kAddressUnreachable,
         self_.address},
        {"source outside the overlay",
         host_packet(asio::ip::make_address_v6("fd00::1"), remote_.address, 64),
         ipv6::kSourcePolicyFailed, self_.address},
        {"hop limit 1", host_packet(self_.address, remote_.address, 1), ipv6::kHopLimitExceeded,
         self_.address},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto original = bytes_of(c.packet);
        ASSERT_TRUE(host_tx_.try_send(tun::TunRead(std::move(c.packet))));
        auto answer = to_host(c.answer ? 500ms : 100ms);
        ASSERT_EQ(answer.has_value(), c.answer.has_value());
        if (!answer) {
            continue;
        }
        auto bytes = answer->payload();
        auto h = ipv6::parse_header(bytes);
        ASSERT_TRUE(h);
        auto icmp = ipv6::parse_icmp_header(bytes.subspan(40));
        EXPECT_EQ(icmp->type, c.answer->type);
        EXPECT_EQ(icmp->code, c.answer->code);
        EXPECT_EQ(h->source, c.answer_src);
        // The quote is the start of the offending packet.
        EXPECT_TRUE(std::equal(original.begin(), original.end(), bytes.begin() + 48));
    }
    EXPECT_TRUE(neighbour_->receive_data(100ms).empty());
}

TEST_F(DataPlaneTest, HostPacketIsSealedAndForwarded) {
    auto packet = host_packet(self_.address, remote_.address, 64, 100);
    auto original = bytes_of(packet);
    ASSERT_TRUE(host_tx_.try_send(tun::TunRead(std::move(packet))));
    auto sent = neighbour_->receive_data(500ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dst_ip, remote_.address);
    EXPECT_EQ(sent[0].hop_limit, 63);
    auto opened = remote_.secret.shared_secret(self_.public_key)->decrypt(sent[0].raw_data);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->header()[0], 1);
    EXPECT_EQ(opened->header()[1], 0);
    EXPECT_EQ(bytes_of(*opened), original);
}

TEST_F(DataPlaneTest, ReceivedPacketsByType) {
    // An IPv6 packet for the host, with the overlay hop limit written into it.
    auto inner = bytes_of(host_packet(remote_.address, self_.address, 64, 80));
    router_->route_packet(from_remote(0, inner));
    auto delivered = to_host();
    ASSERT_TRUE(delivered);
    auto bytes = bytes_of(*delivered);
    EXPECT_EQ(bytes[7], 6);  // 7, less the hop spent arriving here
    bytes[7] = inner[7];
    EXPECT_EQ(bytes, inner);

    // An inner source other than the authenticated one is not written to the host.
    Identity stranger;
    auto forged = bytes_of(host_packet(stranger.address, self_.address, 64, 80));
    router_->route_packet(from_remote(0, forged));
    EXPECT_FALSE(to_host(150ms));

    // Unknown version or type: dropped.
    router_->route_packet(from_remote(0, inner, 2));
    router_->route_packet(from_remote(3, inner));
    EXPECT_FALSE(to_host(150ms));

    // A message packet goes to the message stack's channel.
    router_->route_packet(from_remote(1, std::vector<std::uint8_t>(20, 5)));
    std::optional<IncomingMessagePacket> message;
    for (int i = 0; i < 60 && !message; ++i) {
        if (auto m = messages_.try_receive()) {
            message = std::move(*m);
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(message->src, remote_.address);
    EXPECT_EQ(message->packet.payload().size(), 20u);

    // Out-of-band ICMP payloads outside 64..1296 bytes are dropped.
    router_->route_packet(from_remote(2, std::vector<std::uint8_t>(63)));
    router_->route_packet(from_remote(2, std::vector<std::uint8_t>(1297)));
    EXPECT_FALSE(to_host(150ms));
}

TEST_F(DataPlaneTest, OutOfBandErrorIsRebuiltForTheHost) {
    // Our packet to the remote, which the remote could not deliver further: it sends back
    // the error with our sealed packet quoted.
    auto ours = self_.secret.shared_secret(remote_.public_key);
    PacketBuffer original;
    original.set_size(60);
    auto quote = ours->encrypt(std::move(original));
    auto original_dst = remote_.address.to_bytes();
    std::vector<std::uint8_t> oob(original_dst.begin(), original_dst.end());
    std::vector<std::uint8_t> icmp(48 + quote.size());
    auto n = ipv6::write_icmp_packet(icmp, remote_.address, self_.address, 64, ipv6::kNoRoute, {},
                                     quote);
    ASSERT_TRUE(n);
    oob.insert(oob.end(), icmp.begin(), icmp.end());
    router_->route_packet(from_remote(2, oob));
    auto rebuilt = to_host();
    ASSERT_TRUE(rebuilt);
    auto bytes = rebuilt->payload();
    auto h = ipv6::parse_header(bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->source, remote_.address);
    EXPECT_EQ(h->destination, self_.address);
    auto header = ipv6::parse_icmp_header(bytes.subspan(40));
    EXPECT_EQ(header->type, 1);
    EXPECT_EQ(bytes.size(), 48u + 60u);  // the decrypted original packet is the body
}

TEST_F(DataPlaneTest, OutOfBandErrorAboutALongPacketCarriesItsStart) {
    // A packet too long to quote whole comes back cut: the start of its ciphertext, then its
    // tag and nonce. Its start reaches the host only when it is the packet we sent.
    auto ours = *self_.secret.shared_secret(remote_.public_key);
    auto sealed = [&](const Address& src, const Address& dst, std::size_t len) {
        auto p = host_packet(src, dst, 64, len);
        p.header_mut()[0] = 1;
        p.header_mut()[1] = 0;
        return std::pair{bytes_of(p), ours.encrypt(std::move(p))};
    };
    auto cut = [](std::vector<std::uint8_t> wire, std::size_t keep) {
        std::vector<std::uint8_t> q(wire.begin(), wire.begin() + keep);
        q.insert(q.end(), wire.end() - 28, wire.end());
        return q;
    };
    Identity stranger;
    auto [plain, wire] = sealed(self_.address, remote_.address, 1400);
    auto [other_plain, other_wire] = sealed(stranger.address, remote_.address, 1400);
    auto tampered = cut(wire, 1204);
    tampered[4 + 8] ^= 0x01;  // a bit of the quoted source address
    struct Case {
        const char* name;
        std::vector<std::uint8_t> quote;
        std::optional<std::size_t> body;  // none: nothing reaches the host
    } cases[] = {
        {"cut to the longest quote", cut(wire, 1204), 1200},
        {"cut shorter than the longest quote", cut(wire, 1000), std::nullopt},
        {"another source's packet", cut(other_wire, 1204), std::nullopt},
        {"tampered start", tampered, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto original_dst = remote_.address.to_bytes();
        std::vector<std::uint8_t> oob(original_dst.begin(), original_dst.end());
        std::vector<std::uint8_t> icmp(48 + c.quote.size());
        ASSERT_TRUE(ipv6::write_icmp_packet(icmp, remote_.address, self_.address, 64,
                                            ipv6::kHopLimitExceeded, {}, c.quote));
        oob.insert(oob.end(), icmp.begin(), icmp.end());
        router_->route_packet(from_remote(2, oob));
        auto rebuilt = to_host(c.body ? 1000ms : 200ms);
        ASSERT_EQ(rebuilt.has_value(), c.body.has_value());
        if (!rebuilt) {
            continue;
        }
        auto bytes = rebuilt->payload();
        ASSERT_EQ(bytes.size(), 48u + *c.body);
        EXPECT_EQ(bytes[40], 3);  // time exceeded
        EXPECT_TRUE(std::equal(bytes.begin() + 48, bytes.end(), plain.begin()));
        EXPECT_LE(bytes.size(), 1280u);
    }
}

// A packet for a node whose route is still being looked for waits aside, whether the host or
// the message stack sent it: the route is asked for, and the packet goes once the route came.
TEST_F(DataPlaneTest, APacketWaitsForItsRouteFromEitherEntry) {
    struct Case {
        const char* entry;
        DataType type;
        std::function<void(const Identity&, PacketBuffer)> send;
    } cases[] = {
        {"from the host", DataType::Ipv6,
         [this](const Identity&, PacketBuffer packet) {
             ASSERT_TRUE(host_tx_.try_send(tun::TunRead(std::move(packet))));
         }},
        {"from the message stack", DataType::Message,
         [this](const Identity& far, PacketBuffer packet) {
             write_data_header(packet, DataType::Message);
             plane_->send_packet(self_.address, far.address, 64, std::move(packet));
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.entry);
        Identity far;
        auto packet = host_packet(self_.address, far.address, 64, 80);
        auto original = bytes_of(packet);
        c.send(far, std::move(packet));
        auto asked = neighbour_->receive_tlvs<RouteRequest>(300ms);
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked[0].prefix, far.subnet);
        router_->handle_incoming_update(update_from(far, 10), neighbour_->peer());
        std::vector<DataPacket> sent;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (sent.empty() && std::chrono::steady_clock::now() < deadline) {
            sent = neighbour_->receive_data(200ms);
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].dst_ip, far.address);
        auto opened = far.secret.shared_secret(self_.public_key)->decrypt(sent[0].raw_data);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->header()[1], static_cast<std::uint8_t>(c.type));
        EXPECT_EQ(bytes_of(*opened), original);
    }
}

// Once both loops have ended (their inputs closed), the channels to the device and to the
// message stack close, though a handle of the plane lives on: the message stack keeps one and
// must still see its own input end.
TEST_F(DataPlaneTest, AHandleDoesNotHoldTheSinksOpen) {
    auto [dev_tx, dev_rx] = Channel<tun::TunRead>::unbounded();
    auto [to_dev_tx, to_dev_rx] = Channel<PacketBuffer>::bounded(10);
    auto [msg_tx, msg_rx] = Channel<IncomingMessagePacket>::bounded(10);
    auto [local_tx, local_rx] = Channel<DataPacket>::unbounded();
    auto plane =
        DataPlane::create(*router_, tun::TunChannels{std::move(dev_rx), std::move(to_dev_tx)},
                          std::move(msg_tx), std::move(local_rx));
    dev_tx.reset();
    local_tx.reset();
    auto closed = [](auto& rx) {
        auto got = rx.try_receive();
        return !got && got.error() == TryReceiveError::closed;
    };
    bool both = false;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!both && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        both = closed(msg_rx) && closed(to_dev_rx);
    }
    EXPECT_TRUE(both);
    EXPECT_EQ(plane.router().node_subnet(), self_.subnet);
}

// Both loops hold against a packet whose handling fails: it is lost, the next one goes
// through, and the error is logged with the task and its cause.
TEST_F(DataPlaneTest, LoopsGoOnAfterAPacketFails) {
    struct Case {
        const char* task;
        std::function<bool()> packet;  // true when it went through
    } cases[] = {
        {"data_plane.inject",
         [this] {
             auto packet = host_packet(self_.address, remote_.address, 64, 100);
             EXPECT_TRUE(host_tx_.try_send(tun::TunRead(std::move(packet))));
             return neighbour_->receive_data(300ms).size() == 1;
         }},
        {"data_plane.extract",
         [this] {
             auto inner = bytes_of(host_packet(remote_.address, self_.address, 64, 80));
             router_->route_packet(from_remote(0, inner));
             return to_host(300ms).has_value();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        log::Capture capture(log::Filter(log::LevelFilter::error));
        ravelnet::testing::fail_next_items(c.task);
        EXPECT_FALSE(c.packet());
        EXPECT_TRUE(c.packet());
        bool logged = false;
        for (const auto& e : capture.events()) {
            logged = logged || (e.field("task") == c.task && e.field("err") == "injected fault");
        }
        EXPECT_TRUE(logged);
    }
}

}  // namespace
}  // namespace ravelnet::testing
