// Routing, decoding and the local-host check, without sockets.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ravelnet/api/http_rejections.hpp"
#include "ravelnet/api/http_server.hpp"

namespace ravelnet::api {
namespace {

// match() looks a handler up without running it, so the body text never matters. The tag just
// names the route where it is registered.
HttpHandler tagged(std::string tag) {
    return [tag](HttpRequest) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::text(200, "unused");
    };
}

// The handler a match picked, told apart by address.
struct Table {
    // Filled by the constructor, so each test that makes a Table starts from the same routes.
    HttpRouter router;
    Table() {
        HttpRouter admin;
        admin.route("GET", "/admin", tagged("info"));
        admin.route("GET", "/admin/peers", tagged("peers"));
        admin.route("POST", "/admin/peers", tagged("add"));
        admin.route("DELETE", "/admin/peers/{endpoint}", tagged("delete"));
        // The literal "default" has GET alone and the parameter beside it DELETE alone. This split
        // lets the test below tell which of the two patterns a path was matched against.
        admin.route("GET", "/messages/topics/default", tagged("default"));
        admin.route("DELETE", "/messages/topics/{topic}", tagged("remove"));
        admin.route("GET", "/messages/topics/{topic}/sources", tagged("sources"));
        admin.route("DELETE", "/messages/topics/{topic}/sources/{subnet}", tagged("source"));
        router.nest("/api/v1", std::move(admin));
    }
};

TEST(HttpRouter, MatchesMethodAndPath) {
    Table t;
    struct Case {
        const char* method;
        const char* path;
        unsigned rejection;  // 0: a handler is found
        std::vector<std::pair<std::string, std::string>> params;
    };
    // The paths go in as they stand in a request, still encoded. 404 means that no pattern fits,
    // and 405 that one fits but not for this method: "/admin/peers/x" fits {endpoint}, which has
    // DELETE only, so GET gives 405. A trailing slash makes a different path. DELETE on
    // "topics/default" gives 405 although {topic} has a DELETE, because the literal was chosen
    // first.
    const std::vector<Case> cases = {
        {"GET", "/api/v1/admin", 0, {}},
        {"GET", "/api/v1/admin/peers", 0, {}},
        {"POST", "/api/v1/admin/peers", 0, {}},
        {"PUT", "/api/v1/admin/peers", 405, {}},
        {"DELETE",
         "/api/v1/admin/peers/tcp:%2F%2F1.2.3.4:9651",
         0,
         {{"endpoint", "tcp://1.2.3.4:9651"}}},
        {"GET", "/api/v1/admin/peers/x", 405, {}},
        {"GET", "/admin", 404, {}},  // not served without the prefix
        {"GET", "/api/v1/admin/", 404, {}},
        {"GET", "/api/v1/nothing", 404, {}},
        {"GET", "/api/v1", 404, {}},
        {"get", "/api/v1/admin", 405, {}},  // methods are case-sensitive
        // A literal segment wins over a parameter, also for other methods on its path.
        {"GET", "/api/v1/messages/topics/default", 0, {}},
        {"DELETE", "/api/v1/messages/topics/default", 405, {}},
        {"DELETE", "/api/v1/messages/topics/dG9waWM%3D", 0, {{"topic", "dG9waWM="}}},
        {"DELETE",
         "/api/v1/messages/topics/dA==/sources/400::%2F7",
         0,
         {{"topic", "dA=="}, {"subnet", "400::/7"}}},
        {"DELETE", "/api/v1/messages/topics/%FF", 400, {}},  // not UTF-8
        {"GET", "", 404, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto m = t.router.match(c.method, c.path);
        if (c.rejection == 0) {
            ASSERT_NE(m.handler, nullptr);
            // Compares names, decoded values and order; parameters come in the order of their
            // segments, so topic stands before subnet.
            EXPECT_EQ(m.params, c.params);
        } else {
            EXPECT_EQ(m.handler, nullptr);
            EXPECT_EQ(m.rejection.status, c.rejection);
        }
    }
}

TEST(HttpRouter, FallbackTakesWhatNoRouteTakes) {
    HttpRouter r;
    r.route("GET", "/x", tagged("x"));
    // With a fallback there is no 404 or 405 left here: a wrong method on "/x" and the unknown
    // "/y" both get the fallback's handler, which the equal addresses show.
    r.fallback(tagged("fallback"));
    const auto x = r.match("GET", "/x");
    const auto other = r.match("POST", "/x");
    const auto missing = r.match("GET", "/y");
    ASSERT_NE(x.handler, nullptr);
    ASSERT_NE(other.handler, nullptr);
    ASSERT_NE(missing.handler, nullptr);
    EXPECT_NE(x.handler, other.handler);
    EXPECT_EQ(other.handler, missing.handler);
}

TEST(HttpRouter, RefusesBadOrDuplicateRoutes) {
    HttpRouter r;
    r.route("GET", "/a/{id}", tagged("a"));
    // Parameter names do not tell routes apart: "/a/{id}" and "/a/{other}" match the same paths,
    // so the second GET is a duplicate.
    EXPECT_THROW(r.route("GET", "/a/{other}", tagged("b")), std::invalid_argument);
    // The same path with another method is allowed. The nest checks below need this POST route to
    // clash with.
    EXPECT_NO_THROW(r.route("POST", "/a/{id}", tagged("c")));
    EXPECT_THROW(r.route("GET", "no-slash", tagged("d")), std::invalid_argument);
    // A parameter needs a name and must fill its whole segment, so "{}" and "x{id}" are both
    // refused.
    EXPECT_THROW(r.route("GET", "/a/{}", tagged("e")), std::invalid_argument);
    EXPECT_THROW(r.route("GET", "/a/x{id}", tagged("f")), std::invalid_argument);
    HttpRouter nested;
    nested.route("POST", "/a/{id}", tagged("g"));
    // nest() applies the duplicate check too: with an empty prefix the inner POST "/a/{id}" equals
    // the one registered above.
    EXPECT_THROW(r.nest("", std::move(nested)), std::invalid_argument);
    HttpRouter nested2;
    nested2.route("POST", "/{id}", tagged("h"));
    // Neither part is a duplicate by itself; the clash appears once "/a" and "/{id}" are joined to
    // "/a/{id}".
    EXPECT_THROW(r.nest("/a", std::move(nested2)), std::invalid_argument);
}

TEST(HttpRouter, NestedRootBecomesThePrefix) {
    HttpRouter inner;
    inner.route("GET", "/", tagged("root"));
    HttpRouter r;
    r.nest("/api", std::move(inner));
    // The inner "/" adds nothing to the prefix, so the route is "/api" and the form with a
    // trailing slash stays unknown.
    EXPECT_NE(r.match("GET", "/api").handler, nullptr);
    EXPECT_EQ(r.match("GET", "/api/").rejection.status, 404u);
}

TEST(Query, DecodesPairsInOrder) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_query("peek=true&timeout=5"), (Pairs{{"peek", "true"}, {"timeout", "5"}}));
    // Pairs are split at '&' and '=' before decoding, so an encoded %3D stays in the value:
    // "dA%3D%3D" gives "dA==". '+' stands for a space in names as well as in values.
    EXPECT_EQ(parse_query("topic=dA%3D%3D&a+b=c+d"), (Pairs{{"topic", "dA=="}, {"a b", "c d"}}));
    // A name without '=' gets an empty value, the empty piece between the two '&' is skipped, and
    // "=c" is kept as a pair with an empty name.
    EXPECT_EQ(parse_query("a&&b=&=c"), (Pairs{{"a", ""}, {"b", ""}, {"", "c"}}));
    EXPECT_EQ(parse_query("x=1&x=2"), (Pairs{{"x", "1"}, {"x", "2"}}));
    // Broken escapes stay as they were written. The next case is as lenient: bytes that are not
    // UTF-8 turn into the replacement character U+FFFD, where percent_decode would refuse them.
    EXPECT_EQ(parse_query("bad=%zz%4"), (Pairs{{"bad", "%zz%4"}}));
    EXPECT_EQ(parse_query("raw=%FF"), (Pairs{{"raw", "\xEF\xBF\xBD"}}));
    EXPECT_TRUE(parse_query("").empty());
}

