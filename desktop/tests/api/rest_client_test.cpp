#include "ravelnet/desktop/rest_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/stand_in.hpp"

namespace ravelnet::desktop {
namespace {

using api::HttpRequest;
using api::HttpResponse;
using testing::json;
using testing::StandIn;

RavelnetClient client_of(const StandIn& s) {
    return RavelnetClient(s.url(""));
}

TEST(UrlEncodePathSegment, KeepsOnlyUnreservedCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"Az09-._~", "Az09-._~"},
        {"a b", "a%20b"},
        {"400::/64", "400%3A%3A%2F64"},
        {"é", "%C3%A9"},
        {"", ""},
        {"tcp://[400::1]:9651", "tcp%3A%2F%2F%5B400%3A%3A1%5D%3A9651"},
        {"+/8=", "%2B%2F8%3D"},
        {"%", "%25"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(url_encode_path_segment(in), out);
    }
}

TEST(RavelnetClient, UrlJoinsBaseApiPrefixAndPath) {
    EXPECT_EQ(RavelnetClient("http://127.0.0.1:41000").url("/admin/peers"),
              "http://127.0.0.1:41000/api/v1/admin/peers");
    EXPECT_EQ(RavelnetClient("http://127.0.0.1:41000/").url("/admin"),
              "http://127.0.0.1:41000//api/v1/admin");
}

TEST(RavelnetClient, StatusOutsideTheSuccessRangeIsDaemonHttpStatus) {
    struct Case {
        unsigned status;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {404, "A peer identified by that endpoint does not exist",
         "daemon returned status 404: A peer identified by that endpoint does not exist"},
        {500, "", "daemon returned status 500: "},
        {409, "A peer identified by that endpoint already exists",
         "daemon returned status 409: A peer identified by that endpoint already exists"},
        {302, "x", "daemon returned status 302: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        StandIn s(HttpResponse::text(c.status, c.body));
        auto r = client_of(s).add_peer("tcp://1.2.3.4:5");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::DaemonHttpStatus);
        EXPECT_EQ(r.error().to_string(), c.text);
        auto p = client_of(s).list_peers();
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().to_string(), c.text);
    }
}

TEST(RavelnetClient, SuccessStatusesWithoutBodyAreSuccessForCommandsWithoutResult) {
    for (unsigned status : {200u, 201u, 204u, 299u}) {
        SCOPED_TRACE(status);
        StandIn s(HttpResponse::empty(status));
        EXPECT_TRUE(client_of(s).topic_forward_remove("dGVzdA=="));
    }
}

TEST(RavelnetClient, BodiesThatDoNotDecodeAreHttpErrors) {
    {
        StandIn s(json("[]"));
        auto r = client_of(s).list_peers();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
    }
    {
        StandIn s(json("{}"));
        auto r = client_of(s).list_peers();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
        EXPECT_EQ(r.error().to_string().rfind(
                      "http error: error decoding response body: invalid type: map, expected a "
                      "sequence at line 1",
                      0),
                  0u);
    }
    {
        // A 204 has no body, so a record cannot be read from it.
        StandIn s(HttpResponse::empty(204));
        auto r = client_of(s).node_info();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
    }
}

TEST(RavelnetClient, ARefusedConnectionIsAnHttpError) {
    RavelnetClient c("http://" + testing::closed_port().to_string());
    auto r = c.node_info();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
    EXPECT_EQ(r.error().to_string().rfind("http error: ", 0), 0u);
}

