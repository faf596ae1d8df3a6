// The shared pieces of the REST subcommands: base URL, path escaping and the text tables.
#include <gtest/gtest.h>

#include <chrono>

#include <gmock/gmock.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "../../src/client/request.hpp"
#include "ravelnet/cli/client.hpp"

namespace ravelnet::cli {
namespace {

TEST(ApiBaseUrl, BracketsIpv6) {
    EXPECT_EQ(api_base_url(SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 8989)),
              "http://127.0.0.1:8989");
    EXPECT_EQ(api_base_url(SocketAddr(boost::asio::ip::make_address("::1"), 8989)),
              "http://[::1]:8989");
}

TEST(PercentEncode, KeepsOnlyUnreserved) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"tcp://1.2.3.4:9651", "tcp%3A%2F%2F1.2.3.4%3A9651"},
        {"quic://[2001:db8::1]:9651", "quic%3A%2F%2F%5B2001%3Adb8%3A%3A1%5D%3A9651"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b+c=d?e#f&g%h", "a%20b%2Bc%3Dd%3Fe%23f%26g%25h"},
        {"+/8=", "%2B%2F8%3D"},
        {"\xc3\xa9\xff", "%C3%A9%FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percent_encode(c.in), c.out);
    }
}

TEST(RenderTable, HeaderAloneWhenEmpty) {
    EXPECT_EQ(render_table({"Subnet", "Query expiration"}, {}),
              "+--------+------------------+\n"
              "| Subnet | Query expiration |\n"
              "+========+==================+\n"
              "+--------+------------------+\n");
}

TEST(RenderTable, ColumnsTakeTheWidestCell) {
    EXPECT_EQ(render_table({"A", "Bee"}, {{"wide cell", "1"}, {"", "much wider cell"}}),
              "+-----------+-----------------+\n"
              "| A         | Bee             |\n"
              "+===========+=================+\n"
              "| wide cell | 1               |\n"
              "+-----------+-----------------+\n"
              "|           | much wider cell |\n"
              "+-----------+-----------------+\n");
}

TEST(RenderTable, WidthCountsCodePoints) {
    // "é" is two bytes and one column.
    EXPECT_EQ(render_table({"x"}, {{"\xc3\xa9\xc3\xa9"}}),
              "+----+\n"
              "| x  |\n"
              "+====+\n"
              "| \xc3\xa9\xc3\xa9 |\n"
              "+----+\n");
}

// A port that accepts the connection (the kernel does, from the backlog) and never answers:
// the request ends at its answer limit with an error naming the URL, not never.
TEST(ApiRequest, APortThatNeverAnswersEndsAtTheAnswerLimit) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(
        io, {boost::asio::ip::make_address("127.0.0.1"), 0});  // listening, never accepting
    const auto url = api_base_url(SocketAddr::from(silent.local_endpoint())) + "/api/v1/admin";
    for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        const auto r = detail::api_request(
            method, url, std::nullopt,
            detail::RequestLimits{std::chrono::milliseconds(500), std::chrono::milliseconds(300)});
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message,
                    ::testing::StartsWith("error sending request for url (" + url + "): "));
        EXPECT_THAT(r.error().message, ::testing::HasSubstr("timed out"));
    }
}

TEST(ApiRequest, LimitsOfOrdinaryAndWaitingCalls) {
    using std::chrono::milliseconds;
    // Every ordinary call: a connect limit and an answer limit.
    const detail::RequestLimits ordinary;
    EXPECT_GT(ordinary.connect, milliseconds(0));
    EXPECT_GT(ordinary.answer, milliseconds(0));
    // A call the daemon holds on purpose waits that long more, and no less.
    EXPECT_EQ(detail::waiting_limits(0).answer, ordinary.answer);
    EXPECT_EQ(detail::waiting_limits(60).answer, ordinary.answer + std::chrono::seconds(60));
    EXPECT_EQ(detail::waiting_limits(60).connect, ordinary.connect);
    EXPECT_EQ(detail::waiting_limits(31536000).answer,
              ordinary.answer + std::chrono::seconds(31536000));
    // A wait that does not fit is none, not an overflow into a short one.
    EXPECT_EQ(detail::waiting_limits(UINT64_MAX).answer, milliseconds(0));
}

}  // namespace
}  // namespace ravelnet::cli
