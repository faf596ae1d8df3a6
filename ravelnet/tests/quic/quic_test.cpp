// QUIC links over loopback: handshake, many connections on one socket, large transfers,
// time-outs of dead links, the listener and the throw-away certificate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../src/quic/certificate.hpp"
#include "../../src/quic/engine.hpp"
#include "ravelnet/connection/quic.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Builds a repeatable id from a small seed: seed 1 starts 31, 32, 33 and seed 7 starts 217, 218,
// with values wrapping at 256. Different seeds used here give different ids, which lets a test
// tell the server's id from the client's.
RouterId test_router_id(std::uint8_t seed) {
    RouterId::Bytes b{};
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(seed * 31 + i);
    }
    // These two bytes are zero whatever the seed, so they do not help to tell ids apart.
    b[32] = 0;
    b[33] = 0;
    return RouterId(b);
}

// The generator is seeded by the caller, so the same size and seed give the same bytes and a
// failed comparison can be reproduced.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(gen());
    }
    return out;
}

// ASSERT_* returns, which a coroutine may not: these end the coroutine instead.
#define CO_ASSERT_TRUE(cond)                      \
    if (!static_cast<bool>(cond)) {               \
        ADD_FAILURE() << "expected true: " #cond; \
        co_return;                                \
    }
// The condition is evaluated once and may itself contain a co_await. Only the coroutine holding
// the macro ends; one that awaits it carries on and has to check its own results.
#define CO_ASSERT_FALSE(cond)                      \
    if (static_cast<bool>(cond)) {                 \
        ADD_FAILURE() << "expected false: " #cond; \
        co_return;                                 \
    }

// Suspends the calling coroutine and leaves the thread free, so the endpoints and other coroutines
// on the same context keep running. A blocking sleep would stall a single-threaded test.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// Reads exactly n bytes, or returns the error that stopped it.
asio::awaitable<IoResult<Bytes>> read_exactly(Quic& link, std::size_t n) {
    Bytes out(n);
    // A read may return less than was asked for, so the loop adds up the pieces. If an error comes
    // first, the bytes gathered so far are discarded and the caller sees just the error.
    std::size_t got = 0;
    while (got < n) {
        // Caps one read at 128 KiB: 300 KiB takes at least three reads, of 128, 128 and 44 KiB
        // when each is filled.
        const std::size_t want = std::min<std::size_t>(n - got, 128 * 1024);
        auto r = co_await link.async_read_some(asio::buffer(out.data() + got, want));
        if (!r) {
            co_return unexpected(r.error());
        }
        got += *r;
    }
    co_return out;
}

// Echoes everything until the stream or connection ends.
asio::awaitable<void> echo(std::unique_ptr<Quic> link) {
    // One buffer of 32 KiB is all the echo holds. It does not read again until the write is
    // accepted, so a sender with a large message must read the echo while still writing.
    Bytes buf(32 * 1024);
    for (;;) {
        auto n = co_await link->async_read_some(asio::buffer(buf));
        // End of stream and failure are treated alike. Returning destroys the coroutine's link,
        // which closes this end.
        if (!n) {
            co_return;
        }
        if (!co_await link->async_write(asio::buffer(buf.data(), *n))) {
            co_return;
        }
    }
}

// A UDP forwarder between one client and a server that a test can cut, to play a remote
// that stops answering.
class UdpRelay {
  public:
    // Port 0 lets the kernel choose a free port; address() reports it, and a client dials that
    // instead of the server.
    UdpRelay(asio::io_context& io, udp::endpoint server)
        : socket_(io, udp::endpoint(asio::ip::address_v6::loopback(), 0)), server_(server) {}

    udp::endpoint address() const { return socket_.local_endpoint(); }
    // After this the relay still receives but discards what it gets. The port stays open, so both
    // ends meet plain silence rather than an unreachable port.
    void cut() { cut_ = true; }
    // Closing the socket aborts the pending receive, and that is what makes run() return. The
    // close error is ignored.
    void stop() {
        boost::system::error_code ec;
        socket_.close(ec);
    }

    asio::awaitable<void> run() {
        // Larger than the biggest UDP payload, so a datagram is not cut short on its way through.
        Bytes buf(65536);
        udp::endpoint from;
        for (;;) {
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                               asio::as_tuple(asio::use_awaitable));
            // The open check also covers a stop() that came while a datagram was being handled,
            // when no receive was pending to be aborted.
            if (ec == asio::error::operation_aborted || !socket_.is_open()) {
                co_return;
            }
            if (ec || cut_) {
                continue;
            }
            // The source address decides the direction. Whatever does not come from the server is
            // taken as the client, and the latest such sender is where replies go, so the relay
            // serves one client at a time.
            if (from != server_) {
                client_ = from;
                // A send error lands in ec and is not looked at; the datagram is simply lost,
                // which QUIC has to cope with on any UDP path.
                socket_.send_to(asio::buffer(buf.data(), n), server_, 0, ec);
            } else if (client_) {
                socket_.send_to(asio::buffer(buf.data(), n), *client_, 0, ec);
            }
        }
    }

  private:
    udp::socket socket_;
    udp::endpoint server_;
    // Empty until the client has sent something; a datagram from the server before that has
    // nowhere to go and is dropped.
    std::optional<udp::endpoint> client_;
    std::atomic<bool> cut_{false};
};

