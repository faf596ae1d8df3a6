// The routes subcommands against a stand-in REST server.
#include <functional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/stand_in.hpp"
#include "ravelnet/cli/routes.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::cli {
namespace {

using testing::closed_port;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::json;
using testing::messages_at;
using testing::StandIn;
using ::testing::StartsWith;

using Listing = std::function<Result<void, Error>(const SocketAddr&, bool, std::ostream&)>;

// One row per listing command. The commands share a signature and differ in the path they ask, the
// texts they use and the columns they print, so the tests below are written once and take those
// differences from here.
struct ListingCase {
    const char* name;
    Listing run;
    const char* path;
    // Expected in the debug log after a successful request, and absent when the daemon cannot be
    // reached.
    const char* debug_message;
    // Stands first in the error for a failed request or an error status, followed by a colon and
    // the cause.
    const char* failure_message;
    // The complete output for the body "[]", rules included.
    const char* empty_table;
};

// Adds nothing to the base class; it ties the TEST_P bodies to the rows instantiated below, so
// each body runs once for each row.
class RoutesListing : public ::testing::TestWithParam<ListingCase> {};

// Shared by the selected and fallback listings, whose columns are the same.
const char* const kEmptyRoutes =
    "+--------+----------+--------+--------+\n"
    "| Subnet | Next Hop | Metric | Seq No |\n"
    "+========+==========+========+========+\n"
    "+--------+----------+--------+--------+\n";

// The closing lambda puts the row's name in the test name, so a failure shows which command broke.
// GoogleTest accepts only letters, digits and underscores there and requires the names to differ,
// so a new row needs a unique name such as "no_route", without spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(
    All, RoutesListing,
    ::testing::Values(
        ListingCase{"selected", list_selected_routes, "/api/v1/admin/routes/selected",
                    "Listing selected routes", "Failed to retrieve selected routes", kEmptyRoutes},
        ListingCase{"fallback", list_fallback_routes, "/api/v1/admin/routes/fallback",
                    "Listing fallback routes", "Failed to retrieve fallback routes", kEmptyRoutes},
        ListingCase{"queried", list_queried_subnets, "/api/v1/admin/routes/queried",
                    "Listing queried routes", "Failed to retrieve queried subnets",
                    "+--------+------------------+\n"
                    "| Subnet | Query expiration |\n"
                    "+========+==================+\n"
                    "+--------+------------------+\n"},
        ListingCase{"no_route", list_no_route_entries, "/api/v1/admin/routes/no_route",
                    "Listing no route entries", "Failed to retrieve subnets with no route entries",
                    "+--------+------------------+\n"
                    "| Subnet | Entry expiration |\n"
                    "+========+==================+\n"
                    "+--------+------------------+\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(RoutesListing, EmptyListingIsTheHeaderAlone) {
    const auto& c = GetParam();
    StandIn daemon(json("[]"));
    log::Capture capture;
    std::ostringstream out;
    ASSERT_TRUE(c.run(daemon.addr(), false, out));
    // No row follows the '=' rule, and the closing rule is still printed.
    EXPECT_EQ(out.str(), c.empty_table);
    const auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The path is what tells the four commands apart on the wire, so a command wired to another
    // listing's path fails here even though the empty bodies look alike.
    EXPECT_EQ(requests[0].target, c.path);
    EXPECT_THAT(messages_at(capture, log::Level::debug), ElementsAre(c.debug_message));
}

TEST_P(RoutesListing, JsonPrintsTheBodyAsReceived) {
    const auto& c = GetParam();
    // Neither decoded nor re-formatted, so a success whose body is no listing is printed too.
    for (const auto& answer :
         {json("[]"), json("[ {\"anything\" : 1} ]"), api::HttpResponse::text(200, "not json")}) {
        // The body identifies the answer in a failure report.
        SCOPED_TRACE(answer.body);
        StandIn daemon(answer);
        std::ostringstream out;
        ASSERT_TRUE(c.run(daemon.addr(), true, out));
        // One newline is added and nothing else changes: the odd spacing of "[ {\"anything\" : 1}
        // ]" comes out as it went in. list_peers, by contrast, decodes its list and writes it
        // again.
        EXPECT_EQ(out.str(), answer.body + "\n");
    }
}

TEST_P(RoutesListing, ErrorStatusFailsWithAndWithoutJson) {
    const auto& c = GetParam();
    struct Answer {
        api::HttpResponse response;
        const char* error;
        const char* body;  // the daemon's reason, after the url
    };
    // A JSON list under an error status is still an error page.
    const Answer answers[] = {
        {api::HttpResponse::text(500, "Internal Server Error"),
         "HTTP status server error (500 Internal Server Error)", ": Internal Server Error"},
        {api::HttpResponse::empty(404), "HTTP status client error (404 Not Found)", ""},
        {api::HttpResponse::text(403, "Forbidden"), "HTTP status client error (403 Forbidden)",
         ": Forbidden"},
        {json("[]", 503), "HTTP status server error (503 Service Unavailable)", ": []"},
    };
    for (const auto& a : answers) {
        // JSON mode passes any successful body through, so the status check is what keeps an error
        // page from being printed as a listing. Both modes have to apply it.
        for (const bool as_json : {true, false}) {
            SCOPED_TRACE(std::string(a.error) + (as_json ? " json" : " table"));
            StandIn daemon(a.response);
            log::Capture capture;
            std::ostringstream out;
            auto r = c.run(daemon.addr(), as_json, out);
            ASSERT_FALSE(r);
            // The failure is reported once, by the entry, with the command's own text first.
            EXPECT_EQ(r.error().message, std::string(c.failure_message) + ": " + a.error +
                                             " for url (" + daemon.url(c.path) + ")" + a.body);
            // The daemon's body goes into the error message and not to the output, so a script
            // reading the output gets nothing on failure.
            EXPECT_EQ(out.str(), "");
            EXPECT_THAT(messages_at(capture, log::Level::error), ::testing::IsEmpty());
        }
    }
}

TEST_P(RoutesListing, TableFailsOnAnAnswerThatDoesNotDecode) {
    const auto& c = GetParam();
    struct Answer {
        api::HttpResponse response;
        const char* error;
    };
    // Status 200 throughout, so the decoder has to refuse these. The last two are valid JSON of
    // the wrong shape: an object where a list is expected, and an entry without its fields.
    // `subnet` is reported for all four commands, which holds only while it is the first required
    // field of both kinds of entry.
    const Answer answers[] = {
        {api::HttpResponse::text(200, "Internal Server Error"), "expected value at line 1"},
        {api::HttpResponse::empty(200), "EOF while parsing a value"},
        {json("{}"), "invalid type: map, expected a sequence"},
        {json("[{}]"), "missing field `subnet`"},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.response.body);
        StandIn daemon(a.response);
        log::Capture capture;
        std::ostringstream out;
        // Table mode only: with JSON output these same bodies would be printed and count as
        // success.
        auto r = c.run(daemon.addr(), false, out);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, HasSubstr(a.error));
        // The table is written after the whole answer has decoded, so nothing of it appears here.
        EXPECT_EQ(out.str(), "");
        EXPECT_THAT(messages_at(capture, log::Level::error), ::testing::IsEmpty());
    }
}

