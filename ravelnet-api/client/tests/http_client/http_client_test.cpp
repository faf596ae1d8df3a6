// The HTTP client against a stand-in server on 127.0.0.1: what it puts on the wire, and how
// it reports a request that got no answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "ravelnet/api/http_client.hpp"
#include "ravelnet/api/testing/stand_in.hpp"

namespace ravelnet::api {
namespace {

using namespace std::chrono_literals;
using testing::StandIn;

TEST(HttpClient, SendsMethodAndJsonBodyAsGiven) {
    struct Case {
        const char* method;
        std::optional<std::string> body;
        const char* sent_method;  // what the server reads
        const char* sent_body;
        bool json_content_type;
    };
    const Case cases[] = {
        {"GET", std::nullopt, "GET", "", false},
        {"POST", R"({"endpoint":"tcp://[::1]:9651"})", "POST", R"({"endpoint":"tcp://[::1]:9651"})",
         true},
        {"PUT", "{}", "PUT", "{}", true},
        {"DELETE", std::nullopt, "DELETE", "", false},
        {"HEAD", std::nullopt, "HEAD", "", false},
        // A body byte such as NUL is sent as it is, with its length.
        {"POST", std::string("{\"a\":\"\0\"}", 9), "POST", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        StandIn server(testing::json(R"({"ok":true})", 201));
        auto r = http_request(c.method, server.url("/api/v1/admin?x=1"), c.body, 5s);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 201u);
        EXPECT_EQ(r->body, std::string(c.method) == "HEAD" ? "" : R"({"ok":true})");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, c.sent_method);
        EXPECT_EQ(requests[0].target, "/api/v1/admin?x=1");
        EXPECT_EQ(requests[0].body, c.body.value_or(c.sent_body));
        EXPECT_EQ(requests[0].has_json_content_type(), c.json_content_type);
    }
}

TEST(HttpClient, AnyStatusIsAnAnswer) {
    for (unsigned status : {200u, 204u, 400u, 404u, 500u, 503u}) {
        SCOPED_TRACE(status);
        StandIn server(HttpResponse::text(status, status == 204 ? "" : "why"));
        auto r = http_request("GET", server.url("/"), std::nullopt, 5s);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, status);
    }
}

TEST(HttpClient, ReportsTransportFailures) {
    // A port that was just free: nothing listens there.
    const auto closed = testing::closed_port();
    auto refused = http_request("GET", "http://" + closed.to_string() + "/", {}, 2s);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message.empty());

    // Plain HTTP only: another scheme is refused before anything is read.
    auto bad_scheme = http_request("GET", "file:///etc/passwd", {}, 2s);
    EXPECT_FALSE(bad_scheme);
    auto not_a_url = http_request("GET", "not a url", {}, 2s);
    EXPECT_FALSE(not_a_url);
}

// A request to the daemon on loopback must not go through a proxy named in the environment.
TEST(HttpClient, IgnoresProxyFromEnvironment) {
    StandIn daemon(testing::json("{}"));
    StandIn proxy(testing::json(R"({"proxied":true})"));
    const std::string proxy_url = "http://" + proxy.addr().to_string();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
        ::setenv(name, proxy_url.c_str(), 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto r = http_request("GET", daemon.url("/api/v1/admin"), std::nullopt, 5s);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
        ::unsetenv(name);
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "{}");
    EXPECT_EQ(daemon.requests().size(), 1u);
    EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace ravelnet::api
