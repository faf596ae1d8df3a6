// The topic endpoints: default action, the list of topics, their sources and forward sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rest_support.hpp"

namespace ravelnet::api::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Start of the 422 bodies in this file. The cases append the detail with its line and column, so
// the whole text is compared.
constexpr const char* kShape = "Failed to deserialize the JSON body into the target type: ";

// GoogleTest builds a new fixture for each test, so each one starts with a fresh node, no topics
// and the initial default action.
class TopicsTest : public ::testing::Test {
  protected:
    Runtime runtime_;
    TestNode& node_ = runtime_.add_node();

    // Status and body; the call itself must succeed.
    std::pair<unsigned, std::string> call(std::string_view method, std::string_view path,
                                          std::optional<std::string> body = std::nullopt) {
        auto r = node_.call(method, path, std::move(body));
        // The streamed error() is evaluated only when the expectation fails, so it is not touched
        // on success.
        EXPECT_TRUE(r) << r.error().message;
        // EXPECT_TRUE does not leave the function, so a failed call needs its own way out. Status
        // 0 equals no expected answer, so the caller's comparison fails too instead of reading an
        // absent response.
        if (!r) {
            return {0, {}};
        }
        return {r->status, r->body};
    }
    using Answer = std::pair<unsigned, std::string>;
};