TEST_P(RoutesListing, DaemonNotRunning) {
    const auto& c = GetParam();
    // Nothing listens on this address, so the failure happens while connecting.
    const auto addr = closed_port();
    log::Capture capture;
    std::ostringstream out;
    auto r = c.run(addr, false, out);
    ASSERT_FALSE(r);
    // The URL is put together from the address tried and the row's path; the rest of the
    // connection error is left open.
    EXPECT_THAT(r.error().message, StartsWith(std::string(c.failure_message) +
                                              ": error sending request for url (http://" +
                                              addr.to_string() + c.path + "): Failed to connect"));
    EXPECT_THAT(messages_at(capture, log::Level::error), ::testing::IsEmpty());
    // The "Listing ..." message is not logged when the request fails, so its presence in a log
    // means the daemon did answer.
    EXPECT_THAT(messages_at(capture, log::Level::debug), ::testing::IsEmpty());
    EXPECT_EQ(out.str(), "");
}

TEST(RoutesTable, SelectedAndFallbackRows) {
    // An infinite metric shows as the word; 65535 given as a number stays a number.
    const char* body = R"([
        {"subnet": "400:1234::/64", "nextHop": "TCP [2001:db8::1]:9651 <-> [2001:db8::2]:41234",
         "metric": "infinite", "seqno": 65535},
        {"seqno": 0, "metric": 65535, "nextHop": "QUIC 10.0.0.2:9651 <-> 10.0.0.1:9651",
         "subnet": "5ff:ffff:ffff:ffff::/64"}])";
    // The second entry lists its keys in another order, yet its values land in the right columns,
    // because fields are matched by name. The Metric column is widened to the eight characters of
    // "infinite", and Seq No keeps the width of its heading since 65535 is shorter.
    const char* expected =
        "+-------------------------+------------------------------------------------+----------+"
        "--------+\n"
        "| Subnet                  | Next Hop                                       | Metric   | "
        "Seq No |\n"
        "+=========================+================================================+==========+"
        "========+\n"
        "| 400:1234::/64           | TCP [2001:db8::1]:9651 <-> [2001:db8::2]:41234 | infinite | "
        "65535  |\n"
        "+-------------------------+------------------------------------------------+----------+"
        "--------+\n"
        "| 5ff:ffff:ffff:ffff::/64 | QUIC 10.0.0.2:9651 <-> 10.0.0.1:9651           | 65535    | "
        "0      |\n"
        "+-------------------------+------------------------------------------------+----------+"
        "--------+\n";
    StandIn daemon(json(body));
    for (const auto& run : {Listing(list_selected_routes), Listing(list_fallback_routes)}) {
        std::ostringstream out;
        ASSERT_TRUE(run(daemon.addr(), false, out));
        EXPECT_EQ(out.str(), expected);
    }
}

