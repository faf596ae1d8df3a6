// The peers subcommands against a stand-in REST server.
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/stand_in.hpp"
#include "ravelnet/cli/peers.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::cli {
namespace {

using testing::closed_port;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::json;
using testing::messages_at;
using testing::StandIn;
using ::testing::StartsWith;

// Each peer differs in protocol, type and state, and the numbers reach the edges of the
// formatters: 1536 and 1048576 bytes, the largest 64-bit count, and 90061 seconds (one day, one
// hour, one minute, one second). The second peer's lastConnected is null while the third's is 0,
// two values the table must keep apart.
constexpr const char* kThreePeers = R"([
  {"endpoint": {"proto": "tcp", "socketAddr": "192.0.2.7:9651"}, "type": "static",
   "connectionState": "alive", "txBytes": 1536, "rxBytes": 1048576, "discovered": 90061,
   "lastConnected": 61},
  {"endpoint": {"proto": "quic", "socketAddr": "[2001:db8::1]:9651"}, "type": "inbound",
   "connectionState": "dead", "txBytes": 18446744073709551615, "rxBytes": 0, "discovered": 0,
   "lastConnected": null},
  {"endpoint": {"proto": "tls", "socketAddr": "10.0.0.1:1"}, "type": "linkLocalDiscovery",
   "connectionState": "connecting", "txBytes": 0, "rxBytes": 1023, "discovered": 59,
   "lastConnected": 0}
])";

TEST(ListPeers, PrintsTheTable) {
    StandIn daemon(json(kThreePeers));
    log::Capture capture;
    std::ostringstream out;
    ASSERT_TRUE(list_peers(daemon.addr(), false, out));
    // Each column is as wide as its widest cell: "[2001:db8::1]:9651" sets the Socket column at 18
    // characters. Rx comes before Tx here although the JSON gives txBytes first, so swapped
    // columns would show up as 1.50 KiB under Rx for the first peer. Enum names gain a capital,
    // null becomes "Never connected" and 0 becomes "0s". A rule follows each row. The breaks
    // inside the literals only wrap the source; the output breaks at \n.
    EXPECT_EQ(out.str(),
              "+----------+--------------------+--------------------+------------+-----------+----"
              "-------+-------------+-----------------+\n"
              "| Protocol | Socket             | Type               | Connection | Rx total  | Tx "
              "total  | Discovered  | Last connection |\n"
              "+==========+====================+====================+============+===========+===="
              "=======+=============+=================+\n"
              "| Tcp      | 192.0.2.7:9651     | Static             | Alive      | 1.00 MiB  | "
              "1.50 KiB  | 1d 1h 1m 1s | 1m 1s           |\n"
              "+----------+--------------------+--------------------+------------+-----------+----"
              "-------+-------------+-----------------+\n"
              "| Quic     | [2001:db8::1]:9651 | Inbound            | Dead       | 0.00 B    | "
              "16.00 EiB | 0s          | Never connected |\n"
              "+----------+--------------------+--------------------+------------+-----------+----"
              "-------+-------------+-----------------+\n"
              "| Tls      | 10.0.0.1:1         | LinkLocalDiscovery | Connecting | 1023.00 B | "
              "0.00 B    | 59s         | 0s              |\n"
              "+----------+--------------------+--------------------+------------+-----------+----"
              "-------+-------------+-----------------+\n");
    const auto requests = daemon.requests();
    // ASSERT rather than EXPECT, because the lines below index into the list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v1/admin/peers");
    EXPECT_EQ(requests[0].body, "");
    // ElementsAre compares the whole list, so a second debug message would fail the test as well.
    EXPECT_THAT(messages_at(capture, log::Level::debug), ElementsAre("Listing connected peers"));
}

TEST(ListPeers, EmptyList) {
    StandIn daemon(json("[]"));
    std::ostringstream table;
    ASSERT_TRUE(list_peers(daemon.addr(), false, table));
    // Without rows the columns shrink to their headings, and the closing rule still follows the
    // '=' line. An empty list is a success, not an error.
    EXPECT_EQ(table.str(),
              "+----------+--------+------+------------+----------+----------+------------+-------"
              "----------+\n"
              "| Protocol | Socket | Type | Connection | Rx total | Tx total | Discovered | Last "
              "connection |\n"
              "+==========+========+======+============+==========+==========+============+======="
              "==========+\n"
              "+----------+--------+------+------------+----------+----------+------------+-------"
              "----------+\n");
    std::ostringstream as_json;
    ASSERT_TRUE(list_peers(daemon.addr(), true, as_json));
    EXPECT_EQ(as_json.str(), "[]\n");
}