// Owns the io_context and the endpoints made on it. The context makes progress only inside run(),
// so a listener or relay spawned earlier begins its work there and shares the threads with the
// test body.
class QuicTest : public ::testing::Test {
  protected:
    // Binds to ::1 on a port chosen by the kernel. The seed becomes the router id, and so the name
    // in the certificate.
    std::shared_ptr<QuicEndpoint> endpoint(QuicSettings settings = {}, std::uint8_t seed = 1) {
        auto ep = QuicEndpoint::create(io_.get_executor(),
                                       udp::endpoint(asio::ip::address_v6::loopback(), 0),
                                       test_router_id(seed), std::nullopt, settings);
        EXPECT_TRUE(ep) << (ep ? "" : ep.error().message);
        // The fixture keeps a reference, so an endpoint lives to the end of the test even if the
        // test body drops its own.
        endpoints_.push_back(*ep);
        return *ep;
    }

    static udp::endpoint loopback(const std::shared_ptr<QuicEndpoint>& ep) {
        return udp::endpoint(asio::ip::address_v6::loopback(), ep->local_endpoint().port());
    }

    // Runs `body` on the context (with `threads` threads) until it finishes or `limit` passes.
    template <class F>
    void run(F body, std::chrono::seconds limit = 60s, int threads = 1) {
        // Atomic because with several threads the completion handler may run on another thread
        // than the one that called run(). The error is stored before the flag is set.
        std::atomic<bool> done{false};
        std::exception_ptr error;
        // The coroutine reaches its captures through the closure `body`, which is a parameter of
        // run() and so stays alive while the context runs.
        asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
            error = e;
            done = true;
            // Listeners and endpoints may still have work pending, so the context would not run
            // dry by itself; stopping it releases all threads from run_for.
            io_.stop();
        });
        std::vector<std::thread> pool;
        // Counts from 1 because the calling thread runs the context too: threads = 4 starts three
        // more, and the default of 1 starts none.
        for (int i = 1; i < threads; ++i) {
            pool.emplace_back([&] { io_.run_for(limit); });
        }
        io_.run_for(limit);
        for (auto& t : pool) {
            t.join();
        }
        // A stopped context returns at once from later runs. Restarting it allows a second run()
        // in the same test, which the transfer test relies on.
        io_.restart();
        ASSERT_TRUE(done) << "timed out";
        // An exception from the coroutine surfaces here on the test's own thread, where GoogleTest
        // can report it.
        if (error) {
            std::rethrow_exception(error);
        }
    }

    // 8 MiB each way at once over one link between two endpoints made with `settings`.
    void transfer_both_ways(const QuicSettings& settings);

    // Dials `server` from `client` and returns the link, failing the test on any error.
    static asio::awaitable<std::unique_ptr<Quic>> dial(std::shared_ptr<QuicEndpoint> client,
                                                       udp::endpoint server) {
        auto session = client->connect(server);
        EXPECT_TRUE(session);
        auto done = co_await session->handshake();
        EXPECT_TRUE(done) << done.error().message();
        // Opening a stream is not awaited and tells the server nothing. The caller has to write at
        // least a byte before take() on the other side can finish.
        auto link = session->open_bi();
        EXPECT_TRUE(link);
        // Null when no stream could be opened, so callers can test the pointer before using it.
        co_return link ? std::move(*link) : nullptr;
    }

    // Accepts one link on `server` by hand.
    static asio::awaitable<std::unique_ptr<Quic>> take(std::shared_ptr<QuicEndpoint> server) {
        // Waits for three things in turn: a connection, its handshake and its first stream. The
        // last needs data from the dialler, so this must run beside the dialling side and not
        // before it.
        auto session = co_await server->accept();
        EXPECT_TRUE(session);
        auto done = co_await session->handshake();
        EXPECT_TRUE(done) << done.error().message();
        auto link = co_await session->accept_bi();
        EXPECT_TRUE(link);
        co_return link ? std::move(*link) : nullptr;
    }

    asio::io_context io_;
    // Declared after io_, so the endpoints are released before the context they run on.
    std::vector<std::shared_ptr<QuicEndpoint>> endpoints_;
};

TEST(QuicIdentity, IdentifierAndStaticCostByRemoteAddress) {
    struct Case {
        const char* address;
        const char* identifier;
        std::uint16_t cost;
    };
    // An IPv4-mapped address costs the same 12 as plain IPv4, while its identifier keeps the IPv6
    // form with brackets. The other IPv6 addresses, loopback included, cost 7.
    const Case cases[] = {
        {"192.0.2.1", "QUIC -> 192.0.2.1:9651", 12},
        {"::ffff:192.0.2.1", "QUIC -> [::ffff:192.0.2.1]:9651", 12},
        {"400::1", "QUIC -> [400::1]:9651", 7},
        {"::1", "QUIC -> [::1]:9651", 7},
        {"2001:db8::1", "QUIC -> [2001:db8::1]:9651", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const udp::endpoint remote(asio::ip::make_address(c.address), 9651);
        EXPECT_EQ(quic_identifier(remote), c.identifier);
        EXPECT_EQ(quic_static_link_cost(remote), c.cost);
    }
}

TEST_F(QuicTest, LoopbackHandshakeAndEchoOneStream) {
    auto server = endpoint({}, 1);
    auto client = endpoint({}, 2);
    run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // Lives outside serve(), so the server's link stays open after that coroutine ends and can
        // be inspected once both sides are done.
        std::unique_ptr<Quic> accepted;
        auto serve = [&]() -> asio::awaitable<void> {
            accepted = co_await take(server);
            auto got = co_await read_exactly(*accepted, 5);
            EXPECT_TRUE(got);
            EXPECT_TRUE(co_await accepted->async_write(asio::buffer(*got)));
        };
        auto talk = [&]() -> asio::awaitable<void> {
            auto link = co_await dial(client, loopback(server));
            const Bytes hello{'h', 'e', 'l', 'l', 'o'};
            EXPECT_TRUE(co_await link->async_write(asio::buffer(hello)));
            auto back = co_await read_exactly(*link, 5);
            CO_ASSERT_TRUE(back);
            EXPECT_EQ(*back, hello);
            // The outbound link names the address it dialled.
            EXPECT_EQ(*link->identifier(), quic_identifier(loopback(server)));
            EXPECT_EQ(*link->static_link_cost(), 7);
            // Wait for the server side before this link closes.
            while (!accepted) {
                // On a single thread, the server side gets to run only while this coroutine is
                // suspended, so the loop has to await rather than spin.
                co_await sleep_for(5ms);
            }
        };
        // Runs both sides at once and returns when both have finished. Either one alone would wait
        // for ever on the other.
        co_await (serve() && talk());
        // The inbound link sees the client's endpoint socket: its own QUIC port.
        EXPECT_EQ(accepted->remote_endpoint().port(), client->local_endpoint().port());
        EXPECT_EQ(*accepted->identifier(),
                  "QUIC -> [::1]:" + std::to_string(client->local_endpoint().port()));
        EXPECT_EQ(*accepted->static_link_cost(), 7);
    });
}