TEST(RoutesTable, MetricOutsideTheRangeFails) {
    // A numeric metric has to fit in 16 bits, so 65535 is the largest accepted and 70000 fails the
    // whole listing instead of being cut down to fit.
    StandIn daemon(json(R"([{"subnet":"400::/64","nextHop":"x","metric":70000,"seqno":1}])"));
    std::ostringstream out;
    auto r = list_selected_routes(daemon.addr(), false, out);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("expected a non-negative integer within the range "
                                             "of u16"));
}

TEST(RoutesTable, QueriedAndNoRouteRows) {
    // The second entry is an array instead of an object: its values are then taken by position,
    // subnet first and expiration second. Its expiration is the largest unsigned 64-bit number.
    StandIn queried(json(R"([{"subnet":"400:abcd:ef01:2345::/64","expiration":"0"},
                             ["4ff::/64","18446744073709551615"]])"));
    std::ostringstream out;
    ASSERT_TRUE(list_queried_subnets(queried.addr(), false, out));
    // The expiration is printed as received, with no unit added: "0" stays "0", where the peers
    // table would show "0s".
    EXPECT_EQ(out.str(),
              "+-------------------------+----------------------+\n"
              "| Subnet                  | Query expiration     |\n"
              "+=========================+======================+\n"
              "| 400:abcd:ef01:2345::/64 | 0                    |\n"
              "+-------------------------+----------------------+\n"
              "| 4ff::/64                | 18446744073709551615 |\n"
              "+-------------------------+----------------------+\n");

    // The same entry shape as for queried subnets, under a different heading for the second
    // column.
    StandIn no_route(json(R"([{"subnet":"400:1::/64","expiration":"37"}])"));
    std::ostringstream out2;
    ASSERT_TRUE(list_no_route_entries(no_route.addr(), false, out2));
    EXPECT_EQ(out2.str(),
              "+------------+------------------+\n"
              "| Subnet     | Entry expiration |\n"
              "+============+==================+\n"
              "| 400:1::/64 | 37               |\n"
              "+------------+------------------+\n");

    // The expiration is text on the wire, never a number.
    StandIn number(json(R"([{"subnet":"400:1::/64","expiration":37}])"));
    std::ostringstream out3;
    // The unquoted 37 is refused although the quoted "37" above is accepted, so a daemon sending
    // plain numbers would break this listing.
    EXPECT_FALSE(list_no_route_entries(number.addr(), false, out3));
}

}  // namespace
}  // namespace ravelnet::cli