TEST(ListPeers, JsonIsTheListWrittenAgainIndented) {
    // Unknown keys are dropped, keys come in the record's order, spacing is our own.
    StandIn daemon(json(R"([{"lastConnected":null,"extra":1,"discovered":3,"rxBytes":2,
        "txBytes":1,"connectionState":"alive","type":"static",
        "endpoint":{"socketAddr":"[::1]:9651","proto":"quic"}}])"));
    std::ostringstream out;
    ASSERT_TRUE(list_peers(daemon.addr(), true, out));
    // The body is decoded and written anew: "proto" moves ahead of "socketAddr", "extra" is gone,
    // and the indent is two spaces. The null lastConnected is kept as a key instead of being left
    // out. The routes listings differ here, as they print the body as received.
    EXPECT_EQ(out.str(),
              "[\n"
              "  {\n"
              "    \"endpoint\": {\n"
              "      \"proto\": \"quic\",\n"
              "      \"socketAddr\": \"[::1]:9651\"\n"
              "    },\n"
              "    \"type\": \"static\",\n"
              "    \"connectionState\": \"alive\",\n"
              "    \"txBytes\": 1,\n"
              "    \"rxBytes\": 2,\n"
              "    \"discovered\": 3,\n"
              "    \"lastConnected\": null\n"
              "  }\n"
              "]\n");
}

TEST(ListPeers, AnswerThatIsNoPeerListFails) {
    struct Case {
        const char* name;
        api::HttpResponse answer;
        const char* error;
    };
    // All four answers carry status 200, so the failure has to come from decoding and not from the
    // status check. The bodies go from no JSON at all, through nothing to parse, to well-formed
    // JSON with a field left out or with a state outside the known set.
    const Case cases[] = {
        {"text page", api::HttpResponse::text(200, "Internal error"),
         "expected value at line 1 column 1"},
        {"empty body", api::HttpResponse::empty(200), "EOF while parsing a value"},
        {"missing field", json(R"([{"endpoint":{"proto":"tcp","socketAddr":"1.2.3.4:5"}}])"),
         "missing field `type`"},
        {"unknown state",
         json(R"([{"endpoint":{"proto":"tcp","socketAddr":"1.2.3.4:5"},"type":"static",
              "connectionState":"gone","txBytes":0,"rxBytes":0,"discovered":0}])"),
         "unknown variant `gone`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn daemon(c.answer);
        log::Capture capture;
        std::ostringstream out;
        auto r = list_peers(daemon.addr(), false, out);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, StartsWith("Failed to load response json: "));
        // Matched as a substring, since the decoder may add a position after its reason.
        EXPECT_THAT(r.error().message, HasSubstr(c.error));
        // Reported once, by the entry.
        EXPECT_THAT(messages_at(capture, log::Level::error), ElementsAre());
        // Decoding finishes before printing starts, so a failed listing leaves no half-written
        // table behind.
        EXPECT_EQ(out.str(), "");
    }
}

TEST(ListPeers, Ipv6ApiAddress) {
    StandIn daemon(json("[]"), {}, "::1");
    ASSERT_TRUE(daemon.addr().is_v6());
    std::ostringstream out;
    ASSERT_TRUE(list_peers(daemon.addr(), true, out));
    EXPECT_EQ(out.str(), "[]\n");
    EXPECT_THAT(daemon.targets(), ElementsAre("/api/v1/admin/peers"));
}