TEST_F(QuicTest, ServerCertificateCarriesRouterIdAndAnyCertificateIsAccepted) {
    auto server = endpoint({}, 7);
    auto client = endpoint({}, 8);
    run([&]() -> asio::awaitable<void> {
        auto session = client->connect(loopback(server));
        EXPECT_TRUE(session);
        // The certificate is self-signed for a name that is not the placeholder the client
        // sends; the handshake still completes.
        auto done = co_await session->handshake();
        CO_ASSERT_TRUE(done);
        // Read from the client's session, so these are the bytes the server presented during the
        // handshake.
        const Bytes der = session->connection()->peer_certificate_der();
        CO_ASSERT_FALSE(der.empty());
        // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy and not
        // the vector's own pointer.
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        CO_ASSERT_TRUE((cert) != (nullptr));
        // Returns a freshly allocated list that the caller must free, separately from the
        // certificate.
        auto* names = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
        CO_ASSERT_TRUE((names) != (nullptr));
        CO_ASSERT_TRUE((sk_GENERAL_NAME_num(names)) == (1));
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, 0);
        CO_ASSERT_TRUE((gn->type) == (GEN_DNS));
        // An ASN.1 string carries its own length and need not end in a zero byte, so the length is
        // passed explicitly.
        const std::string san(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                              static_cast<std::size_t>(ASN1_STRING_length(gn->d.dNSName)));
        // Seed 7 is the server's and 8 the client's, so the match shows whose certificate arrived.
        EXPECT_EQ(san, test_router_id(7).to_string());
        GENERAL_NAMES_free(names);
        X509_free(cert);
    });
}

TEST(QuicCertificate, FreshP256SelfSignedWithOneDnsName) {
    // The same name goes into both certificates, so the inequalities below cannot come from the
    // name.
    const std::string name = test_router_id(3).to_string();
    auto a = detail::make_self_signed_credentials(name);
    auto b = detail::make_self_signed_credentials(name);
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b);
    // Made fresh every time.
    EXPECT_NE(a->certificate_der, b->certificate_der);
    EXPECT_NE(a->private_key_der, b->private_key_der);

    const unsigned char* p = a->certificate_der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(a->certificate_der.size()));
    ASSERT_NE(cert, nullptr);
    // The parser stops where the certificate ends; landing on the end of the buffer proves that no
    // stray bytes follow it.
    EXPECT_EQ(p, a->certificate_der.data() + a->certificate_der.size());
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    // A borrowed pointer into the certificate: it is not freed here and is valid only until
    // X509_free.
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    ASSERT_NE(pub, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
    char group[64] = {};
    size_t group_len = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &group_len), 1);
    EXPECT_STREQ(group, "prime256v1");
    // Self-signed with its own key.
    EXPECT_EQ(X509_verify(cert, pub), 1);

    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(gn->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                          static_cast<std::size_t>(ASN1_STRING_length(gn->d.dNSName))),
              name);
    GENERAL_NAMES_free(names);

    // The key is PKCS#8 DER and belongs to the certificate.
    const unsigned char* k = a->private_key_der.data();
    // Parsing as PKCS#8 checks the container format. The usable key is then made from it as a
    // separate object, so both are freed at the end.
    PKCS8_PRIV_KEY_INFO* p8 =
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(a->private_key_der.size()));
    ASSERT_NE(p8, nullptr);
    EVP_PKEY* key = EVP_PKCS82PKEY(p8);
    ASSERT_NE(key, nullptr);
    // Compares the public part of the private key with the one in the certificate, so a pair made
    // from two different keys would fail.
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    EVP_PKEY_free(key);
    PKCS8_PRIV_KEY_INFO_free(p8);
    X509_free(cert);
}

