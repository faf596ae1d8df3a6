// Starting and stopping the REST server, and its refusal of requests from web pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "ravelnet/log.hpp"
#include "rest_support.hpp"

namespace ravelnet::api::testing {
namespace {

// The member order matters: node_ is a reference into the nodes that runtime_ owns, and members
// are initialised in the order they are declared, so runtime_ has to stay first.
class ServerTest : public ::testing::Test {
  protected:
    Runtime runtime_;
    TestNode& node_ = runtime_.add_node();

    // Each line in `headers` must bring its own CRLF, because the text is pasted between the
    // request line and the Connection header. "Connection: close" makes the server end the
    // connection, which is what lets raw() stop reading.
    std::string get_admin(const std::string& headers) const {
        return node_.raw("GET /api/v1/admin HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
    }
};

TEST_F(ServerTest, APortInUseFailsCleanlyWithItsTwoLogLines) {
    log::Capture capture;
    const tcp::endpoint taken{asio::ip::make_address("127.0.0.1"), node_.api_port()};
    // Reusing the live port of the first server forces the bind to fail, so no fixed port number
    // is needed.
    auto second = Http::spawn(runtime_.executor(), node_.node, taken);
    ASSERT_FALSE(second);
    EXPECT_FALSE(second.error().message.empty());

    std::vector<log::Capture::Event> errors;
    // Lower levels are left out, so the count below covers error events alone.
    for (auto& e : capture.events()) {
        if (e.level == log::Level::error) {
            errors.push_back(e);
        }
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Failed to bind listener for Http Api server");
    EXPECT_EQ(errors[0].field("err"), second.error().message);
    EXPECT_EQ(errors[0].target, "ravelnet_api");

    // The first server is untouched.
    auto r = node_.call("GET", "/api/v1/admin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
}

TEST_F(ServerTest, RequestsNamingAnotherHostOrOriginAreRefused) {
    const auto port = std::to_string(node_.api_port());
    struct Case {
        const char* name;
        std::string headers;
        unsigned status;
    } cases[] = {
        {"loopback host", "Host: 127.0.0.1:" + port + "\r\n", 200},
        {"localhost", "Host: localhost:" + port + "\r\n", 200},
        {"local origin", "Host: 127.0.0.1:" + port + "\r\nOrigin: http://localhost:5173\r\n", 200},
        {"rebound name", "Host: evil.example:" + port + "\r\n", 403},
        {"foreign origin", "Host: 127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\n", 403},
        {"look-alike origin",
         "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1.evil.example\r\n", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_of(get_admin(c.headers)), c.status);
    }
    // Nothing reached the node: a refused POST adds no peer.
    const std::string body = R"({"endpoint":"tcp://127.0.0.1:1"})";
    const auto refused = node_.raw(
        "POST /api/v1/admin/peers HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(status_of(refused), 403u);
    // The fixture's node was created without peers, so an empty list proves that the POST added
    // nothing.
    EXPECT_EQ(node_.call("GET", "/api/v1/admin/peers")->body, "[]");
}

TEST(RestServerStop, DroppingTheHandleLetsARequestInFlightFinishAndRefusesNewOnes) {
    Runtime runtime;
    auto& node = runtime.add_node();
    // Both URLs are built while the server exists: url() reads the port through node.http, which
    // is empty after the reset.
    const auto url = node.url("/api/v1/admin");
    ASSERT_EQ(http_request("GET", url, std::nullopt, 5s)->status, 200u);
    const auto wait_url = node.url("/api/v1/messages?timeout=1");
    auto in_flight = std::async(std::launch::async,
                                [&] { return http_request("GET", wait_url, std::nullopt, 10s); });
    // Gives the request time to reach the server but stays well inside its one-second wait, so the
    // reset happens while the read is pending.
    std::this_thread::sleep_for(300ms);
    // Destroys the REST server alone; the node itself lives on in the runtime.
    node.http.reset();
    auto finished = in_flight.get();
    ASSERT_TRUE(finished) << finished.error().message;
    // No message was sent, so the wait runs out and answers 204. A dropped connection would have
    // failed the assertion before this one.
    EXPECT_EQ(finished->status, 204u);
    EXPECT_FALSE(http_request("GET", url, std::nullopt, 1s));
}

}  // namespace
}  // namespace ravelnet::api::testing