TEST_F(TopicsTest, DefaultActionIsReadAndSet) {
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/default"), Answer(200, R"({"accept":true})"));
    EXPECT_EQ(call("PUT", "/api/v1/messages/topics/default", R"({"accept":false})"),
              Answer(204, ""));
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/default"), Answer(200, R"({"accept":false})"));
    // The one-element array form of the request.
    EXPECT_EQ(call("PUT", "/api/v1/messages/topics/default", "[true]"), Answer(204, ""));
    // Reading it back shows that the array form took effect: the value was false just before.
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/default"), Answer(200, R"({"accept":true})"));

    // The column is that of the last character read when the error is found. In {"accept":"no"}
    // the value's closing quote is character 14; in {} the closing brace is character 2.
    struct Case {
        const char* body;
        std::string text;
    } cases[] = {
        {"{}", std::string(kShape) + "missing field `accept` at line 1 column 2"},
        {R"({"accept":"no"})",
         std::string(kShape) + "accept: invalid type: string \"no\", expected a boolean at line 1 "
                               "column 14"},
        {"[]", std::string(kShape) + "invalid length 0, expected struct DefaultTopicActionRequest "
                                     "with 1 element at line 1 column 2"},
        {"false", std::string(kShape) + "invalid type: boolean `false`, expected struct "
                                        "DefaultTopicActionRequest at line 1 column 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(call("PUT", "/api/v1/messages/topics/default", c.body), Answer(422, c.text));
    }
    // The array form left the value at true, and none of the four refused bodies has changed it.
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/default"), Answer(200, R"({"accept":true})"));
}

TEST_F(TopicsTest, TopicsAreAddedListedAndRemoved) {
    EXPECT_EQ(call("GET", "/api/v1/messages/topics"), Answer(200, "[]"));
    EXPECT_EQ(call("POST", "/api/v1/messages/topics", "[1,2]"), Answer(201, ""));
    // Adding a topic twice succeeds both times, yet the listing below holds it once.
    EXPECT_EQ(call("POST", "/api/v1/messages/topics", "[1,2]"), Answer(201, ""));
    // A topic is posted as a list of byte values but listed, and named in paths, as base64: [1,2]
    // comes back as "AQI=".
    EXPECT_EQ(call("GET", "/api/v1/messages/topics"), Answer(200, R"(["AQI="])"));

    // "//8=" holds slashes: sent as %2F it is one path segment.
    EXPECT_EQ(call("POST", "/api/v1/messages/topics", "[255,255]"), Answer(201, ""));
    auto [status, body] = call("GET", "/api/v1/messages/topics");
    EXPECT_EQ(status, 200u);
    // Parsed rather than compared as text, because the test does not fix the order in which the
    // two topics are listed.
    const auto listed = nlohmann::json::parse(body);
    EXPECT_THAT(listed, ::testing::UnorderedElementsAre("AQI=", "//8="));
    EXPECT_EQ(call("DELETE", "/api/v1/messages/topics/%2F%2F8%3D"), Answer(204, ""));
    EXPECT_EQ(call("DELETE", "/api/v1/messages/topics/AQI="), Answer(204, ""));
    // Deleting a topic that is already gone is a 204 as well, so a client can repeat the call.
    EXPECT_EQ(call("DELETE", "/api/v1/messages/topics/AQI="), Answer(204, ""));
    EXPECT_EQ(call("GET", "/api/v1/messages/topics"), Answer(200, "[]"));

    // The leading "0: " in the first text is the index of the bad element. In [256] the number
    // ends at column 4. The second body is the topic in its base64 form, which the listing uses
    // but this request does not accept.
    struct Case {
        const char* body;
        std::string text;
    } cases[] = {
        {"[256]", std::string(kShape) + "0: invalid value: integer `256`, expected u8 at line 1 "
                                        "column 4"},
        {R"("AQI=")", std::string(kShape) + "invalid type: string \"AQI=\", expected a sequence "
                                            "at line 1 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto [s, b] = call("POST", "/api/v1/messages/topics", c.body);
        EXPECT_EQ(s, 422u);
        EXPECT_THAT(b, StartsWith(kShape));
        EXPECT_EQ(b, c.text);
    }
    EXPECT_EQ(call("GET", "/api/v1/messages/topics"), Answer(200, "[]"));
}

// Keeps two cases apart: an unconfigured topic has no source list and answers 404, while a
// configured topic without sources answers 200 with an empty list.
TEST_F(TopicsTest, SourcesOfATopic) {
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dA==/sources"), Answer(404, ""));
    // The byte 116 is the topic that the paths below call dA==.
    EXPECT_EQ(call("POST", "/api/v1/messages/topics", "[116]"), Answer(201, ""));
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dA==/sources"), Answer(200, "[]"));
    EXPECT_EQ(call("POST", "/api/v1/messages/topics/dA==/sources", R"({"subnet":"400:1::/64"})"),
              Answer(201, ""));
    EXPECT_EQ(call("POST", "/api/v1/messages/topics/dA==/sources", R"({"subnet":"400:2::/64"})"),
              Answer(201, ""));
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dA==/sources"),
              Answer(200, R"(["400:1::/64","400:2::/64"])"));

    // Bad subnets change nothing.
    EXPECT_EQ(call("POST", "/api/v1/messages/topics/dA==/sources", R"({"subnet":"400::/129"})"),
              Answer(400, ""));
    // A subnet that cannot be parsed is a 400 even when removing, unlike the removal of an absent
    // topic, which succeeds.
    EXPECT_EQ(call("DELETE", "/api/v1/messages/topics/dA==/sources/nonsense"), Answer(400, ""));
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dA==/sources"),
              Answer(200, R"(["400:1::/64","400:2::/64"])"));

    // The slash before the prefix length is sent as %2F, so that the subnet stays one path
    // segment.
    EXPECT_EQ(call("DELETE", "/api/v1/messages/topics/dA==/sources/400:1::%2F64"), Answer(204, ""));
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dA==/sources"),
              Answer(200, R"(["400:2::/64"])"));

    // A source added to an unconfigured topic configures it.
    EXPECT_EQ(call("POST", "/api/v1/messages/topics/dQ==/sources", R"({"subnet":"400:3::/64"})"),
              Answer(201, ""));
    // This topic was never posted to the topic list; without the implicit configuration the read
    // would be a 404.
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dQ==/sources"),
              Answer(200, R"(["400:3::/64"])"));

    // Removing a topic removes its sources.
    EXPECT_EQ(call("DELETE", "/api/v1/messages/topics/dA=="), Answer(204, ""));
    // A 404 and not an empty list: the topic's whole entry is gone, including the source that was
    // still left in it.
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dA==/sources"), Answer(404, ""));

    // An unknown key does not stand in for the required one. The object is 18 characters long, and
    // the missing field is reported at its closing brace.
    auto [s, b] = call("POST", "/api/v1/messages/topics/dA==/sources", R"({"net":"400::/64"})");
    EXPECT_EQ(s, 422u);
    EXPECT_EQ(b, std::string(kShape) + "missing field `subnet` at line 1 column 18");
}