TEST_F(QuicTest, TwentyConcurrentDialsShareEachSocket) {
    auto server = endpoint({}, 1);
    auto client = endpoint({}, 2);
    constexpr int kLinks = 20;
    constexpr std::size_t kBytes = 64 * 1024;
    // Spawned before run(), so the listener starts when the context does. One listener takes in
    // all twenty connections, and each link gets its own echo coroutine that owns it.
    asio::co_spawn(io_,
                   quic_listener(server,
                                 [this](std::unique_ptr<Quic> link, SocketAddr) {
                                     asio::co_spawn(io_, echo(std::move(link)), asio::detached);
                                 }),
                   asio::detached);
    run(
        [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            // Holds the links outside the dialling coroutines, so that they are still open when
            // the connections are counted. The vector is sized up front, so the references taken
            // into it stay valid.
            std::vector<std::unique_ptr<Quic>> kept(kLinks);
            auto one = [&](int i) -> asio::awaitable<void> {
                auto& link = kept[static_cast<std::size_t>(i)];
                link = co_await dial(client, loopback(server));
                if (!link) {
                    co_return;
                }
                // The link's index is the seed, so data delivered to the wrong connection would
                // not match.
                const Bytes data = random_bytes(kBytes, static_cast<std::uint32_t>(i));
                // Write and read at once: the echo cannot hold a whole message back.
                IoResult<Bytes> back;
                auto writer = [&]() -> asio::awaitable<void> {
                    EXPECT_TRUE(co_await link->async_write(asio::buffer(data)));
                };
                auto reader = [&]() -> asio::awaitable<void> {
                    back = co_await read_exactly(*link, kBytes);
                };
                co_await (writer() && reader());
                CO_ASSERT_TRUE(back);
                EXPECT_TRUE(*back == data) << "link " << i;
            };
            std::atomic<int> finished{0};
            auto ex = co_await asio::this_coro::executor;
            for (int i = 0; i < kLinks; ++i) {
                // The counter goes up even when a coroutine ends early or throws, so a failed link
                // is not waited for until the time limit.
                asio::co_spawn(ex, one(i), [&](std::exception_ptr) { ++finished; });
            }
            // The spawned coroutines use locals of this body by reference, so it must not return
            // before the last has finished.
            while (finished < kLinks) {
                co_await sleep_for(10ms);
            }
            // One socket each, twenty connections on it.
            EXPECT_EQ(client->connection_count(), static_cast<std::size_t>(kLinks));
            // Checked on both endpoints while the links are still held in `kept`; a link that had
            // closed would lower the count.
            EXPECT_EQ(server->connection_count(), static_cast<std::size_t>(kLinks));
        },
        60s, 4);
}

TEST_F(QuicTest, SeveralMegabytesEachWayAtOnce) {
    // Both ways of sending: batches as segmented sends, and one send per datagram.
    for (const bool offload : {true, false}) {
        SCOPED_TRACE(offload ? "segmented sends" : "single sends");
        QuicSettings settings;
        settings.segmentation_offload = offload;
        transfer_both_ways(settings);
    }
}

void QuicTest::transfer_both_ways(const QuicSettings& settings) {
    auto server = endpoint(settings, 1);
    auto client = endpoint(settings, 2);
    // Larger than every window and the send buffer: the transfer only completes when reads
    // return credit and acknowledgements free the buffer.
    constexpr std::size_t kBytes = 8 << 20;
    const Bytes up = random_bytes(kBytes, 11);
    // A different seed from the upward data, so bytes delivered in the wrong direction would be
    // noticed.
    const Bytes down = random_bytes(kBytes, 12);
    run(
        [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            std::unique_ptr<Quic> s;
            std::unique_ptr<Quic> c;
            auto accept_one = [&]() -> asio::awaitable<void> { s = co_await take(server); };
            auto dial_one = [&]() -> asio::awaitable<void> {
                c = co_await dial(client, loopback(server));
                // The server learns of the stream from its first byte.
                EXPECT_TRUE(co_await c->async_write(asio::buffer(up.data(), 1)));
            };
            co_await (accept_one() && dial_one());
            CO_ASSERT_TRUE(s && c);
            IoResult<Bytes> at_server, at_client;
            auto send_up = [&]() -> asio::awaitable<void> {
                // The first byte already went out when the link was made. This sends the other
                // 8,388,607, and the server reads the full count.
                EXPECT_TRUE(co_await c->async_write(asio::buffer(up.data() + 1, up.size() - 1)));
            };
            auto send_down = [&]() -> asio::awaitable<void> {
                EXPECT_TRUE(co_await s->async_write(asio::buffer(down)));
            };
            auto read_up = [&]() -> asio::awaitable<void> {
                at_server = co_await read_exactly(*s, kBytes);
            };
            auto read_down = [&]() -> asio::awaitable<void> {
                at_client = co_await read_exactly(*c, kBytes);
            };
            // All four must run together. If the writes were awaited before the reads, each would
            // wait for room that only a read at the far end can free.
            co_await (send_up() && send_down() && read_up() && read_down());
            CO_ASSERT_TRUE(at_server);
            CO_ASSERT_TRUE(at_client);
            EXPECT_TRUE(*at_server == up);
            EXPECT_TRUE(*at_client == down);
        },
        120s, 2);
}

TEST_F(QuicTest, AWriterWaitsWhileItsReaderLagsAndResumesAsItReads) {
    auto server = endpoint({}, 1);
    auto client = endpoint({}, 2);
    // Well beyond the receive window plus the send buffer.
    constexpr std::size_t kBytes = 6 << 20;
    const Bytes data = random_bytes(kBytes, 21);
    run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        std::unique_ptr<Quic> s;
        std::unique_ptr<Quic> c;
        auto accept_one = [&]() -> asio::awaitable<void> { s = co_await take(server); };
        auto dial_one = [&]() -> asio::awaitable<void> {
            c = co_await dial(client, loopback(server));
            EXPECT_TRUE(co_await c->async_write(asio::buffer(data.data(), 1)));
        };
        co_await (accept_one() && dial_one());
        CO_ASSERT_TRUE(s && c);
        // Set only after async_write returns, so it tells whether the whole message has been taken
        // and not merely that writing began.
        std::atomic<bool> written{false};
        auto writer = [&]() -> asio::awaitable<void> {
            EXPECT_TRUE(co_await c->async_write(asio::buffer(data.data() + 1, kBytes - 1)));
            written = true;
        };
        IoResult<Bytes> got;
        auto lagging_reader = [&]() -> asio::awaitable<void> {
            // Gives the writer time to fill what it can. Too short a pause would let the check
            // below pass without the writer having been held back.
            co_await sleep_for(500ms);
            // Nothing was read yet, so the writer must still be held back.
            EXPECT_FALSE(written);
            // Reading returns flow-control credit, which lets the writer resume. The full
            // comparison then shows that nothing was lost or reordered across the wait.
            got = co_await read_exactly(*s, kBytes);
        };
        co_await (writer() && lagging_reader());
        EXPECT_TRUE(written);
        CO_ASSERT_TRUE(got);
        EXPECT_TRUE(*got == data);
    });
}

