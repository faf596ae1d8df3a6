// Private network links over loopback: the pre-shared-key callbacks, handshakes between our
// own listener and dialer, and both against the openssl command-line tool.
#include "ravelnet/connection/tls.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "ravelnet/log.hpp"
#include "ravelnet/peer_manager/transport.hpp"
#include "support.hpp"

namespace ravelnet {
namespace {

using namespace std::chrono_literals;
using test::Inbox;
using test::shell;
namespace asio = boost::asio;
using asio::ip::tcp;

// Calls the pre-shared-key callbacks directly with chosen names and buffer sizes, then runs whole
// handshakes over loopback. A link test starts a listener that pushes accepted links into an
// inbox, dials the port the listener returned and looks at the result; further down the openssl
// tool takes the place of one end. Keys grow out of small seeds, so the same seed on both sides
// means the same key. A link that must not appear cannot be waited for, so two tests let a short
// time pass before they count the inbox.
NetworkKey key_of(std::uint8_t seed) {
    NetworkKey::Bytes b{};
    for (std::size_t i = 0; i < b.size(); ++i) {
        // The cast wraps modulo 256: key_of(8) starts at 248 and its ninth byte is 0. Neighbouring
        // seeds start 31 apart, which gives seeds 1 to 11 different first bytes.
        b[i] = static_cast<std::uint8_t>(seed * 31 + i);
    }
    return NetworkKey(b);
}

std::string hex(const NetworkKey& key) {
    std::string out;
    for (auto b : key.bytes()) {
        // Two digits per byte, because openssl reads this text as its -psk value. Without the
        // padding the byte 5 in key_of(8) would become a single digit and shift the digits after
        // it, giving the tool another key.
        out += fmt::format("{:02x}", b);
    }
    return out;
}

TEST(PrivateNetworkPsk, ClientNeedsRoomForNameAndTerminator) {
    const auto key = key_of(1);
    struct Case {
        const char* what;
        std::size_t name_len;
        // Counts the terminator too: 9 characters and the zero byte fill a buffer of 10, while 10
        // characters would need 11 and yield 0. The expected 32 is the length of the key, even
        // when the key buffer holds 256.
        unsigned identity_len;
        unsigned psk_len;
        unsigned expected;
    } cases[] = {
        {"fits with its zero byte", 9, 10, 32, 32},
        {"exactly the buffer: no room for the zero", 10, 10, 32, 0},
        {"longer than the buffer", 11, 10, 32, 0},
        {"key buffer too small", 2, 10, 31, 0},
        {"larger key buffer", 2, 10, 256, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name(c.name_len, 'n');
        std::array<char, 64> identity{};
        // Non-zero filling makes the terminator visible: in a zeroed buffer the name would compare
        // equal even if the callback never wrote its zero byte.
        identity.fill('x');
        std::array<unsigned char, 256> psk{};
        const auto n =
            detail::client_psk(name, key, identity.data(), c.identity_len, psk.data(), c.psk_len);
        EXPECT_EQ(n, c.expected);
        if (n == 32) {
            EXPECT_EQ(std::string(identity.data()), name);
            EXPECT_EQ(std::memcmp(psk.data(), key.bytes().data(), 32), 0);
        }
    }
}

TEST(PrivateNetworkPsk, ServerComparesIdentityExactly) {
    const auto key = key_of(2);
    log::Capture capture;
    struct Case {
        const char* what;
        const char* identity;
        unsigned psk_len;
        unsigned expected;
        // Null where no message is expected, as for the accepted name; otherwise a text that must
        // have been captured once the row is done.
        const char* log;
    } cases[] = {
        {"same name", "ravel-net", 32, 32, nullptr},
        {"no identity", nullptr, 32, 0, "No name indicated by client"},
        {"other case", "Ravel-Net", 32, 0,
         "id given by client does not match configured private network name"},
        {"prefix", "ravel-ne", 32, 0,
         "id given by client does not match configured private network name"},
        {"longer", "ravel-net2", 32, 0,
         "id given by client does not match configured private network name"},
        {"key buffer too small", "ravel-net", 16, 0, "Can't pass in key to SSL acceptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<unsigned char, 64> psk{};
        EXPECT_EQ(detail::server_psk("ravel-net", key, c.identity, psk.data(), c.psk_len),
                  c.expected);
        if (c.log != nullptr) {
            EXPECT_TRUE(capture.contains(c.log));
        }
    }
    // Strangers are not worth more than a debug line.
    for (const auto& e : capture.events()) {
        // Picks the two messages a remote client can cause by sending a wrong name or none. The
        // message about the key buffer is not covered, so its level is left open.
        if (e.message.starts_with("id given") || e.message.starts_with("No name")) {
            EXPECT_EQ(e.level, log::Level::debug);
        }
    }
}

class PrivateNetworkLink : public test::LoopbackTest {
  protected:
    // Dials [::1]:port over TLS as `client`; the listener of `server` collects into `inbox`.
    std::optional<LinkStream> dial(const PrivateNetworkConfig& client, std::uint16_t port,
                                   Protocol proto = Protocol::Tls) {
        // The settings keep a pointer to `client`, which must therefore outlive the dial. The 5 s
        // limit lies below the 15 s that await allows, so the dial should have ended before this
        // function returns.
        DialSettings settings;
        settings.network = &client;
        settings.timeout = 5s;
        const Endpoint ep(proto, SocketAddr(asio::ip::make_address("::1"), port));
        auto r = await(dial_tcp(ep, settings));
        // Folds two kinds of failure into one empty result: the outer optional is empty when await
        // ran out of time, which it also reports as a test failure, the inner one when the dial
        // itself gave no link.
        return r ? std::move(*r) : std::nullopt;
    }
};

TEST_F(PrivateNetworkLink, OnlySameNameAndKeyLink) {
    const PrivateNetworkConfig server{"ravel-net", key_of(1)};
    struct Case {
        const char* what;
        PrivateNetworkConfig client;
        bool links;
    } cases[] = {
        {"same name and key", {"ravel-net", key_of(1)}, true},
        {"other key", {"ravel-net", key_of(2)}, false},
        {"name in other case", {"Ravel-Net", key_of(1)}, false},
        {"longer name", {"ravel-net-2", key_of(1)}, false},
    };
    auto inbox = std::make_shared<Inbox>();
    const auto port = listen({server, 5s}, inbox);
    std::size_t expected_links = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto link = dial(c.client, port);
        ASSERT_EQ(link.has_value(), c.links);
        if (!c.links) {
            continue;
        }
        ++expected_links;
        ASSERT_TRUE(inbox->wait_for(expected_links));
        // Taking a link leaves its emptied slot in the inbox, so size and index keep counting from
        // the start: the first linking row waits for one link and takes index 0.
        auto [inbound, remote] = inbox->take(expected_links - 1);
        // Both pointers are borrowed from `link` and `inbound`, which own the streams until the
        // end of this round. A null result would mean that the link came up as something other
        // than TLS.
        auto* client = dynamic_cast<TlsStream*>(link->get());
        auto* server_side = dynamic_cast<TlsStream*>(inbound.get());
        ASSERT_TRUE(client && server_side);
        EXPECT_EQ(client->protocol_version(), "TLSv1.3");
        EXPECT_TRUE(client->used_pre_shared_key());
        EXPECT_TRUE(server_side->used_pre_shared_key());
        // The remote is the dialer's ephemeral source port.
        auto id = client->identifier();
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, fmt::format("TLS [::1]:{} <-> [::1]:{}", remote.port(), port));
        EXPECT_EQ(client->static_link_cost().value_or(0), 10);

        // Bytes flow both ways, and a close ends the other side's reads.
        const std::string ping = "ping over tls";
        auto transfer = [&](TlsStream* from, TlsStream* to, const std::string& text) {
            auto w = await(from->async_write(asio::buffer(text)));
            ASSERT_TRUE(w && *w);
            std::array<std::uint8_t, 64> buf{};
            std::string got;
            // A read may deliver just a part of the text, so the pieces are gathered until the
            // full length is there.
            while (got.size() < text.size()) {
                auto n = await(to->async_read_some(asio::buffer(buf)));
                ASSERT_TRUE(n && *n);
                got.append(reinterpret_cast<const char*>(buf.data()), **n);
            }
            EXPECT_EQ(got, text);
        };
        transfer(client, server_side, ping);
        transfer(server_side, client, "pong over tls");
        std::array<std::uint8_t, 64> buf{};
        client->close();
        auto end = await(server_side->async_read_some(asio::buffer(buf)));
        ASSERT_TRUE(end);
        // The outer value says that the read ended in time; the inner one has to be an error, and
        // precisely end of file, so that a regular close is not mistaken for a broken connection.
        ASSERT_FALSE(*end);
        EXPECT_EQ(end->error(), asio::error::eof);
    }
    // Refused handshakes produce no link on the server side either.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(inbox->size(), expected_links);
}

TEST_F(PrivateNetworkLink, TcpEndpointIsUpgradedAndTlsWithoutNetworkRefused) {
    const PrivateNetworkConfig net{"ravel-net", key_of(3)};
    auto inbox = std::make_shared<Inbox>();
    const auto port = listen({net, 5s}, inbox);
    log::Capture capture;
    auto link = dial(net, port, Protocol::Tcp);
    ASSERT_TRUE(link);
    EXPECT_NE(dynamic_cast<TlsStream*>(link->get()), nullptr);
    EXPECT_TRUE(capture.contains(
        "Attempting to connect over Tcp while a private network is configured, connection will "
        "be upgraded to Tls"));

    const Endpoint tls(Protocol::Tls, SocketAddr(asio::ip::make_address("::1"), port));
    auto refused = await(dial_tcp(tls, DialSettings{}));
    // The outer value shows that the dial finished; the refusal itself is the empty inner one.
    // Default settings carry no network, which is what makes the Tls endpoint unacceptable here.
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    EXPECT_TRUE(capture.contains(
        "Attempting to connect over Tls while a private network is not enabled, refusing to "
        "connect. Use \"Tcp\" instead"));
}

TEST_F(PrivateNetworkLink, PlainAndSilentClientsDoNotHoldUpTheListener) {
    const PrivateNetworkConfig net{"ravel-net", key_of(4)};
    auto inbox = std::make_shared<Inbox>();
    const auto port = listen({net, 2s}, inbox);
    const tcp::endpoint server(asio::ip::make_address("::1"), port);

    asio::io_context io;
    // A client that never says anything ...
    tcp::socket silent(io);
    silent.connect(server);
    // ... and one that speaks plain text instead of TLS.
    tcp::socket plain(io);
    plain.connect(server);
    const std::string hello = "GET / HTTP/1.0\r\n\r\n";
    asio::write(plain, asio::buffer(hello));

    // A proper client still gets through at once.
    const auto started = std::chrono::steady_clock::now();
    auto link = dial(net, port);
    ASSERT_TRUE(link);
    // Must stay below the listener's 2 s handshake limit. If handshakes were served one after
    // another, the silent client would hold this one back for about that long and the check would
    // fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    ASSERT_TRUE(inbox->wait_for(1));

    // The plain client is dropped; the silent one when its handshake time is up.
    std::array<char, 256> buf;
    boost::system::error_code ec;
    // Bytes sent before the close, such as a TLS alert, are read and dropped; the loop ends at the
    // first error. These reads block without a limit of their own and rely on the listener closing
    // the socket.
    while (!ec) {
        plain.read_some(asio::buffer(buf), ec);
    }
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    ec.clear();
    while (!ec) {
        silent.read_some(asio::buffer(buf), ec);
    }
    // A little less than the 2 s limit, because the clock was started after the silent client had
    // connected and its handshake time may already have been running.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
    EXPECT_EQ(inbox->size(), 1u);
}

TEST_F(PrivateNetworkLink, DialIsBoundedAgainstASilentServer) {
    // Accepts and never answers: connect succeeds, the handshake would wait for ever.
    asio::io_context io;
    // No accept call is needed: the kernel completes the TCP connection from the listen queue, so
    // the dialer gets as far as sending its first TLS message.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("::1"), 0));
    const PrivateNetworkConfig net{"ravel-net", key_of(5)};
    DialSettings settings;
    settings.network = &net;
    settings.timeout = 300ms;
    const Endpoint ep(Protocol::Tls,
                      SocketAddr(asio::ip::make_address("::1"), acceptor.local_endpoint().port()));
    log::Capture capture;
    const auto started = std::chrono::steady_clock::now();
    // Three limits are nested: the dial's own 300 ms is under test, 3 s is the slack for a slow
    // machine, and 5 s keeps a dial that ignores its limit from blocking the test.
    auto r = await(dial_tcp(ep, settings), 5s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(capture.contains("Couldn't connect"));
}

TEST_F(PrivateNetworkLink, NetworkKeyIsNeverLogged) {
    const PrivateNetworkConfig server{"ravel-net", key_of(6)};
    auto inbox = std::make_shared<Inbox>();
    const auto port = listen({server, 5s}, inbox);
    log::Capture capture;
    EXPECT_TRUE(dial(server, port));
    EXPECT_FALSE(dial({"ravel-net", key_of(7)}, port));
    EXPECT_FALSE(dial({"other-net", key_of(6)}, port));
    // Without any captured event the search below would pass without having looked at anything.
    ASSERT_FALSE(capture.events().empty());
    const std::string raw(reinterpret_cast<const char*>(key_of(6).bytes().data()), 32);
    for (const auto& e : capture.events()) {
        std::string line = e.message;
        for (const auto& [k, v] : e.fields) {
            line += " " + k + "=" + v;
        }
        EXPECT_EQ(line.find(hex(key_of(6))), std::string::npos) << line;
        // Eight raw bytes are enough to notice a key that was printed in part. The fields are
        // joined to the message first, since a key could just as well turn up in one of them.
        EXPECT_EQ(line.find(raw.substr(0, 8)), std::string::npos) << line;
    }
}

// The openssl tool must be there for the next tests.
bool have_openssl() {
    return shell("command -v openssl >/dev/null 2>&1").second == 0;
}

TEST_F(PrivateNetworkLink, OpensslPskClientCompletesHandshake) {
    if (!have_openssl()) {
        GTEST_SKIP() << "openssl not installed";
    }
    const PrivateNetworkConfig net{"ravel-net", key_of(8)};
    auto inbox = std::make_shared<Inbox>();
    const auto port = listen({net, 5s}, inbox);
    // The tool's error output is merged in because popen reads standard output alone. The empty
    // input lets s_client finish after the handshake, and `timeout` bounds it if the handshake
    // hangs.
    const auto [out, status] = shell(fmt::format(
        "timeout 10 openssl s_client -connect [::1]:{} -tls1_3 -psk {} -psk_identity ravel-net "
        "-brief </dev/null 2>&1",
        port, hex(net.key)));
    EXPECT_NE(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
    EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
    EXPECT_TRUE(inbox->wait_for(1));

    // The same tool with another key is refused.
    const auto [bad, bad_status] = shell(fmt::format(
        "timeout 10 openssl s_client -connect [::1]:{} -tls1_3 -psk {} -psk_identity ravel-net "
        "-brief </dev/null 2>&1",
        port, hex(key_of(9))));
    EXPECT_EQ(bad.find("CONNECTION ESTABLISHED"), std::string::npos) << bad;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(inbox->size(), 1u);
}

// An openssl s_server in the background on a free loopback port.
class OpensslServer {
  public:
    OpensslServer(const std::filesystem::path& dir, const std::string& extra) {
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port_ = probe.local_endpoint().port();
        // The port has to be released before s_server can bind it.
        probe.close();
        log_ = dir / "s_server.log";
        const auto pidfile = dir / "s_server.pid";
        // s_server ends when its standard input does: keep it open for the test's time. The
        // sleep holds none of the test's own streams, so nobody waits for it.
        shell(fmt::format(
            "sleep 20 </dev/null 2>/dev/null | openssl s_server -accept 127.0.0.1:{} -tls1_3 {} "
            ">{} 2>&1 & echo $! >{}",
            port_, extra, log_.string(), pidfile.string()));
        // The shell has returned by now, so the file is complete. For a pipeline in the background
        // `$!` is the process of its last command, here openssl and not the sleep.
        std::ifstream(pidfile) >> pid_;
        // Ready once it says so (bounded).
        for (int i = 0; i < 100 && !ready(); ++i) {
            // 100 rounds of 50 ms give the server about 5 s. The constructor does not report a
            // failure, so a test has to check ready() itself before it dials.
            std::this_thread::sleep_for(50ms);
        }
    }
    ~OpensslServer() {
        // A pid that could not be read stays 0, and kill with 0 would signal the whole process
        // group of the test.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
        }
    }
    bool ready() const {
        std::ifstream in(log_);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("ACCEPT") != std::string::npos;
    }
    std::uint16_t port() const { return port_; }

  private:
    std::uint16_t port_ = 0;
    std::filesystem::path log_;
    pid_t pid_ = 0;
};

class OpensslServerTest : public PrivateNetworkLink {
  protected:
    void SetUp() override {
        if (!have_openssl()) {
            GTEST_SKIP() << "openssl not installed";
        }
        // The process id keeps test programs that run side by side apart. Tests within one process
        // share the name, so TearDown has to clear the directory between them.
        dir_ = std::filesystem::temp_directory_path() / fmt::format("rvtls-{}", ::getpid());
        std::filesystem::create_directories(dir_);
        // -nodes leaves the private key without a passphrase, which s_server would otherwise ask
        // for at its start.
        const auto [out, status] = shell(fmt::format(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
            "-subj /CN=ravel-net -keyout {0}/key.pem -out {0}/cert.pem 2>&1",
            dir_.string()));
        ASSERT_EQ(status, 0) << out;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::optional<LinkStream> dial_v4(const PrivateNetworkConfig& net, std::uint16_t port) {
        DialSettings settings;
        settings.network = &net;
        settings.timeout = 5s;
        const Endpoint ep(Protocol::Tls, SocketAddr(asio::ip::make_address("127.0.0.1"), port));
        auto r = await(dial_tcp(ep, settings));
        return r ? std::move(*r) : std::nullopt;
    }

    std::filesystem::path dir_;
};

TEST_F(OpensslServerTest, CertificateOnlyServerIsRefused) {
    const PrivateNetworkConfig net{"ravel-net", key_of(10)};
    OpensslServer server(dir_, fmt::format("-cert {0}/cert.pem -key {0}/key.pem", dir_.string()));
    ASSERT_TRUE(server.ready());
    log::Capture capture;
    EXPECT_FALSE(dial_v4(net, server.port()));
    bool refused_certificate = false;
    for (const auto& e : capture.events()) {
        if (e.message == "Could not initiate TLS stream") {
            // An empty dial result could also come from a timeout or a closed port; the error text
            // shows that the certificate was the cause.
            refused_certificate =
                e.field("err").value_or("").find("certificate") != std::string::npos;
        }
    }
    EXPECT_TRUE(refused_certificate);
}

TEST_F(OpensslServerTest, ServerWithCertificateAndTheKeyLinksOverTheKey) {
    // A server that has a certificate but also knows the key answers with the key alone.
    const PrivateNetworkConfig net{"ravel-net", key_of(11)};
    OpensslServer server(dir_, fmt::format("-cert {0}/cert.pem -key {0}/key.pem -psk {1} "
                                           "-psk_identity ravel-net",
                                           dir_.string(), hex(net.key)));
    ASSERT_TRUE(server.ready());
    auto link = dial_v4(net, server.port());
    ASSERT_TRUE(link);
    auto* tls = dynamic_cast<TlsStream*>(link->get());
    ASSERT_NE(tls, nullptr);
    EXPECT_TRUE(tls->used_pre_shared_key());
    EXPECT_EQ(tls->static_link_cost().value_or(0), 15);
}

}  // namespace
}  // namespace ravelnet