// Reading never tells an unconfigured topic from one without a socket, as both give null. Only PUT
// and DELETE answer 404 for an unconfigured topic.
TEST_F(TopicsTest, ForwardSockets) {
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dA==/forward"), Answer(200, "null"));
    EXPECT_EQ(call("POST", "/api/v1/messages/topics", "[116]"), Answer(201, ""));
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dA==/forward"), Answer(200, "null"));
    EXPECT_EQ(call("PUT", "/api/v1/messages/topics/dA==/forward",
                   R"({"socketPath":"/run/app/\u00e9.sock"})"),
              Answer(204, ""));
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dA==/forward"),
              Answer(200, "\"/run/app/\xC3\xA9.sock\""));
    EXPECT_EQ(call("DELETE", "/api/v1/messages/topics/dA==/forward"), Answer(204, ""));
    // Only the socket was removed. The topic is still configured, or the next PUT would answer 404
    // instead of 204.
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dA==/forward"), Answer(200, "null"));

    // The snake-case key the desktop client sends is the same field.
    EXPECT_EQ(call("PUT", "/api/v1/messages/topics/dA==/forward", R"({"socket_path":"/tmp/s"})"),
              Answer(204, ""));
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dA==/forward"), Answer(200, "\"/tmp/s\""));
    // A relative path is refused and changes nothing.
    auto [s, b] =
        call("PUT", "/api/v1/messages/topics/dA==/forward", R"({"socketPath":"run/s.sock"})");
    // 400 and not 422: the body has the right shape, and it is the value that is refused.
    EXPECT_EQ(s, 400u);
    EXPECT_THAT(b, HasSubstr("absolute"));
    // The socket set before the refused request is still there.
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dA==/forward"), Answer(200, "\"/tmp/s\""));

    // An unconfigured topic has no socket to set or remove: 404, and it stays unconfigured.
    EXPECT_EQ(call("PUT", "/api/v1/messages/topics/dQ==/forward", R"({"socketPath":"/tmp/s"})"),
              Answer(404, ""));
    EXPECT_EQ(call("DELETE", "/api/v1/messages/topics/dQ==/forward"), Answer(404, ""));
    // Null alone would not show that the topic is unconfigured; the two 404 answers above do.
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dQ==/forward"), Answer(200, "null"));
}

// Runs each of seven routes with each of six malformed topics, 42 requests in all. The bodies and
// subnets are valid, so the topic is the only reason for a 400.
TEST_F(TopicsTest, TopicsThatAreNotStrictBase64Are400WithoutABody) {
    // With dA== configured, a decoder that accepted "dA" or "dA=" would reach a real topic, and
    // the requests would answer something other than 400 or change its state.
    EXPECT_EQ(call("POST", "/api/v1/messages/topics", "[116]"), Answer(201, ""));
    // The suffix follows the topic in the path; an empty one addresses the topic itself.
    struct Route {
        const char* method;
        const char* suffix;
        std::optional<std::string> body;
    } routes[] = {
        {"DELETE", "", std::nullopt},
        {"GET", "/sources", std::nullopt},
        {"POST", "/sources", R"({"subnet":"400:1::/64"})"},
        {"DELETE", "/sources/400:1::%2F64", std::nullopt},
        {"GET", "/forward", std::nullopt},
        {"PUT", "/forward", R"({"socketPath":"/tmp/s"})"},
        {"DELETE", "/forward", std::nullopt},
    };
    // "dA==" without its padding, with one "=" too many, URL-safe symbols, a non-zero last
    // symbol, a space.
    for (const char* topic : {"dA", "dA%3D", "dA%3D%3D%3D", "-_8%3D", "dB%3D%3D", "d%20%3D%3D"}) {
        for (const auto& r : routes) {
            // Names the method, topic and suffix, since the expectation below is shared by all the
            // combinations.
            SCOPED_TRACE(std::string(r.method) + " " + topic + r.suffix);
            EXPECT_EQ(
                call(r.method, std::string("/api/v1/messages/topics/") + topic + r.suffix, r.body),
                Answer(400, ""));
        }
    }
    // Nothing changed.
    EXPECT_EQ(call("GET", "/api/v1/messages/topics"), Answer(200, R"(["dA=="])"));
    // The POST route offered 400:1::/64 under each spelling, so an empty list shows that none of
    // them was taken for dA==.
    EXPECT_EQ(call("GET", "/api/v1/messages/topics/dA==/sources"), Answer(200, "[]"));
}

}  // namespace
}  // namespace ravelnet::api::testing