TEST_F(QuicTest, GarbageDatagramsLeaveNoStateAndTheEndpointKeepsServing) {
    auto server = endpoint({}, 1);
    auto client = endpoint({}, 2);
    // A plain UDP socket with no QUIC behind it. It sends before run(), so the server first
    // handles these datagrams once the context starts.
    udp::socket junk(io_, udp::endpoint(asio::ip::address_v6::loopback(), 0));
    std::mt19937 gen(99);
    struct Shape {
        const char* name;
        std::size_t size;
        bool initial_header;
    };
    const Shape shapes[] = {
        // ngtcp2 asserts on an empty datagram: it must not reach it.
        {"empty", 0, false},
        {"one byte", 1, false},
        {"short header", 40, false},
        {"small initial", 200, true},
        // Passes the first checks of a new connection and fails to decrypt.
        {"full-size initial", 1200, true},
        {"jumbo", 9000, true},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        for (int i = 0; i < 20; ++i) {
            Bytes d(shape.size);
            for (auto& b : d) {
                b = static_cast<std::uint8_t>(gen());
            }
            // The last header byte written is index 25, so at least 26 bytes are needed. With
            // 8-byte ids the fields are: destination id at 6 to 13, its source counterpart at 15
            // to 22, token length at 23 and Length at 24 and 25.
            if (shape.initial_header && d.size() >= 26) {
                d[0] = 0xc0;                             // long header, Initial
                d[1] = 0, d[2] = 0, d[3] = 0, d[4] = 1;  // version 1
                d[5] = 8;                                // destination id length
                d[14] = 8;                               // source id length
                d[23] = 0;                               // no token
                // Length is a two-byte variable-length integer, marked by the top bits 01. For
                // 1200 bytes the rest is 1174, or 0x496, giving 0x44 and 0x96; for 200 bytes it is
                // 174, giving 0x40 and 0xae.
                const std::size_t rest = d.size() - 26;  // the Length field
                d[24] = static_cast<std::uint8_t>(0x40 | (rest >> 8));
                d[25] = static_cast<std::uint8_t>(rest & 0xff);
            }
            junk.send_to(asio::buffer(d), loopback(server));
        }
    }
    run([&]() -> asio::awaitable<void> {
        // Lets the server work through what is queued on its socket before its connections are
        // counted.
        co_await sleep_for(200ms);
        EXPECT_EQ(server->connection_count(), 0u);
        using namespace asio::experimental::awaitable_operators;
        std::unique_ptr<Quic> s;
        std::unique_ptr<Quic> c;
        auto accept_one = [&]() -> asio::awaitable<void> { s = co_await take(server); };
        auto dial_one = [&]() -> asio::awaitable<void> {
            // A real client now links to the same server, which shows that the endpoint's receive
            // loop outlived the garbage.
            c = co_await dial(client, loopback(server));
            const Bytes hello{7};
            EXPECT_TRUE(co_await c->async_write(asio::buffer(hello)));
        };
        co_await (accept_one() && dial_one());
        CO_ASSERT_TRUE(s && c);
        auto got = co_await read_exactly(*s, 1);
        EXPECT_TRUE(got);
        // Exactly the real client's connection; one left over from the garbage would raise the
        // count.
        EXPECT_EQ(server->connection_count(), 1u);
    });
}

TEST_F(QuicTest, ClosingOneSideEndsTheOtherSidesReads) {
    auto server = endpoint({}, 1);
    auto client = endpoint({}, 2);
    run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        std::unique_ptr<Quic> s;
        std::unique_ptr<Quic> c;
        auto accept_one = [&]() -> asio::awaitable<void> { s = co_await take(server); };
        auto dial_one = [&]() -> asio::awaitable<void> {
            c = co_await dial(client, loopback(server));
            const Bytes payload1{1, 2, 3};
            EXPECT_TRUE(co_await c->async_write(asio::buffer(payload1)));
        };
        co_await (accept_one() && dial_one());
        // Takes the three bytes out first, so that the next read meets the close and not data
        // still waiting.
        auto first = co_await read_exactly(*s, 3);
        EXPECT_TRUE(first);
        c.reset();  // closes the connection
        Bytes buf(16);
        auto r = co_await s->async_read_some(asio::buffer(buf));
        CO_ASSERT_FALSE(r);
        // The remote closing reads as the end of the stream, as a TCP link's would.
        EXPECT_EQ(r.error(), boost::system::error_code(asio::error::eof));
        // Writing to a closed link fails as well.
        const Bytes payload2{4};
        // The same closed link answers differently by direction: a read reports end of file, a
        // write reports connection_closed.
        auto w = co_await s->async_write(asio::buffer(payload2));
        CO_ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), make_error_code(QuicErrc::connection_closed));
        // The endpoint has dropped the connection although `s` still exists, so holding a link
        // object does not keep its connection counted.
        EXPECT_EQ(server->connection_count(), 0u);
    });
}