TEST(PercentDecode, KeepsBrokenEscapesAndRefusesNonUtf8) {
    // The second argument decides whether '+' means a space, as in a query, or stays a plus, as in
    // a path.
    EXPECT_EQ(percent_decode("a%20b+c", false).value(), "a b+c");
    EXPECT_EQ(percent_decode("a%20b+c", true).value(), "a b c");
    EXPECT_EQ(percent_decode("100%", false).value(), "100%");
    EXPECT_EQ(percent_decode("%C3%A9", false).value(), "\xC3\xA9");
    // A lead byte without its continuation is not UTF-8, so there is no value. In a path the
    // router turns this into a 400.
    EXPECT_FALSE(percent_decode("%C3", false));
    EXPECT_FALSE(percent_decode("%C0%AF", false));        // overlong '/'
    EXPECT_FALSE(percent_decode("%ED%A0%80", false));     // surrogate
    EXPECT_FALSE(percent_decode("%F4%90%80%80", false));  // above U+10FFFF
}

TEST(LocalHost, LoopbackNamesAndTheBoundAddress) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    // This address and the next come from ranges reserved for documentation, so they stand for a
    // LAN address without naming a real host.
    const auto lan = asio::ip::make_address("192.0.2.7");
    const auto lan6 = asio::ip::make_address("2001:db8::7");
    struct Case {
        const char* host;
        asio::ip::address bound;
        bool local;
    };
    const std::vector<Case> cases = {
        {"localhost", loopback, true},
        {"LocalHost:8989", loopback, true},
        {"127.0.0.1", loopback, true},
        {"127.0.0.1:8990", loopback, true},
        {"[::1]", loopback, true},
        {"[::1]:8989", loopback, true},
        {"[0:0::1]:1", loopback, true},
        {"192.0.2.7:8989", lan, true},
        {"[2001:db8::7]:8989", lan6, true},
        {"192.0.2.7:8989", loopback, false},
        {"0.0.0.0", asio::ip::make_address("0.0.0.0"), false},
        {"evil.example", loopback, false},
        {"localhost.evil.example", loopback, false},
        {"127.0.0.1.nip.io", loopback, false},
        {"127.0.0.2", loopback, false},
        {"::1", loopback, false},  // an IPv6 literal needs brackets
        {"[127.0.0.1]", loopback, false},
        {"localhost:80x", loopback, false},
        {"[::1]x", loopback, false},
        {"", loopback, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_local_host(c.host, c.bound), c.local);
    }
}

