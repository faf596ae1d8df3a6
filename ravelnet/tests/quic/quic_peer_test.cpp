// A Peer runs over a QUIC link exactly as over TCP: frames cross, bytes are counted, the link
// cost includes QUIC's static cost, either side's end is seen by the other, and a remote that
// stops reading meets the same queue bounds and stall limit.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/channel.hpp"
#include "ravelnet/connection/quic.hpp"
#include "ravelnet/connection/tracked.hpp"
#include "ravelnet/log.hpp"
#include "ravelnet/metrics.hpp"
#include "ravelnet/peer.hpp"

namespace ravelnet {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

RouterId router_id(std::uint8_t seed) {
    RouterId::Bytes b{};
    b.fill(seed);
    b[32] = 0;
    b[33] = 0;
    return RouterId(b);
}

// What the router would hold for one side: its three channels and the peer built on them.
struct Side {
    explicit Side(std::unique_ptr<Quic> link, LinkWatch watch = {}) {
        auto [d_tx, d_rx] = Channel<DataPacket>::bounded(1000);
        auto [c_tx, c_rx] = Channel<PeerControlMessage>::unbounded();
        auto [x_tx, x_rx] = Channel<Peer>::bounded(100);
        data_rx.emplace(std::move(d_rx));
        control_rx.emplace(std::move(c_rx));
        dead_rx.emplace(std::move(x_rx));
        Tracked tracked(std::move(link), read, written);
        auto made = Peer::create(std::move(d_tx), std::move(c_tx), std::move(tracked),
                                 std::move(x_tx), std::move(watch));
        EXPECT_TRUE(made);
        if (made) {
            peer.emplace(std::move(*made));
        }
    }

    ByteCounter read = make_byte_counter();
    ByteCounter written = make_byte_counter();
    std::optional<Receiver<DataPacket>> data_rx;
    std::optional<Receiver<PeerControlMessage>> control_rx;
    std::optional<Receiver<Peer>> dead_rx;
    std::optional<Peer> peer;
};

template <class T>
asio::awaitable<std::optional<T>> receive_within(Receiver<T>& rx, std::chrono::milliseconds d) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    auto got = co_await (rx.async_receive() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 0) {
        co_return std::move(std::get<0>(got));
    }
    co_return std::nullopt;
}

auto loopback_endpoint(asio::io_context& io, std::uint8_t seed) {
    return QuicEndpoint::create(io.get_executor(),
                                udp::endpoint(asio::ip::address_v6::loopback(), 0), router_id(seed),
                                std::nullopt);
}

// Links `client` to `server` with one stream: the server's end goes to `accepted` and the
// client's to `dialled`, which must write the stream's first bytes (the server learns of the
// stream from them).
using LinkSink = std::function<void(std::unique_ptr<Quic>)>;
asio::awaitable<void> link_up(QuicEndpoint& server, QuicEndpoint& client, udp::endpoint where,
                              LinkSink accepted, LinkSink dialled) {
    using namespace asio::experimental::awaitable_operators;
    auto accept_side = [&]() -> asio::awaitable<void> {
        auto session = co_await server.accept();
        if (!session || !co_await session->handshake()) {
            ADD_FAILURE() << "accept";
            co_return;
        }
        auto link = co_await session->accept_bi();
        if (!link) {
            ADD_FAILURE() << "accept_bi";
            co_return;
        }
        accepted(std::move(*link));
    };
    auto dial_side = [&]() -> asio::awaitable<void> {
        auto session = client.connect(where);
        if (!session || !co_await session->handshake()) {
            ADD_FAILURE() << "connect";
            co_return;
        }
        auto link = session->open_bi();
        if (!link) {
            ADD_FAILURE() << "open_bi";
            co_return;
        }
        dialled(std::move(*link));
    };
    co_await (accept_side() && dial_side());
}