TEST_F(QuicTest, IdleTimeoutClosesALinkWhoseRemoteStoppedAnswering) {
    // Scaled down, with room for a loaded machine: keep-alives every 200 ms, dead after 1.5 s.
    QuicSettings fast;
    // At one keep-alive per 200 ms, about seven fit into an idle period, so a few late ones do not
    // end the link.
    fast.max_idle_timeout = 1500ms;
    fast.keep_alive_interval = 200ms;
    auto server = endpoint(fast, 1);
    auto client = endpoint(fast, 2);
    UdpRelay relay(io_, loopback(server));
    asio::co_spawn(io_, relay.run(), asio::detached);
    run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        std::unique_ptr<Quic> s;
        std::unique_ptr<Quic> c;
        auto accept_one = [&]() -> asio::awaitable<void> { s = co_await take(server); };
        auto dial_one = [&]() -> asio::awaitable<void> {
            // Dials the relay and not the server, so both directions pass through the socket that
            // is cut later.
            c = co_await dial(client, relay.address());
            const Bytes payload3{1};
            EXPECT_TRUE(co_await c->async_write(asio::buffer(payload3)));
        };
        co_await (accept_one() && dial_one());
        CO_ASSERT_TRUE(s && c);
        EXPECT_TRUE(co_await read_exactly(*s, 1));

        // Quiet but alive for several idle periods: keep-alives hold the link up.
        co_await sleep_for(4000ms);
        // The 4000 ms of quiet are more than two and a half idle periods, so without keep-alives
        // the link would be gone and this exchange would fail.
        const Bytes payload4{2};
        EXPECT_TRUE(co_await c->async_write(asio::buffer(payload4)));
        auto second = co_await read_exactly(*s, 1);
        CO_ASSERT_TRUE(second);

        // Now the path goes dead in the middle of a transfer: both ends give up after the
        // idle time-out, with data still unacknowledged on one of them.
        relay.cut();
        const Bytes burst = random_bytes(100'000, 5);
        // Succeeds although the path is already cut, because a write is complete once its bytes
        // are buffered, not when the remote acknowledges them.
        EXPECT_TRUE(co_await c->async_write(asio::buffer(burst)));
        const auto cut_at = std::chrono::steady_clock::now();
        Bytes buf(1024);
        auto rc = co_await c->async_read_some(asio::buffer(buf));
        CO_ASSERT_FALSE(rc);
        EXPECT_EQ(rc.error(), make_error_code(QuicErrc::timed_out));
        const auto waited = std::chrono::steady_clock::now() - cut_at;
        // The idle period counts from the last packet activity, which may lie a little before the
        // cut, so the lower bound sits below the configured 1500 ms.
        EXPECT_GE(waited, 1000ms);
        EXPECT_LT(waited, 10s);
        auto rs = co_await s->async_read_some(asio::buffer(buf));
        // Data that arrived before the cut is still handed out first, and the time-out appears
        // once that is used up.
        while (rs) {
            rs = co_await s->async_read_some(
                asio::buffer(buf));  // what made it through before the cut
        }
        EXPECT_EQ(rs.error(), make_error_code(QuicErrc::timed_out));
        EXPECT_EQ(client->connection_count(), 0u);
        EXPECT_EQ(server->connection_count(), 0u);
        // Ends the relay's coroutine while the relay, a local of this test, still exists.
        relay.stop();
    });
}

TEST_F(QuicTest, HandshakeToASilentAddressTimesOut) {
    QuicSettings fast;
    fast.connect_timeout = 500ms;
    auto client = endpoint(fast, 2);
    // A bound UDP socket that never answers.
    udp::socket silent(io_, udp::endpoint(asio::ip::address_v6::loopback(), 0));
    run([&]() -> asio::awaitable<void> {
        // Connecting succeeds even with nobody answering, since it merely starts the attempt; the
        // failure comes from handshake(). The port is bound because an unbound one could be
        // reported as unreachable instead of staying silent.
        auto session = client->connect(silent.local_endpoint());
        CO_ASSERT_TRUE(session);
        auto done = co_await session->handshake();
        CO_ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), make_error_code(QuicErrc::timed_out));
        // A session whose handshake failed yields no stream.
        EXPECT_FALSE(session->open_bi());
    });
}

// Goes through three ways for a dial to fail, in order: no endpoint, no answer, closed endpoint.
// The caller gets an empty result in each case, and the log line tells them apart.
TEST_F(QuicTest, DialQuicLogsWhyItGaveUp) {
    log::Capture capture{log::Filter(log::LevelFilter::debug)};
    QuicSettings fast;
    fast.connect_timeout = 300ms;
    auto client = endpoint(fast, 2);
    udp::socket silent(io_, udp::endpoint(asio::ip::address_v6::loopback(), 0));
    run([&]() -> asio::awaitable<void> {
        // QUIC off (or a private network): no endpoint, no link.
        auto off = co_await dial_quic(nullptr, SocketAddr::from(silent.local_endpoint()));
        EXPECT_FALSE(off);
        EXPECT_TRUE(capture.contains("Attempting to connect to quic peer while quic is disabled"));
        auto unanswered = co_await dial_quic(client, SocketAddr::from(silent.local_endpoint()));
        EXPECT_FALSE(unanswered);
        EXPECT_TRUE(capture.contains("Couldn't complete quic connection"));
        // Has to come after the unanswered dial, since a closed endpoint refuses before sending
        // anything.
        client->close();
        auto closed = co_await dial_quic(client, SocketAddr::from(silent.local_endpoint()));
        EXPECT_FALSE(closed);
        EXPECT_TRUE(capture.contains("Couldn't initiate connection"));
    });
}

