// The admin endpoints on one node without peers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravelnet/api/admin.hpp"
#include "rest_support.hpp"

namespace ravelnet::api::testing {
namespace {

using ::testing::MatchesRegex;

class AdminTest : public ::testing::Test {
  protected:
    Runtime runtime_;
    TestNode& node_ = runtime_.add_node();
};

TEST_F(AdminTest, InfoNamesTheNodeSubnetAndKey) {
    auto r = node_.call("GET", "/api/v1/admin");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200u);
    const auto pk = node_.key.public_key();
    const auto subnet = Subnet::create(asio::ip::address(pk.address()), 64)->network();
    EXPECT_EQ(r->body, R"({"nodeSubnet":")" + subnet.to_string() + R"(/64","nodePubkey":")" +
                           pk.to_string() + R"("})");

    const auto raw = node_.raw(
        "GET /api/v1/admin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Connection: close\r\n\r\n");
    EXPECT_EQ(status_of(raw), 200u);
    EXPECT_NE(raw.find("Content-Type: application/json\r\n"), std::string::npos) << raw;
}

TEST_F(AdminTest, PeerAddedOnceListedAndRemovedOnce) {
    auto empty = node_.call("GET", "/api/v1/admin/peers");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200u);
    EXPECT_EQ(empty->body, "[]");

    const auto port = std::to_string(free_port());
    const std::string body = R"({"endpoint":"tcp://127.0.0.1:)" + port + R"("})";
    auto first = node_.call("POST", "/api/v1/admin/peers", body);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 204u);
    EXPECT_EQ(first->body, "");
    auto second = node_.call("POST", "/api/v1/admin/peers", body);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409u);
    EXPECT_EQ(second->body, "A peer identified by that endpoint already exists");

    auto listed = node_.call("GET", "/api/v1/admin/peers");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200u);
    EXPECT_THAT(
        listed->body,
        MatchesRegex(R"(\[\{"endpoint":\{"proto":"tcp","socketAddr":"127\.0\.0\.1:)" + port +
                     R"re("\},"type":"static","connectionState":"(connecting|dead)",)re"
                     R"("txBytes":0,"rxBytes":0,"discovered":[0-9]+,)"
                     R"("lastConnected":null\}\])"));

    const std::string path = "/api/v1/admin/peers/tcp%3A%2F%2F127.0.0.1%3A" + port;
    auto removed = node_.call("DELETE", path);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 204u);
    EXPECT_EQ(removed->body, "");
    auto again = node_.call("DELETE", path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404u);
    EXPECT_EQ(again->body, "A peer identified by that endpoint does not exist");
    EXPECT_EQ(node_.call("GET", "/api/v1/admin/peers")->body, "[]");
}

TEST_F(AdminTest, BadEndpointsAnswer400WithTheParseErrorAndChangeNothing) {
    for (const char* text :
         {"127.0.0.1:9651", "udp://127.0.0.1:9651", "tcp://127.0.0.1", "tcp://nohost:1", ""}) {
        SCOPED_TRACE(text);
        const auto expected = Endpoint::parse(text).error().to_string();
        ASSERT_FALSE(expected.empty());
        auto added = node_.call("POST", "/api/v1/admin/peers",
                                api::to_json_text(api::OrderedJson(api::AddPeer{text})));
        ASSERT_TRUE(added);
        EXPECT_EQ(added->status, 400u);
        EXPECT_EQ(added->body, expected);
        // The same text as a path segment (percent-encoded by hand: only ':' and '/' occur).
        std::string segment;
        for (char c : std::string(text)) {
            segment += c == ':' ? "%3A" : c == '/' ? "%2F" : std::string(1, c);
        }
        if (!segment.empty()) {
            auto deleted = node_.call("DELETE", "/api/v1/admin/peers/" + segment);
            ASSERT_TRUE(deleted);
            EXPECT_EQ(deleted->status, 400u);
            EXPECT_EQ(deleted->body, expected);
        }
    }
    EXPECT_EQ(node_.call("GET", "/api/v1/admin/peers")->body, "[]");
}