TEST(ListPeers, ErrorStatusFails) {
    struct Case {
        api::HttpResponse answer;
        const char* error;
        const char* body;  // the daemon's reason, after the url
    };
    // Even a body that reads as a peer list: the status says it is none.
    const Case cases[] = {
        {json("[]", 500), "HTTP status server error (500 Internal Server Error)", ": []"},
        {api::HttpResponse::text(500, "Internal error\n"),
         "HTTP status server error (500 Internal Server Error)", ": Internal error"},
        {api::HttpResponse::empty(404), "HTTP status client error (404 Not Found)", ""},
        {api::HttpResponse::text(403, "Forbidden"), "HTTP status client error (403 Forbidden)",
         ": Forbidden"},
    };
    for (const auto& c : cases) {
        // Both output modes must fail alike: the status is judged before the mode matters. With
        // the "[]" body, a check done too late would print an empty list in either mode and report
        // success.
        for (const bool as_json : {true, false}) {
            SCOPED_TRACE(std::string(c.error) + (as_json ? " json" : " table"));
            StandIn daemon(c.answer);
            log::Capture capture;
            std::ostringstream out;
            auto r = list_peers(daemon.addr(), as_json, out);
            ASSERT_FALSE(r);
            // The message is built from four parts: the command's own text, the status with its
            // class, the requested URL, and the daemon's body. The body loses its trailing newline
            // ("Internal error\n" shows as ": Internal error"), and an empty body adds nothing,
            // not even the colon.
            EXPECT_EQ(r.error().message, "Failed to retrieve peers: " + std::string(c.error) +
                                             " for url (" + daemon.url("/api/v1/admin/peers") +
                                             ")" + c.body);
            EXPECT_THAT(messages_at(capture, log::Level::error), ElementsAre());
            EXPECT_EQ(out.str(), "");
        }
    }
}

TEST(ListPeers, DaemonNotRunning) {
    // An address on which nothing is listening, so the request fails before there is a status or a
    // body to report.
    const auto addr = closed_port();
    log::Capture capture;
    std::ostringstream out;
    auto r = list_peers(addr, false, out);
    ASSERT_FALSE(r);
    // Only the beginning is compared; what follows the port number is left open. The message names
    // the URL and then the address tried, so a user can tell a wrong API address from a daemon
    // that is down.
    EXPECT_THAT(
        r.error().message,
        StartsWith("Failed to retrieve peers: error sending request for url (http://" +
                   addr.to_string() + "/api/v1/admin/peers): Failed to connect to 127.0.0.1 port " +
                   std::to_string(addr.port())));
    EXPECT_THAT(messages_at(capture, log::Level::error), ElementsAre());
    EXPECT_EQ(out.str(), "");
}

TEST(AddPeers, OnePostPerEndpointUntilTheFirstRefusal) {
    // The answer depends on the request body: the endpoint containing "second" is refused with
    // 409, anything else is accepted with 204. This puts the refusal in the middle of the list,
    // where both stopping and having gone ahead can be observed.
    StandIn daemon([](const api::HttpRequest& r) {
        if (r.body.find("second") != std::string::npos) {
            return api::HttpResponse::text(409,
                                           "A peer identified by that endpoint already exists");
        }
        return api::HttpResponse::empty(204);
    });
    log::Capture capture;
    // "second" is no valid endpoint, yet it is sent: the client leaves judging the text to the
    // daemon.
    auto r = add_peers(daemon.addr(), {"tcp://1.2.3.4:9651", "second", "quic://[::1]:1"});
    ASSERT_FALSE(r);
    const auto url = daemon.url("/api/v1/admin/peers");
    // The daemon's reason is shown, and the failure once (by the entry).
    EXPECT_EQ(r.error().message,
              "Failed to add peer: HTTP status client error (409 Conflict) "
              "for url (" +
                  url + "): A peer identified by that endpoint already exists");
    EXPECT_THAT(messages_at(capture, log::Level::error), ElementsAre());

    const auto requests = daemon.requests();
    // Exactly two requests also means that the first peer, already accepted, is not taken back
    // when the second is refused.
    ASSERT_EQ(requests.size(), 2u);  // the third endpoint is never sent
    // The refused request must be as well formed as the accepted one.
    for (const auto& req : requests) {
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, "/api/v1/admin/peers");
        EXPECT_TRUE(req.has_json_content_type());
    }
    // Compact, the text exactly as typed.
    EXPECT_EQ(requests[0].body, R"({"endpoint":"tcp://1.2.3.4:9651"})");
    EXPECT_EQ(requests[1].body, R"({"endpoint":"second"})");
}