TEST(RavelnetClient, AConnectionThatIsNeverEstablishedFailsOnTheConnectLimit) {
    // A listener that never accepts, with its queue filled: further connection attempts get
    // no answer, so only the connect limit ends the request.
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen(0);
    std::vector<int> fillers;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(acceptor.local_endpoint().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    RavelnetClient c("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    auto r = c.node_info();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
    EXPECT_NE(r.error().to_string().find("Failed to connect"), std::string::npos)
        << r.error().to_string();
    for (const int fd : fillers) {
        ::close(fd);
    }
}

TEST(RavelnetClient, ADaemonThatNeverAnswersFailsOnTheRequestLimit) {
    StandIn silent(json("{}"), std::chrono::seconds(12));
    auto r = client_of(silent).node_info();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
    EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error().to_string();
}

TEST(RavelnetClient, RequestsGoToTheirPathsWithTheirBodies) {
    StandIn s([](const HttpRequest& r) {
        if (r.method == "GET" && r.path == "/api/v1/messages/topics/default") {
            return json(R"({"accept":true})");
        }
        if (r.method == "GET" && r.path.ends_with("/forward")) {
            return json(R"({"a":1})");
        }
        if (r.method == "GET") {
            return json(R"(["x"])");
        }
        return HttpResponse::empty(204);
    });
    const auto c = client_of(s);
    EXPECT_TRUE(c.remove_peer("tcp://[400::1]:9651"));
    EXPECT_TRUE(c.topic_remove("+/8="));
    EXPECT_TRUE(c.topic_remove(""));
    EXPECT_TRUE(c.topic_source_remove("dGVzdA==", "503:5478:df06:d79a::/64"));
    EXPECT_TRUE(c.topic_source_add("dGVzdA==", "400::/7"));
    EXPECT_TRUE(c.topic_forward_set("dGVzdA==", "/run/x.sock"));
    EXPECT_TRUE(c.topics_default_set(false));
    EXPECT_TRUE(c.topic_add("dGVzdA=="));
    EXPECT_EQ(c.topics_default_get()->accept, true);
    EXPECT_EQ(*c.topics_list(), std::vector<std::string>{"x"});
    EXPECT_EQ(*c.topic_sources_list("dGVzdA=="), std::vector<std::string>{"x"});
    // A forward answer that is neither null nor a string comes back as its compact text.
    EXPECT_EQ(*c.topic_forward_get("dGVzdA=="), Json(R"({"a":1})"));
    (void)c.lookup_pubkey("400::1");

    const auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 13u);
    struct Expect {
        std::string method, target, body;
    };
    const Expect expected[] = {
        {"DELETE", "/api/v1/admin/peers/tcp%3A%2F%2F%5B400%3A%3A1%5D%3A9651", ""},
        {"DELETE", "/api/v1/messages/topics/%2B%2F8%3D", ""},
        {"DELETE", "/api/v1/messages/topics/", ""},
        {"DELETE",
         "/api/v1/messages/topics/dGVzdA%3D%3D/sources/503%3A5478%3Adf06%3Ad79a%3A%3A%2F64", ""},
        {"POST", "/api/v1/messages/topics/dGVzdA%3D%3D/sources", R"({"subnet":"400::/7"})"},
        {"PUT", "/api/v1/messages/topics/dGVzdA%3D%3D/forward", R"({"socket_path":"/run/x.sock"})"},
        {"PUT", "/api/v1/messages/topics/default", R"({"accept":false})"},
        {"POST", "/api/v1/messages/topics", "[116,101,115,116]"},
        {"GET", "/api/v1/messages/topics/default", ""},
        {"GET", "/api/v1/messages/topics", ""},
        {"GET", "/api/v1/messages/topics/dGVzdA%3D%3D/sources", ""},
        {"GET", "/api/v1/messages/topics/dGVzdA%3D%3D/forward", ""},
        {"GET", "/api/v1/pubkey/400%3A%3A1", ""},
    };
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(reqs[i].method, expected[i].method);
        EXPECT_EQ(reqs[i].target, expected[i].target);
        EXPECT_EQ(reqs[i].body, expected[i].body);
        if (!expected[i].body.empty()) {
            EXPECT_TRUE(reqs[i].has_json_content_type());
        }
    }
}

TEST(RavelnetClient, ForwardAnswersNullOrAString) {
    for (const auto& [body, result] : std::vector<std::pair<std::string, Json>>{
             {"null", Json(nullptr)}, {R"("/run/s")", Json("/run/s")}}) {
        SCOPED_TRACE(body);
        StandIn s(json(body));
        EXPECT_EQ(*client_of(s).topic_forward_get("dA=="), result);
    }
    StandIn bad(json("not json"));
    EXPECT_EQ(client_of(bad).topic_forward_get("dA==").error().kind(), AppError::Kind::Http);
}