TEST_F(AdminTest, AddPeerBodiesOfTheWrongShapeAreTheFrameworksRejections) {
    struct Case {
        const char* name;
        const char* body;
        unsigned status;
        const char* text;
    } cases[] = {
        {"missing field", R"({"peer":"tcp://127.0.0.1:1"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `endpoint` "
         "at line 1 column 28"},
        {"wrong type", R"({"endpoint":5})", 422,
         "Failed to deserialize the JSON body into the target type: endpoint: invalid type: "
         "integer `5`, expected a string at line 1 column 13"},
        {"duplicate", R"({"endpoint":"a","endpoint":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `endpoint` "
         "at line 1 column 26"},
        {"not an object", R"("tcp://127.0.0.1:1")", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: string "
         "\"tcp://127.0.0.1:1\", expected struct AddPeer at line 1 column 19"},
        {"short array", R"([])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 0, "
         "expected struct AddPeer with 1 element at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = node_.call("POST", "/api/v1/admin/peers", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.text);
    }
    auto not_json = node_.call("POST", "/api/v1/admin/peers", "{endpoint}");
    ASSERT_TRUE(not_json);
    EXPECT_EQ(not_json->status, 400u);
    EXPECT_THAT(not_json->body, ::testing::StartsWith("Failed to parse the request body as JSON"));

    const auto raw = node_.raw(
        "POST /api/v1/admin/peers HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
        "Content-Length: 31\r\nConnection: close\r\n\r\n{\"endpoint\":\"tcp://127.0.0.1:1\"}");
    EXPECT_EQ(status_of(raw), 415u);
    EXPECT_EQ(body_of(raw), "Expected request with `Content-Type: application/json`");

    // An extra key is skipped.
    auto extra =
        node_.call("POST", "/api/v1/admin/peers", R"({"endpoint":"tcp://127.0.0.1:1","note":"x"})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->status, 204u);
}

TEST_F(AdminTest, RouteListingsOfALoneNodeAreEmptyArrays) {
    for (const char* path : {"/api/v1/admin/routes/selected", "/api/v1/admin/routes/fallback",
                             "/api/v1/admin/routes/queried", "/api/v1/admin/routes/no_route"}) {
        SCOPED_TRACE(path);
        auto r = node_.call("GET", path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, "[]");
    }
}

TEST_F(AdminTest, PublicKeyLookup) {
    auto unknown = node_.call("GET", "/api/v1/pubkey/400:1234::1");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404u);
    EXPECT_EQ(unknown->body, "");
    for (const char* segment : {"not-an-ip", "400::1%25lo", "1.2.3", "%5B400%3A%3A1%5D"}) {
        SCOPED_TRACE(segment);
        auto bad = node_.call("GET", std::string("/api/v1/pubkey/") + segment);
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 400u);
        EXPECT_EQ(bad->body, "Invalid URL: invalid IP address syntax");
    }
    auto v4 = node_.call("GET", "/api/v1/pubkey/192.0.2.1");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->status, 404u);
}

TEST_F(AdminTest, OnlyTheTableIsServed) {
    struct Case {
        const char* method;
        const char* path;
        unsigned status;
    } cases[] = {
        {"POST", "/api/v1/admin", 405},
        {"PUT", "/api/v1/admin/peers", 405},
        {"GET", "/api/v1/admin/peers/tcp%3A%2F%2F127.0.0.1%3A1", 405},
        {"GET", "/admin", 404},
        {"GET", "/admin/peers", 404},
        {"GET", "/api/v2/admin", 404},
        {"GET", "/api/v1/admin/routes", 404},
        {"GET", "/api/v1/pubkey", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto r = node_.call(c.method, c.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
    }
}

}  // namespace
}  // namespace ravelnet::api::testing