TEST(AddPeers, AllAcceptedPrintsNothing) {
    StandIn daemon(api::HttpResponse::empty(204));
    ASSERT_TRUE(add_peers(daemon.addr(), {"tcp://1.2.3.4:9651", "tls://[::1]:2"}));
    // One request per endpoint, all to the same path; the endpoint itself travels in the body.
    EXPECT_THAT(daemon.targets(), ElementsAre("/api/v1/admin/peers", "/api/v1/admin/peers"));
    EXPECT_EQ(daemon.requests()[1].body, R"({"endpoint":"tls://[::1]:2"})");
    // An empty list succeeds without contacting the daemon, so the count below stays at the two
    // requests from before.
    ASSERT_TRUE(add_peers(daemon.addr(), {}));
    EXPECT_EQ(daemon.requests().size(), 2u);
}

TEST(AddPeers, ErrorStatusesNameTheirClass) {
    struct Case {
        unsigned status;
        const char* text;
    };
    // The class follows the hundreds digit: 4xx is a client error, 5xx a server error. The reason
    // phrase comes from the status number, and 599 has none, so it stands alone in the
    // parentheses.
    const Case cases[] = {
        {400, "HTTP status client error (400 Bad Request)"},
        {422, "HTTP status client error (422 Unprocessable Entity)"},
        {500, "HTTP status server error (500 Internal Server Error)"},
        {599, "HTTP status server error (599)"},
    };
    log::Capture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        StandIn daemon(api::HttpResponse::text(c.status, "refused"));
        auto r = add_peers(daemon.addr(), {"tcp://1.2.3.4:9651"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Failed to add peer: " + std::string(c.text) + " for url (" +
                                         daemon.url("/api/v1/admin/peers") + "): refused");
    }
    // Below 400 is success, whatever the body.
    StandIn created(api::HttpResponse::text(201, "not json"));
    EXPECT_TRUE(add_peers(created.addr(), {"tcp://1.2.3.4:9651"}));
}

TEST(AddPeers, DaemonNotRunning) {
    const auto addr = closed_port();
    log::Capture capture;
    auto r = add_peers(addr, {"tcp://1.2.3.4:9651"});
    ASSERT_FALSE(r);
    // The wording after the prefix is the same as for a failed listing; only the command's own
    // text differs.
    EXPECT_THAT(r.error().message, StartsWith("Failed to add peer: error sending request"));
    EXPECT_THAT(r.error().message, HasSubstr("Failed to connect to 127.0.0.1 port"));
    EXPECT_THAT(messages_at(capture, log::Level::error), ElementsAre());
}

TEST(RemovePeers, EndpointsArePercentEncodedInThePath) {
    StandIn daemon(api::HttpResponse::empty(204));
    ASSERT_TRUE(remove_peers(daemon.addr(), {"tcp://1.2.3.4:9651", "quic://[2001:db8::1]:9651"}));
    const auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "DELETE");
    // The endpoint has to fit in a single path segment, so ':' becomes %3A and '/' becomes %2F;
    // left alone, the slashes would split it into several segments. Letters, digits and dots stay
    // as they are. The brackets of an IPv6 address, in the second request, become %5B and %5D.
    EXPECT_EQ(requests[0].target, "/api/v1/admin/peers/tcp%3A%2F%2F1.2.3.4%3A9651");
    EXPECT_EQ(requests[1].target,
              "/api/v1/admin/peers/quic%3A%2F%2F%5B2001%3Adb8%3A%3A1%5D%3A9651");
    // Unlike adding, removing names the peer in the path alone and sends no body.
    EXPECT_EQ(requests[0].body, "");
}

TEST(RemovePeers, UnknownPeerStopsTheLoop) {
    StandIn daemon(
        api::HttpResponse::text(404, "A peer identified by that endpoint does not exist"));
    log::Capture capture;
    auto r = remove_peers(daemon.addr(), {"tcp://1.2.3.4:1", "tcp://1.2.3.4:2"});
    ASSERT_FALSE(r);
    // The URL in the message is the one requested, with the endpoint still percent-encoded, which
    // tells which of several endpoints failed.
    EXPECT_EQ(r.error().message,
              "Failed to delete peer: HTTP status client error (404 Not Found) for url (" +
                  daemon.url("/api/v1/admin/peers/tcp%3A%2F%2F1.2.3.4%3A1") +
                  "): A peer identified by that endpoint does not exist");
    EXPECT_THAT(messages_at(capture, log::Level::error), ElementsAre());
    // The first refusal ends the loop, as it does when adding: the second endpoint is not tried.
    EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST(RemovePeers, DaemonNotRunning) {
    log::Capture capture;
    // The failure text of removal says "delete", as in the status case above.
    auto r = remove_peers(closed_port(), {"tcp://1.2.3.4:1"});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message,
                StartsWith("Failed to delete peer: error sending request for url"));
    EXPECT_THAT(messages_at(capture, log::Level::error), ElementsAre());
    // Nothing to remove sends nothing, so even an absent daemon is no failure.
    EXPECT_TRUE(remove_peers(closed_port(), {}));
}

}  // namespace
}  // namespace ravelnet::cli
