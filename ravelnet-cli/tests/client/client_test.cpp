// The shared pieces of the REST subcommands: base URL, path escaping and the text tables.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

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

}  // namespace
}  // namespace ravelnet::cli