TEST_F(QuicTest, ListenerDropsAConnectionThatOpensNoStreamAndKeepsAccepting) {
    log::Capture capture{log::Filter(log::LevelFilter::debug)};
    QuicSettings fast;
    // The budget a connection has on the listener to become a link. It is short so that the test
    // need not wait long for the stalled one to be dropped.
    fast.accept_timeout = 1000ms;
    auto server = endpoint(fast, 1);
    auto client = endpoint(fast, 2);
    std::atomic<int> links{0};
    asio::co_spawn(io_,
                   quic_listener(server,
                                 [&](std::unique_ptr<Quic> link, SocketAddr remote) {
                                     // The remote as its socket sent: the client endpoint.
                                     EXPECT_EQ(remote.port(), client->local_endpoint().port());
                                     ++links;
                                     asio::co_spawn(io_, echo(std::move(link)), asio::detached);
                                 }),
                   asio::detached);
    run([&]() -> asio::awaitable<void> {
        // The stalling client completes its handshake and opens a stream it never writes to,
        // so the server never learns of it.
        auto stalled = client->connect(loopback(server));
        CO_ASSERT_TRUE(stalled);
        CO_ASSERT_TRUE(co_await stalled->handshake());
        // The handle is kept for two reasons: destroying it would close the connection from this
        // side, and reading from it later shows when the server hung up.
        auto silent = stalled->open_bi();
        CO_ASSERT_TRUE(silent);

        // Meanwhile a good client links up.
        auto dialled = co_await dial_quic(client, SocketAddr::from(loopback(server)));
        CO_ASSERT_TRUE(dialled);
        auto good = std::move(*dialled);
        const Bytes payload5{9};
        EXPECT_TRUE(co_await good->async_write(asio::buffer(payload5)));
        auto echoed = co_await read_exactly(*good, 1);
        EXPECT_TRUE(echoed);
        // The echo proves that the good link reached the handler, so a count of one means that the
        // stalled connection was not handed over.
        EXPECT_EQ(links, 1);

        // The stalled connection is closed by the server once its budget is spent.
        Bytes buf(8);
        const auto start = std::chrono::steady_clock::now();
        // Nothing is ever written on this stream, so the read can end only when the connection
        // does. The server's close shows up as end of file.
        auto r = co_await (*silent)->async_read_some(asio::buffer(buf));
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), boost::system::error_code(asio::error::eof));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
        EXPECT_TRUE(capture.contains("Dropping connection to peer who's handshake timed out"));
        // The good link is unaffected.
        const Bytes payload6{10};
        EXPECT_TRUE(co_await good->async_write(asio::buffer(payload6)));
        EXPECT_TRUE(co_await read_exactly(*good, 1));
        EXPECT_EQ(links, 1);
    });
}

// A flood of real handshakes holds at most the listener's cap of connections being
// established: one more is closed at once (and counted in a warning), not after the budget;
// places come back as the stalled ones are dropped.
TEST_F(QuicTest, ListenerEstablishesAtMostItsCapAtOnce) {
    log::Capture capture;
    QuicSettings settings;
    // Well above the 2 s allowed for the third connection below, so a prompt refusal cannot be
    // mistaken for a spent budget.
    settings.accept_timeout = 4000ms;
    settings.max_establishing = 2;
    auto server = endpoint(settings, 1);
    auto client = endpoint(settings, 2);
    std::atomic<int> links{0};
    asio::co_spawn(io_,
                   quic_listener(server,
                                 [&](std::unique_ptr<Quic> link, SocketAddr) {
                                     ++links;
                                     asio::co_spawn(io_, echo(std::move(link)), asio::detached);
                                 }),
                   asio::detached);
    run([&]() -> asio::awaitable<void> {
        // Two complete their handshakes and open streams they never write to: both places.
        std::vector<QuicSession> stalled;
        std::vector<std::unique_ptr<Quic>> silent;
        for (int i = 0; i < 2; ++i) {
            auto session = client->connect(loopback(server));
            CO_ASSERT_TRUE(session);
            CO_ASSERT_TRUE(co_await session->handshake());
            auto stream = session->open_bi();
            CO_ASSERT_TRUE(stream);
            // Stream and session are moved into vectors that outlive the loop. Letting them go
            // here could close the connections and free the two places before the third one
            // arrives.
            silent.push_back(std::move(*stream));
            stalled.push_back(std::move(*session));
        }
        // The third is closed at once, whether or not its handshake got through first.
        const auto start = std::chrono::steady_clock::now();
        auto third = client->connect(loopback(server));
        CO_ASSERT_TRUE(third);
        // The refusal may arrive during the handshake or just after it. In the second case the
        // stream is tried as well, and the read must fail; the write's result is ignored because
        // the close may already have come.
        if (co_await third->handshake()) {
            auto stream = third->open_bi();
            CO_ASSERT_TRUE(stream);
            const Bytes one{1};
            (void)co_await (*stream)->async_write(asio::buffer(one));
            Bytes buf(8);
            auto r = co_await (*stream)->async_read_some(asio::buffer(buf));
            EXPECT_FALSE(r) << "the third connection was served";
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "closed only after the budget";
        // No link yet: two connections have shown no stream and the third was turned away.
        EXPECT_EQ(links, 0);
        EXPECT_TRUE(
            capture.contains("Refusing inbound quic connections: too many are being established"));
        // The stalled ones are dropped when their budget is spent; then a good client links.
        Bytes buf(8);
        // Both reads end when the server drops the stalled connections. Waiting for them makes
        // sure that places are free before the next dial.
        for (auto& s : silent) {
            auto r = co_await s->async_read_some(asio::buffer(buf));
            EXPECT_FALSE(r);
        }
        auto dialled = co_await dial_quic(client, SocketAddr::from(loopback(server)));
        CO_ASSERT_TRUE(dialled);
        auto good = std::move(*dialled);
        const Bytes payload{9};
        EXPECT_TRUE(co_await good->async_write(asio::buffer(payload)));
        EXPECT_TRUE(co_await read_exactly(*good, 1));
        EXPECT_EQ(links, 1);
    });
}

TEST_F(QuicTest, ClosingTheEndpointEndsListenerAndLinks) {
    log::Capture capture{log::Filter(log::LevelFilter::debug)};
    auto server = endpoint({}, 1);
    auto client = endpoint({}, 2);
    // Declared outside the coroutine, so the server's link outlives the listener callback that
    // stores it and can still be read after the endpoint has closed.
    std::unique_ptr<Quic> inbound;
    std::atomic<bool> listener_done{false};
    asio::co_spawn(io_,
                   quic_listener(server, [&](std::unique_ptr<Quic> link,
                                             SocketAddr) { inbound = std::move(link); }),
                   [&](std::exception_ptr) { listener_done = true; });
    run([&]() -> asio::awaitable<void> {
        auto link = co_await dial(client, loopback(server));
        const Bytes payload7{1};
        EXPECT_TRUE(co_await link->async_write(asio::buffer(payload7)));
        // Without this wait the close could come before the listener has handed the link over, and
        // there would be no inbound link to test.
        while (!inbound) {
            co_await sleep_for(5ms);
        }
        server->close();
        Bytes buf(8);
        auto r = co_await link->async_read_some(asio::buffer(buf));
        CO_ASSERT_FALSE(r);
        // The remote side cannot tell a closed endpoint from a closed link: it reads end of file.
        // The side that closed gets locally_closed instead.
        EXPECT_EQ(r.error(), boost::system::error_code(asio::error::eof));
        auto local = co_await inbound->async_read_some(asio::buffer(buf));
        CO_ASSERT_TRUE(local);  // the byte that was already there
        local = co_await inbound->async_read_some(asio::buffer(buf));
        CO_ASSERT_FALSE(local);
        EXPECT_EQ(local.error(), make_error_code(QuicErrc::locally_closed));
        // The listener must end by itself once its endpoint closes; if it did not, this loop would
        // run until the time limit.
        while (!listener_done) {
            co_await sleep_for(5ms);
        }
        EXPECT_TRUE(capture.contains("Shutting down closed quic listener"));
        // Once closed, the endpoint takes no new work in either direction: accepting reports
        // endpoint_closed and connecting gives no session.
        auto again = co_await server->accept();
        CO_ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), make_error_code(QuicErrc::endpoint_closed));
        EXPECT_FALSE(server->connect(loopback(client)));
    });
}