TEST(RavelnetClient, PopMessage) {
    const std::string message = R"({"id":"0011223344556677","srcIp":"400::1","srcPk":")" +
                                std::string(64, 'a') + R"(","dstIp":"400::2","dstPk":")" +
                                std::string(64, 'b') + R"(","topic":"dA==","payload":"aGk="})";
    {
        StandIn s(json(message));
        auto m = client_of(s).pop_message(false, 0);
        ASSERT_TRUE(m) << m.error().to_string();
        ASSERT_TRUE(m->has_value());
        EXPECT_EQ((*m)->topic, "dA==");
        // A look, then the take by id once the message arrived here.
        EXPECT_EQ(s.targets(), (std::vector<std::string>{"/api/v1/messages?peek=true&timeout=0",
                                                         "/api/v1/messages/0011223344556677"}));
        EXPECT_EQ(s.requests()[1].method, "DELETE");
    }
    {
        // Taken by another reader between the look and the take: not this reader's.
        StandIn s([&](const HttpRequest& r) {
            return r.method == "DELETE" ? HttpResponse::empty(404) : json(message);
        });
        auto m = client_of(s).pop_message(false, 0);
        ASSERT_TRUE(m) << m.error().to_string();
        EXPECT_FALSE(m->has_value());
    }
    {
        // A take that fails is an error: the message stays in the daemon's inbox.
        StandIn s([&](const HttpRequest& r) {
            return r.method == "DELETE" ? HttpResponse::text(500, "boom") : json(message);
        });
        EXPECT_EQ(client_of(s).pop_message(false, 0).error().to_string(),
                  "daemon returned status 500: boom");
    }
    {
        StandIn s(json(message));
        // A peek only looks.
        ASSERT_TRUE(client_of(s).pop_message(true, 3, std::string("a b")));
        EXPECT_EQ(s.targets(),
                  std::vector<std::string>{"/api/v1/messages?peek=true&timeout=3&topic=a%20b"});
    }
    for (auto response : {HttpResponse::empty(204), HttpResponse::empty(200)}) {
        SCOPED_TRACE(response.status);
        StandIn s(response);
        auto m = client_of(s).pop_message(false, 0);
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->has_value());
    }
    {
        StandIn s(json(R"({"id":"0011223344556677"})"));
        auto m = client_of(s).pop_message(false, 0);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind(), AppError::Kind::Other);
        EXPECT_EQ(m.error().to_string().rfind("failed to parse incoming message: missing field", 0),
                  0u);
    }
    {
        StandIn s(HttpResponse::text(500, "boom"));
        EXPECT_EQ(client_of(s).pop_message(false, 0).error().to_string(),
                  "daemon returned status 500: boom");
    }
}

TEST(RavelnetClient, MessagesAndReplies) {
    StandIn s([](const HttpRequest& r) {
        if (r.path == "/api/v1/messages") {
            return json(R"({"id":"0123456789abcdef"})", 201);
        }
        if (r.path.starts_with("/api/v1/messages/reply/")) {
            return HttpResponse::empty(204);
        }
        return HttpResponse::empty(404);
    });
    const auto c = client_of(s);
    // Named first: GCC 12 at -O2 takes the strings of a nested temporary for uninitialised.
    const MessageDestination to{MessageDestination::Kind::Pk, "ab"};
    const PushMessageBody body{to, "", "cA=="};
    auto receipt = c.send_message(body);
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    EXPECT_EQ(receipt->id.as_hex(), "0123456789abcdef");
    // The daemon accepts a reply with 204 and no body: that is a success.
    auto reply = c.reply_message("0123456789abcdef", body);
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_TRUE(reply->is_null());
    // Texts from the page stay inside their path segment.
    (void)c.message_status("../../admin/peers");
    (void)c.lookup_pubkey("../admin");
    auto status = c.message_status("ffffffffffffffff");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "daemon returned status 404: ");
    const auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].target, "/api/v1/messages");
    EXPECT_EQ(reqs[0].body, R"({"dst":{"pk":"ab"},"topic":"","payload":"cA=="})");
    EXPECT_EQ(reqs[1].target, "/api/v1/messages/reply/0123456789abcdef");
    EXPECT_EQ(reqs[2].target, "/api/v1/messages/status/..%2F..%2Fadmin%2Fpeers");
    EXPECT_EQ(reqs[3].target, "/api/v1/pubkey/..%2Fadmin");
    EXPECT_EQ(reqs[4].target, "/api/v1/messages/status/ffffffffffffffff");
}

TEST(RavelnetClient, RoutesSnapshotJoinsTheThreeListsOrFailsWhole) {
    const std::string route = R"([{"subnet":"400::/64","nextHop":"n","metric":1,"seqno":2}])";
    {
        StandIn s([&](const HttpRequest& r) {
            if (r.path.ends_with("/queried")) {
                return json(R"([{"subnet":"401::/64","expiration":"5"}])");
            }
            return json(route);
        });
        auto snap = client_of(s).routes_snapshot();
        ASSERT_TRUE(snap) << snap.error().to_string();
        EXPECT_EQ(Json(*snap).dump(),
                  R"({"selected":[{"subnet":"400::/64","nextHop":"n","metric":1,"seqno":2}],)"
                  R"("fallback":[{"subnet":"400::/64","nextHop":"n","metric":1,"seqno":2}],)"
                  R"("queried":[{"subnet":"401::/64","expiration":"5"}]})");
    }
    {
        StandIn s([&](const HttpRequest& r) {
            if (r.path.ends_with("/fallback")) {
                return HttpResponse::text(500, "broken");
            }
            return json("[]");
        });
        auto snap = client_of(s).routes_snapshot();
        ASSERT_FALSE(snap);
        EXPECT_EQ(snap.error().to_string(), "daemon returned status 500: broken");
    }
}

}  // namespace
}  // namespace ravelnet::desktop