TEST(QuicPeer, PeersExchangeFramesAndSeeEachOthersEnd) {
    log::Capture capture{log::Filter(log::LevelFilter::debug)};
    asio::io_context io;
    auto server = loopback_endpoint(io, 1);
    auto client = loopback_endpoint(io, 2);
    ASSERT_TRUE(server && client);
    const udp::endpoint server_addr(asio::ip::address_v6::loopback(),
                                    (*server)->local_endpoint().port());

    std::optional<Side> inbound;
    std::optional<Side> outbound;
    bool done = false;
    auto body = [&]() -> asio::awaitable<void> {
        co_await link_up(
            **server, **client, server_addr,
            [&](std::unique_ptr<Quic> link) { inbound.emplace(std::move(link)); },
            [&](std::unique_ptr<Quic> link) {
                outbound.emplace(std::move(link));
                Hello hello{Hello::kUnicastFlag, SeqNo(7), 400};
                EXPECT_TRUE(outbound->peer->send_control_packet(Tlv(hello)));
            });
        if (!inbound || !outbound || !inbound->peer || !outbound->peer) {
            co_return;
        }
        auto got = co_await receive_within(*inbound->control_rx, 5000ms);
        if (!got) {
            ADD_FAILURE() << "no control packet";
            co_return;
        }
        auto* hello = std::get_if<Hello>(&got->first);
        EXPECT_NE(hello, nullptr);
        if (hello != nullptr) {
            EXPECT_EQ(hello->seqno, SeqNo(7));
        }
        EXPECT_TRUE(got->second == *inbound->peer);
        EXPECT_GT(*outbound->written, 0u);
        EXPECT_EQ(*inbound->read, *outbound->written);

        // Fresh smoothed cost 1000 plus QUIC's 7 over IPv6.
        EXPECT_EQ(outbound->peer->link_cost(), 1007);
        EXPECT_EQ(inbound->peer->identifier(),
                  "QUIC -> [::1]:" + std::to_string((*client)->local_endpoint().port()));

        // The dialling side dies: both tasks end and report to their routers.
        outbound->peer->died();
        auto dead_out = co_await receive_within(*outbound->dead_rx, 5000ms);
        EXPECT_TRUE(dead_out && *dead_out == *outbound->peer);
        auto dead_in = co_await receive_within(*inbound->dead_rx, 5000ms);
        EXPECT_TRUE(dead_in && *dead_in == *inbound->peer);
        EXPECT_FALSE(inbound->peer->alive());
        done = true;
    };
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        if (e) {
            ADD_FAILURE() << "exception";
        }
        io.stop();
    });
    io.run_for(30s);
    EXPECT_TRUE(done);
    // The remote closing reads as the end of the stream, not as a frame error.
    EXPECT_TRUE(capture.contains("Stream to " + inbound->peer->identifier() + " is closed"));
    inbound.reset();
    outbound.reset();
    (*server)->close();
    (*client)->close();
}

struct DropCounter final : Metrics {
    void peer_manager_peer_queue_full(PeerQueue queue) noexcept override {
        data_drops += queue == PeerQueue::Data ? 1 : 0;
    }
    void peer_manager_stalled_link_closed() noexcept override { stalled += 1; }
    std::atomic<int> data_drops{0};
    std::atomic<int> stalled{0};
};

// The remote accepts the stream and never reads it: QUIC's flow control and send buffer hold
// about 2 MiB, the peer's data queue its bound, the rest is dropped and counted, and the link
// is closed once its write has been pending past the stall limit.
TEST(QuicPeer, ARemoteThatStopsReadingMeetsTheQueueBoundAndTheStallLimit) {
    log::Capture capture;
    asio::io_context io;
    auto server = loopback_endpoint(io, 1);
    auto client = loopback_endpoint(io, 2);
    ASSERT_TRUE(server && client);
    const udp::endpoint server_addr(asio::ip::address_v6::loopback(),
                                    (*server)->local_endpoint().port());
    auto metrics = std::make_shared<DropCounter>();
    constexpr int kOffered = 6000;
    int accepted = 0;
    std::unique_ptr<Quic> silent;  // the remote's end, never read
    std::optional<Side> outbound;
    bool ended = false;
    auto body = [&]() -> asio::awaitable<void> {
        co_await link_up(
            **server, **client, server_addr,
            [&](std::unique_ptr<Quic> link) { silent = std::move(link); },
            [&](std::unique_ptr<Quic> link) {
                LinkWatch watch;
                watch.write_stall_timeout = 800ms;
                watch.metrics = metrics;
                outbound.emplace(std::move(link), std::move(watch));
                EXPECT_TRUE(outbound->peer->send_control_packet(
                    Tlv(Hello{Hello::kUnicastFlag, SeqNo(1), 400})));
            });
        if (!silent || !outbound || !outbound->peer) {
            co_return;
        }
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; i < kOffered; ++i) {
            DataPacket p;
            p.raw_data.assign(1200, static_cast<std::uint8_t>(i));
            p.src_ip = asio::ip::make_address_v6("400::1");
            p.dst_ip = asio::ip::make_address_v6("400::2");
            p.hop_limit = 64;
            accepted += outbound->peer->send_data_packet(std::move(p)) ? 1 : 0;
            if (i % 100 == 0) {
                // Lets the writer and the transport take what they can.
                pause.expires_after(2ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
        }
        auto dead = co_await receive_within(*outbound->dead_rx, 10000ms);
        ended = dead && *dead == *outbound->peer;
    };
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        if (e) {
            ADD_FAILURE() << "exception";
        }
        io.stop();
    });
    io.run_for(30s);
    // What QUIC itself holds (1 MiB of stream window, 1 MiB of send buffer), one batch being
    // written and the queue's bound: everything beyond was refused.
    const int held = (2 << 20) / 1240 + 50 + static_cast<int>(kPeerDataQueuePackets);
    EXPECT_LE(accepted, held + 100);
    EXPECT_EQ(metrics->data_drops.load(), kOffered - accepted);
    EXPECT_GT(metrics->data_drops.load(), 0);
    EXPECT_TRUE(ended) << "the stalled link was not closed";
    EXPECT_EQ(metrics->stalled.load(), 1);
    ASSERT_TRUE(outbound && outbound->peer);
    EXPECT_TRUE(capture.contains("Peer " + outbound->peer->identifier() +
                                 " has taken none of its traffic for 0.8 s, closing the link"));
    outbound.reset();
    silent.reset();
    (*server)->close();
    (*client)->close();
}

}  // namespace
}  // namespace ravelnet