TEST(LocalHost, Origins) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    // An origin is a scheme, "://" and a host with an optional port; the host follows the same
    // rules as the Host header, and the port is free.
    EXPECT_TRUE(is_local_origin("http://localhost:3000", loopback));
    EXPECT_TRUE(is_local_origin("http://127.0.0.1", loopback));
    EXPECT_TRUE(is_local_origin("https://[::1]:8443", loopback));
    EXPECT_FALSE(is_local_origin("http://evil.example", loopback));
    EXPECT_FALSE(is_local_origin("null", loopback));
    EXPECT_FALSE(is_local_origin("localhost", loopback));
    // What stands before '@' is user information and not the host, so the leading "localhost" must
    // not count.
    EXPECT_FALSE(is_local_origin("http://localhost@evil.example", loopback));
    // An origin never has a path, so even a local host followed by one is refused.
    EXPECT_FALSE(is_local_origin("http://localhost/path", loopback));
    EXPECT_FALSE(is_local_origin("://localhost", loopback));
}

TEST(HttpRequest, JsonContentType) {
    auto with = [](std::string value) {
        HttpRequest r;
        r.headers.emplace_back("content-type", std::move(value));
        return r.has_json_content_type();
    };
    EXPECT_TRUE(with("application/json"));
    EXPECT_TRUE(with("Application/JSON; charset=utf-8"));
    // The "+json" suffix marks types built on JSON, but a name must stand before it, so
    // "application/+json" fails below.
    EXPECT_TRUE(with("application/merge-patch+json"));
    EXPECT_FALSE(with("text/plain"));
    // A matching beginning is not enough: the type has to end there or go on with parameters after
    // ';'.
    EXPECT_FALSE(with("application/jsonx"));
    EXPECT_FALSE(with("application/+json"));
    EXPECT_FALSE(HttpRequest{}.has_json_content_type());
}

TEST(Rejections, JsonBodyContentTypeThenSyntax) {
    HttpRequest r;
    r.body = R"({"a":1})";
    // The body is valid JSON, so this refusal can only come from the missing header.
    auto missing = json_body_rejection(r);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 415u);
    EXPECT_EQ(missing->body, "Expected request with `Content-Type: application/json`");

    r.headers.emplace_back("content-type", "application/json");
    // No value means that there is nothing to refuse and the body may be parsed.
    EXPECT_FALSE(json_body_rejection(r));
    // A member given twice is a matter for the record reader, not of syntax.
    r.body = R"({"a":1,"a":2})";
    EXPECT_FALSE(json_body_rejection(r));

    // In turn: an empty body, one cut short, a trailing comma, text after the value, and a string
    // with a byte that is not UTF-8.
    for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\""}) {
        SCOPED_TRACE(bad);
        r.body = bad;
        auto syntax = json_body_rejection(r);
        ASSERT_TRUE(syntax);
        EXPECT_EQ(syntax->status, 400u);
        EXPECT_EQ(syntax->body.rfind("Failed to parse the request body as JSON: ", 0), 0u);
        // The JSON layer's texts, not the parser library's.
        EXPECT_EQ(syntax->body.find("json.exception"), std::string::npos);
    }
    // Nothing was read from an empty body, so the position is column 0.
    r.body = "";
    EXPECT_EQ(json_body_rejection(r)->body,
              "Failed to parse the request body as JSON: EOF while parsing a value at line 1 "
              "column 0");
    // Columns count from 1: the object takes columns 1 to 7, the space is 8, and the stray "x" is
    // 9.
    r.body = "{\"a\":1} x";
    EXPECT_EQ(json_body_rejection(r)->body,
              "Failed to parse the request body as JSON: trailing characters at line 1 column 9");
    // Well-formed JSON that does not fit the expected record gives 422, apart from the 400 for
    // broken syntax and the 415 for a wrong content type.
    EXPECT_EQ(json_data_rejection("dst: missing field `ip`").status, 422u);
    EXPECT_EQ(json_data_rejection("x").body,
              "Failed to deserialize the JSON body into the target type: x");
    EXPECT_EQ(path_rejection("bad id").body, "Invalid URL: bad id");
    EXPECT_EQ(query_rejection("bad").status, 400u);
}

}  // namespace
}  // namespace ravelnet::api
