#include "ravelnet/endpoint.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace ravelnet {
namespace {

Endpoint ep(std::string_view text) {
    auto e = Endpoint::parse(text);
    EXPECT_TRUE(e.has_value()) << text;
    return *e;
}

TEST(Endpoint, ParsesSchemeAndNumericAddress) {
    struct Case {
        const char* text;
        Protocol proto;
        const char* address;  // the socket address shown back
        std::uint32_t scope;
    } cases[] = {
        {"tcp://192.0.2.7:9651", Protocol::Tcp, "192.0.2.7:9651", 0},
        {"TLS://[2001:db8::1]:9651", Protocol::Tls, "[2001:db8::1]:9651", 0},
        {"QuIc://[fe80::1%3]:9651", Protocol::Quic, "[fe80::1%3]:9651", 3},
        {"quic://[fe80::1%003]:1", Protocol::Quic, "[fe80::1%3]:1", 3},
        {"tcp://0.0.0.0:0", Protocol::Tcp, "0.0.0.0:0", 0},
        {"tcp://255.255.255.255:65535", Protocol::Tcp, "255.255.255.255:65535", 0},
        {"tcp://1.2.3.4:0080", Protocol::Tcp, "1.2.3.4:80", 0},
        {"tcp://[::]:1", Protocol::Tcp, "[::]:1", 0},
        {"tcp://[::ffff:1.2.3.4]:1", Protocol::Tcp, "[::ffff:1.2.3.4]:1", 0},
        {"tcp://[2001:DB8:0:0:1:0:0:1]:1", Protocol::Tcp, "[2001:db8::1:0:0:1]:1", 0},
        {"tcp://[1:0:2:3:4:5:6:7]:1", Protocol::Tcp, "[1:0:2:3:4:5:6:7]:1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto e = Endpoint::parse(c.text);
        ASSERT_TRUE(e.has_value()) << e.error().to_string();
        EXPECT_EQ(e->proto(), c.proto);
        EXPECT_EQ(e->address().to_string(), c.address);
        EXPECT_EQ(e->address().scope_id(), c.scope);
        EXPECT_EQ(e->address().flowinfo(), 0u);
    }
}

TEST(Endpoint, EachErrorHasItsTexts) {
    using Kind = EndpointParseError::Kind;
    struct Case {
        const char* text;
        Kind kind;
    } cases[] = {
        {"192.0.2.7:9651", Kind::MissingProtocol},
        {"", Kind::MissingProtocol},
        {"tcp:/192.0.2.7:9651", Kind::MissingProtocol},
        {"udp://192.0.2.7:9651", Kind::UnknownProtocol},
        {"://192.0.2.7:9651", Kind::UnknownProtocol},
        {" tcp://192.0.2.7:9651", Kind::UnknownProtocol},
        {"tcp ://192.0.2.7:9651", Kind::UnknownProtocol},
        {"quic://192.0.2.7", Kind::Address},
        {"quic://192.0.2.7:", Kind::Address},
        {"tcp://example.net:9651", Kind::Address},
        {"tcp://localhost:9651", Kind::Address},
        {"tcp://192.0.2.7:9651 ", Kind::Address},
        {"tcp:// 192.0.2.7:9651", Kind::Address},
        {"tcp://192.0.2.7:9651/path", Kind::Address},
        {"tcp://192.0.2.7:65536", Kind::Address},
        {"tcp://192.0.2.7:-1", Kind::Address},
        {"tcp://192.0.2.7:+1", Kind::Address},
        {"tcp://192.0.2.256:1", Kind::Address},
        {"tcp://192.0.2.07:1", Kind::Address},
        {"tcp://192.0.2:1", Kind::Address},
        {"tcp://2001:db8::1:9651", Kind::Address},
        {"tcp://[2001:db8::1]", Kind::Address},
        {"tcp://[2001:db8::1]:", Kind::Address},
        {"tcp://[2001:db8::1]9651", Kind::Address},
        {"tcp://[fe80::1%]:9651", Kind::Address},
        {"tcp://[fe80::1%eth0]:9651", Kind::Address},
        {"tcp://[fe80::1%4294967296]:9651", Kind::Address},
        {"tcp://[1::2::3]:1", Kind::Address},
        {"tcp://[12345::]:1", Kind::Address},
        {"tcp://tcp://192.0.2.7:9651", Kind::Address},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto e = Endpoint::parse(c.text);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().kind(), c.kind);
        switch (c.kind) {
            case Kind::MissingProtocol:
                EXPECT_EQ(e.error().to_string(), "missing leading protocol identifier");
                EXPECT_EQ(e.error().debug_string(), "MissingProtocol");
                EXPECT_EQ(e.error().source(), nullptr);
                break;
            case Kind::UnknownProtocol:
                EXPECT_EQ(e.error().to_string(), "protocol for endpoint is not supported");
                EXPECT_EQ(e.error().debug_string(), "UnknownProtocol");
                EXPECT_EQ(e.error().source(), nullptr);
                break;
            case Kind::Address:
                EXPECT_EQ(e.error().to_string(),
                          "failed to parse address: invalid socket address syntax");
                EXPECT_EQ(e.error().debug_string(), "Address(AddrParseError(Socket))");
                ASSERT_NE(e.error().source(), nullptr);
                EXPECT_EQ(e.error().source()->to_string(), "invalid socket address syntax");
                break;
        }
    }
}

TEST(Endpoint, DisplayIsTheLogFormNotTheParseForm) {
    EXPECT_EQ(ep("tcp://192.0.2.7:9651").to_string(), "Tcp 192.0.2.7:9651");
    EXPECT_EQ(ep("quic://[2001:db8::1]:9651").to_string(), "Quic [2001:db8::1]:9651");
    EXPECT_EQ(ep("QUIC://[fe80::1%3]:9651").to_string(), "Quic [fe80::1%3]:9651");
    EXPECT_EQ(fmt::format("{}", ep("tls://10.0.0.1:1")), "Tls 10.0.0.1:1");
    EXPECT_EQ(fmt::format("{}", Protocol::Quic), "Quic");
    EXPECT_EQ(lower_name(Protocol::Tls), "tls");
    EXPECT_EQ(static_cast<int>(Protocol::Tcp), 0);
    EXPECT_EQ(static_cast<int>(Protocol::Tls), 1);
    EXPECT_EQ(static_cast<int>(Protocol::Quic), 2);
}

TEST(Endpoint, EqualityAndHashCoverEveryField) {
    using boost::asio::ip::make_address;
    const Endpoint base = ep("quic://[fe80::1%3]:9651");
    const Endpoint others[] = {
        ep("tcp://[fe80::1%3]:9651"),
        ep("quic://[fe80::1%4]:9651"),
        ep("quic://[fe80::1]:9651"),
        ep("quic://[fe80::1%3]:9652"),
        ep("quic://[fe80::2%3]:9651"),
        Endpoint(Protocol::Quic, SocketAddr(base.address().ip(), 9651, 7)),
    };
    std::unordered_set<Endpoint> table{base};
    EXPECT_EQ(ep("QUIC://[fe80::0:1%3]:9651"), base);
    EXPECT_TRUE(table.contains(ep("QUIC://[fe80::0:1%3]:9651")));
    for (const auto& o : others) {
        SCOPED_TRACE(o.to_string());
        EXPECT_NE(o, base);
        EXPECT_FALSE(table.contains(o));
        table.insert(o);
    }
    EXPECT_EQ(table.size(), 1 + std::size(others));
    // ::ffff:1.2.3.4 is an IPv6 address and differs from 1.2.3.4.
    EXPECT_NE(ep("tcp://[::ffff:1.2.3.4]:1"), ep("tcp://1.2.3.4:1"));
}

TEST(Endpoint, IpTextIsCompressedLowerCaseWithoutScope) {
    using boost::asio::ip::make_address;
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
        {"::", "::"},
        {"::1", "::1"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"::10.0.0.1", "::a00:1"},
        {"fe80::1%3", "fe80::1"},
        {"400:1234::", "400:1234::"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(format_ip(make_address(c.in)), c.out);
    }
}

TEST(Endpoint, ConvertsToAndFromAsioEndpoints) {
    auto e = ep("quic://[fe80::1%3]:9651");
    auto udp = e.address().to<boost::asio::ip::udp::endpoint>();
    EXPECT_EQ(udp.port(), 9651);
    EXPECT_EQ(udp.address().to_v6().scope_id(), 3u);
    EXPECT_EQ(SocketAddr::from(udp), e.address());
    auto tcp = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.7"), 1);
    EXPECT_EQ(Endpoint(Protocol::Tcp, SocketAddr::from(tcp)), ep("tcp://192.0.2.7:1"));
}

}  // namespace
}  // namespace ravelnet
