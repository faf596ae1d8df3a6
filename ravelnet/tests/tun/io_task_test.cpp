// The TUN I/O task against the kernel, in a private network namespace of its own (needs root;
// skipped otherwise). The kernel answers echo requests written to the device with echo
// replies routed back into it, so one burst exercises both directions of the task.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "../support/tcp_packet.hpp"
#include "private_netns.hpp"
#include "ravelnet/data/ipv6.hpp"
#include "ravelnet/tun/device.hpp"
#include "ravelnet/tun/tun.hpp"

namespace ravelnet::tun {
namespace {

namespace asio = boost::asio;

class TunIoTaskTest : public PrivateNetnsTest {};

// One thread that runs the task's context until the test ends.
struct Runner {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard =
        asio::make_work_guard(context);
    std::thread thread{[this] { context.run(); }};
    ~Runner() { finish(); }
    void finish() {
        context.stop();
        if (thread.joinable()) {
            thread.join();
        }
    }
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

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

sockaddr_in6 socket_address(const asio::ip::address_v6& address, std::uint16_t port) {
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(port);
    auto bytes = address.to_bytes();
    std::memcpy(&local.sin6_addr, bytes.data(), bytes.size());
    return local;
}

// The kernel keeps a new address tentative until its address work has run, and drops what is
// sent to it until then; a loaded machine can make that moment long. A socket can be bound to
// the address once it is usable.
void wait_until_usable(const asio::ip::address_v6& address) {
    const auto local = socket_address(address, 0);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Fd probe{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        if (::bind(probe.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
            return;
        }
        ASSERT_EQ(errno, EADDRNOTAVAIL) << std::strerror(errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << address << " stayed tentative";
}

// Bursts several times larger than what either loop moves in one turn: every request is
// written, and every reply is read, also those still waiting in the device when the read loop
// gives the other tasks their turn.
TEST_F(TunIoTaskTest, BurstsCrossTheDeviceBothWays) {
    Runner runner;
    auto& context = runner.context;

    TunConfig config{"rvtest2", *Subnet::create(asio::ip::address(kNode), 64),
                     *Subnet::parse("400::/7")};
    auto channels = start_tun(context.get_executor(), config);
    ASSERT_TRUE(channels) << channels.error().message;
    ASSERT_NO_FATAL_FAILURE(wait_until_usable(kNode));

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

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// The next TCP packet the kernel sent into the device, skipping its other traffic.
std::optional<::ravelnet::testing::Bytes> next_tcp(Receiver<TunRead>& stream) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        auto item = stream.try_receive();
        if (!item) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (!*item) {
            ADD_FAILURE() << (*item).error().message();
            return std::nullopt;
        }
        auto bytes = ::ravelnet::testing::bytes_of(**item);
        if (bytes.size() >= 60 && bytes[6] == 6) {
            return bytes;
        }
    }
    return std::nullopt;
}

// A TCP connection between a socket of this namespace and a peer played by hand behind the
// device. A burst of segments from the peer is written as super-packets, which the kernel must
// take; what the socket sends leaves the kernel as super-packets too, and must come out of
// the task as segments that fit the MTU, each with its checksum complete.
TEST_F(TunIoTaskTest, TcpCrossesTheDeviceInSuperPackets) {
    using namespace ::ravelnet::testing;
    Runner runner;
    auto& context = runner.context;
    TunConfig config{"rvtest3", *Subnet::create(asio::ip::address(kNode), 64),
                     *Subnet::parse("400::/7")};
    auto channels = start_tun(context.get_executor(), config);
    ASSERT_TRUE(channels) << channels.error().message;

    ASSERT_NO_FATAL_FAILURE(wait_until_usable(kNode));

    Fd listener{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const auto local = socket_address(kNode, 7000);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(listener.fd, 1), 0);

    // The handshake; the peer offers an MSS of 1328 and no other option.
    Tcp peer;
    peer.src = kRemote.to_string();
    peer.dst = kNode.to_string();
    peer.sport = 40000;
    peer.dport = 7000;
    peer.seq = 5000;
    peer.ack = 0;
    peer.flags = kSyn;
    peer.window = 65535;
    peer.options = {2, 4, 0x05, 0x30};
    peer.payload = 0;
    ASSERT_TRUE(channels->sink.try_send(buffer_of(tcp_bytes(peer))));
    auto syn_ack = next_tcp(channels->stream);
    ASSERT_TRUE(syn_ack);
    ASSERT_EQ((*syn_ack)[53], kSyn | kAck);
    ASSERT_EQ(get32(*syn_ack, 48), 5001u);
    const std::uint32_t local_seq = get32(*syn_ack, 44) + 1;
    peer.seq = 5001;
    peer.ack = local_seq;
    peer.flags = kAck;
    peer.options = {};
    ASSERT_TRUE(channels->sink.try_send(buffer_of(tcp_bytes(peer))));
    ASSERT_TRUE(readable(listener.fd, 5000));
    Fd conn{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    ASSERT_GE(conn.fd, 0);

    // Into the namespace: 30 segments queued while the task's thread is held, so that the
    // task takes them as one batch.
    constexpr std::size_t kIn = 30 * 1000;
    {
        std::promise<void> release;
        asio::post(context, [held = release.get_future()]() mutable { held.wait(); });
        for (int i = 0; i < 30; ++i) {
            Tcp segment = peer;
            segment.seq = 5001 + static_cast<std::uint32_t>(i) * 1000;
            segment.payload = 1000;
            segment.flags = i == 29 ? kAck | kPsh : kAck;
            EXPECT_TRUE(channels->sink.try_send(buffer_of(tcp_bytes(segment))));
        }
        release.set_value();
    }
    Bytes received;
    while (received.size() < kIn && readable(conn.fd, 5000)) {
        std::uint8_t chunk[65536];
        ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0);
        received.insert(received.end(), chunk, chunk + n);
    }
    ASSERT_EQ(received.size(), kIn);
    for (std::size_t i = 0; i < kIn; ++i) {
        ASSERT_EQ(received[i], stream_byte(5001 + static_cast<std::uint32_t>(i))) << "byte " << i;
    }

    // Out of it: the socket's bytes, acknowledged by the peer as they come.
    constexpr std::size_t kOut = 200 * 1000;
    Bytes out(kOut);
    for (std::size_t i = 0; i < kOut; ++i) {
        out[i] = stream_byte(local_seq + static_cast<std::uint32_t>(i));
    }
    peer.seq = 5001 + static_cast<std::uint32_t>(kIn);
    std::size_t sent = 0;
    std::uint32_t next = local_seq;
    std::size_t largest = 0;
    while (next - local_seq < kOut) {
        if (sent < kOut) {
            ssize_t n = ::send(conn.fd, out.data() + sent, kOut - sent, MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            }
        }
        auto segment = next_tcp(channels->stream);
        ASSERT_TRUE(segment) << "stalled at " << next - local_seq;
        const std::size_t payload = segment->size() - 40 - ((*segment)[52] >> 4) * 4;
        if (payload == 0) {
            continue;
        }
        ASSERT_LE(segment->size(), static_cast<std::size_t>(kMtu));
        ASSERT_EQ(tcp_sum(*segment), 0xFFFF)
            << "checksum of the segment at " << get32(*segment, 44);
        const std::uint32_t seq = get32(*segment, 44);
        ASSERT_LE(seq - local_seq, next - local_seq) << "a gap in the stream";
        for (std::size_t i = 0; i < payload; ++i) {
            ASSERT_EQ((*segment)[segment->size() - payload + i],
                      stream_byte(seq + static_cast<std::uint32_t>(i)));
        }
        largest = std::max(largest, payload);
        if (seq + payload - local_seq > next - local_seq) {
            next = seq + static_cast<std::uint32_t>(payload);
        }
        peer.ack = next;
        ASSERT_TRUE(channels->sink.try_send(buffer_of(tcp_bytes(peer))));
    }
    EXPECT_EQ(largest, 1328u) << "segments as large as the peer's MSS";
}

// The echo reply's sequence number, or none for the kernel's other traffic.
std::optional<std::uint16_t> echo_reply_seq(const PacketBuffer& packet) {
    auto bytes = packet.payload();
    auto header = ipv6::parse_header(bytes);
    if (!header || header->next_header != 58) {
        return std::nullopt;
    }
    auto icmp = ipv6::parse_icmp_header(bytes.subspan(ipv6::kHeaderSize));
    if (!icmp || icmp->type != 129) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(icmp->rest[2] << 8 | icmp->rest[3]);
}

// While both loops wait, a request sent directly is written on the sending thread, and the
// reply that the kernel gives within that write goes on from the same thread without waking
// the read loop. (The kernel may now and then defer its answer to a thread of its own; one
// request out of a few answered this way is enough.)
TEST_F(TunIoTaskTest, AnAnswerToADirectWriteGoesOnFromTheWritingThread) {
    std::mutex mutex;
    std::vector<std::pair<std::uint16_t, std::thread::id>> replies;
    auto note = [&](const TunRead& item) {
        if (item) {
            if (auto seq = echo_reply_seq(*item)) {
                std::lock_guard lock(mutex);
                replies.emplace_back(*seq, std::this_thread::get_id());
            }
        }
    };
    Runner runner;
    auto& context = runner.context;
    TunConfig config{"rvtest4", *Subnet::create(asio::ip::address(kNode), 64),
                     *Subnet::parse("400::/7")};
    auto channels = start_tun(context.get_executor(), config);
    ASSERT_TRUE(channels) << channels.error().message;
    ASSERT_NO_FATAL_FAILURE(wait_until_usable(kNode));
    // The loop thread ends before what it may touch goes.
    struct Finish {
        Runner& runner;
        ~Finish() { runner.finish(); }
    } finish{runner};
    channels->stream.set_direct_handler([&](TunRead item) { note(item); });
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await channels->stream.async_receive()) {
                note(*item);
            }
        },
        asio::detached);
    auto answered_here = [&](std::uint16_t seq) {
        std::lock_guard lock(mutex);
        return std::any_of(replies.begin(), replies.end(), [&](const auto& r) {
            return r.first == seq && r.second == std::this_thread::get_id();
        });
    };
    bool here = false;
    for (std::uint16_t seq = 1; seq <= 20 && !here; ++seq) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both loops wait again
        ASSERT_TRUE(channels->sink.hand_on(echo_request(seq), Handoff::direct));
        here = answered_here(seq);
    }
    EXPECT_TRUE(here);
}

}  // namespace
}  // namespace ravelnet::tun