TEST_F(QuicTest, SecondEndpointOnTheSamePortFailsToBind) {
    auto first = endpoint({}, 1);
    // Calls create() directly, because the fixture's endpoint() counts a failure to bind as a test
    // failure.
    auto second = QuicEndpoint::create(
        io_.get_executor(),
        udp::endpoint(asio::ip::address_v6::loopback(), first->local_endpoint().port()),
        test_router_id(2), std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Address already in use");
}

TEST_F(QuicTest, DualStackEndpointTakesIpv4Dials) {
    auto made = make_quic_endpoint(io_.get_executor(), test_router_id(1), 0, std::nullopt);
    ASSERT_TRUE(made) << made.error().message;
    auto server = *made;
    endpoints_.push_back(server);
    // A dual-stack client speaks IPv4 through mapped addresses, a plain IPv4 one directly.
    auto dual = make_quic_endpoint(io_.get_executor(), test_router_id(2), 0, std::nullopt);
    ASSERT_TRUE(dual);
    auto client = *dual;
    endpoints_.push_back(client);
    auto v4_client =
        QuicEndpoint::create(io_.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0),
                             test_router_id(3), std::nullopt);
    ASSERT_TRUE(v4_client);
    endpoints_.push_back(*v4_client);
    // An IPv4 address with the server's port, which makes the IPv6 socket prove that it takes IPv4
    // traffic too.
    const udp::endpoint target(asio::ip::address_v4::loopback(), server->local_endpoint().port());
    run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // Both links of a pass are destroyed at its end, so the next client starts with a
        // connection of its own.
        for (auto& from : {client, *v4_client}) {
            std::unique_ptr<Quic> s;
            std::unique_ptr<Quic> c;
            auto accept_one = [&]() -> asio::awaitable<void> { s = co_await take(server); };
            auto dial_one = [&]() -> asio::awaitable<void> {
                c = co_await dial(from, target);
                const Bytes payload8{1};
                EXPECT_TRUE(co_await c->async_write(asio::buffer(payload8)));
            };
            co_await (accept_one() && dial_one());
            CO_ASSERT_TRUE(s && c);
            // Both clients report the address as it was dialled, in plain IPv4 form, even the one
            // whose socket uses mapped addresses.
            EXPECT_EQ(*c->identifier(), "QUIC -> 127.0.0.1:" + std::to_string(target.port()));
            EXPECT_EQ(*c->static_link_cost(), 12);
            // The server's dual-stack socket sees an IPv4-mapped address.
            EXPECT_EQ(*s->identifier(), "QUIC -> [::ffff:127.0.0.1]:" +
                                            std::to_string(from->local_endpoint().port()));
            // The mapped form counts as IPv4, so both ends agree on a cost of 12 although their
            // identifiers are written differently.
            EXPECT_EQ(*s->static_link_cost(), 12);
        }
    });
}

TEST_F(QuicTest, FirewallMarkNeedsTheRightToSetIt) {
    auto ep =
        QuicEndpoint::create(io_.get_executor(), udp::endpoint(asio::ip::address_v6::loopback(), 0),
                             test_router_id(1), 0x1234u);
    // Setting a mark on a socket is a privileged operation on Linux, so the expected outcome
    // depends on who runs the test: root gets an endpoint, others an error that carries the
    // system's reason.
    if (::geteuid() == 0) {
        ASSERT_TRUE(ep) << ep.error().message;
        endpoints_.push_back(*ep);
    } else {
        ASSERT_FALSE(ep);
        EXPECT_NE(ep.error().message.find("os error"), std::string::npos);
    }
}

}  // namespace
}  // namespace ravelnet
