// The message endpoints on one node: sending to an address nobody answers for, the status of
// what was sent, replies, the inbox read with its time-out, and the rejections of bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "ravelnet/api/base64.hpp"
#include "rest_support.hpp"

namespace ravelnet::api::testing {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kSend = R"({"dst":{"ip":"400::1"},"payload":"aGVsbG8="})";

std::string id_of(const std::string& body) {
    return nlohmann::json::parse(body).at("id").get<std::string>();
}

class MessageTest : public ::testing::Test {
  protected:
    Runtime runtime_;
    TestNode& node_ = runtime_.add_node();

    Result<HttpClientResponse, Error> post_json(const std::string& path, const std::string& body,
                                                std::chrono::milliseconds timeout = 10s) {
        return node_.call("POST", path, body, timeout);
    }
};

TEST_F(MessageTest, PushAnswersTheNewIdAndItsStatus) {
    auto pushed = post_json("/api/v1/messages", kSend);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->status, 201u);
    EXPECT_THAT(pushed->body, MatchesRegex(R"(\{"id":"[0-9a-f]{16}"\})"));

    auto status = node_.call("GET", "/api/v1/messages/status/" + id_of(pushed->body));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200u);
    EXPECT_THAT(status->body, MatchesRegex(R"(\{"dst":"400::1","state":("pending"|"aborted"|)"
                                           R"(\{"sending":.*\}),"created":[0-9]+,)"
                                           R"("deadline":[0-9]+,"msgLen":5\})"));
    const auto info = nlohmann::json::parse(status->body);
    EXPECT_EQ(info["deadline"].get<std::int64_t>() - info["created"].get<std::int64_t>(), 300);
}

TEST_F(MessageTest, ADestinationByKeyGoesToTheKeysOverlayAddress) {
    const auto pk = SecretKey().public_key();
    auto pushed =
        post_json("/api/v1/messages", R"({"dst":{"pk":")" + pk.to_string() + R"("},"payload":""})");
    ASSERT_TRUE(pushed);
    ASSERT_EQ(pushed->status, 201u);
    auto status = node_.call("GET", "/api/v1/messages/status/" + id_of(pushed->body));
    ASSERT_TRUE(status);
    const auto info = nlohmann::json::parse(status->body);
    EXPECT_EQ(info["dst"], pk.address().to_string());
    EXPECT_EQ(info["msgLen"], 0);
}

// A node may message its own address: the message reaches its own inbox, with the node's own
// key as the sender, and the sender's status follows it to "read".
TEST_F(MessageTest, AMessageToTheOwnAddressReachesTheOwnInbox) {
    const auto own = node_.node->node_address().to_string();
    auto pushed =
        post_json("/api/v1/messages", R"({"dst":{"ip":")" + own + R"("},"payload":"aGVsbG8="})");
    ASSERT_TRUE(pushed);
    ASSERT_EQ(pushed->status, 201u);
    const auto id = id_of(pushed->body);

    auto received = node_.call("GET", "/api/v1/messages?timeout=10", std::nullopt, 15s);
    ASSERT_TRUE(received);
    ASSERT_EQ(received->status, 200u) << received->body;
    const auto message = nlohmann::json::parse(received->body);
    EXPECT_EQ(message["id"], id);
    EXPECT_EQ(message["srcIp"], own);
    EXPECT_EQ(message["dstIp"], own);
    EXPECT_EQ(message["srcPk"], node_.node->node_public_key().to_string());
    EXPECT_EQ(message["payload"], "aGVsbG8=");
    EXPECT_TRUE(eventually([&] {
        auto s = node_.call("GET", "/api/v1/messages/status/" + id);
        return s && s->body.find(R"("state":"read")") != std::string::npos;
    }));
}

// Exactly once: a peek, then the take by id. The take tells the sender "read"; a second take,
// an id the inbox never held and an id that does not read answer without touching the inbox.
TEST_F(MessageTest, APeekedMessageIsTakenByItsId) {
    const auto own = node_.node->node_address().to_string();
    auto pushed =
        post_json("/api/v1/messages", R"({"dst":{"ip":")" + own + R"("},"payload":"aGVsbG8="})");
    ASSERT_TRUE(pushed);
    const auto id = id_of(pushed->body);
    auto peeked = node_.call("GET", "/api/v1/messages?peek=true&timeout=10", std::nullopt, 15s);
    ASSERT_TRUE(peeked);
    ASSERT_EQ(peeked->status, 200u) << peeked->body;
    EXPECT_EQ(id_of(peeked->body), id);

    struct Case {
        const char* name;
        std::string target;
        unsigned status;
    };
    const Case before[] = {
        {"never there", "/api/v1/messages/0123456789abcdef", 404},
        {"not an id", "/api/v1/messages/0123", 400},
    };
    for (const auto& c : before) {
        SCOPED_TRACE(c.name);
        auto r = node_.call("DELETE", c.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
    }
    auto status = node_.call("GET", "/api/v1/messages/status/" + id);
    ASSERT_TRUE(status);
    EXPECT_EQ(nlohmann::json::parse(status->body)["state"], "received");

    auto taken = node_.call("DELETE", "/api/v1/messages/" + id);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 204u);
    EXPECT_TRUE(eventually([&] {
        auto s = node_.call("GET", "/api/v1/messages/status/" + id);
        return s && s->body.find(R"("state":"read")") != std::string::npos;
    }));
    auto again = node_.call("DELETE", "/api/v1/messages/" + id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404u);
    auto empty = node_.call("GET", "/api/v1/messages");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204u);
}

// The largest payload the message stack takes is pushed (and replied); one byte more is refused
// with 413 and the reason, before anything is sent.
TEST_F(MessageTest, PayloadsUpToTheStacksLimitArePushedLargerOnesRefused) {
    const std::size_t max = 16 * 1024 * 1024;
    const auto body = [](std::size_t n) {
        return R"({"dst":{"ip":"400::1"},"payload":")" + base64::encode(std::string(n, 'x')) +
               R"("})";
    };
    auto fits = post_json("/api/v1/messages", body(max), 60s);
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(fits->status, 201u) << fits->body.substr(0, 200);
    for (const std::string path : {"/api/v1/messages", "/api/v1/messages/reply/0123456789abcdef"}) {
        SCOPED_TRACE(path);
        auto over = post_json(path, body(max + 1), 60s);
        ASSERT_TRUE(over) << over.error().message;
        EXPECT_EQ(over->status, 413u);
        EXPECT_THAT(over->body, StartsWith("message too large"));
    }
}

TEST_F(MessageTest, TopicsUpTo255BytesArePushed) {
    const auto topic = [](std::size_t n) {
        return api::base64::encode(std::vector<std::uint8_t>(n, 't'));
    };
    auto ok = post_json("/api/v1/messages",
                        R"({"dst":{"ip":"400::1"},"topic":")" + topic(255) + R"(","payload":""})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 201u);
    auto refused = post_json("/api/v1/messages", R"({"dst":{"ip":"400::1"},"topic":")" +
                                                     topic(256) + R"(","payload":""})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400u);
    EXPECT_EQ(refused->body, "");
    auto refused_waiting =
        post_json("/api/v1/messages?reply_timeout=5",
                  R"({"dst":{"ip":"400::1"},"topic":")" + topic(256) + R"(","payload":""})");
    ASSERT_TRUE(refused_waiting);
    EXPECT_EQ(refused_waiting->status, 400u);
}

TEST_F(MessageTest, AReplyThatDoesNotComeIs408WithTheId) {
    auto zero = post_json("/api/v1/messages?reply_timeout=0", kSend);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->status, 408u);
    EXPECT_THAT(zero->body, MatchesRegex(R"(\{"id":"[0-9a-f]{16}"\})"));
    // The id is that of a message the node knows.
    EXPECT_EQ(node_.call("GET", "/api/v1/messages/status/" + id_of(zero->body))->status, 200u);

    const auto start = std::chrono::steady_clock::now();
    auto one = post_json("/api/v1/messages?reply_timeout=1&other=x", kSend);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 408u);
    EXPECT_THAT(one->body, MatchesRegex(R"(\{"id":"[0-9a-f]{16}"\})"));
    EXPECT_GE(waited, 900ms);
}

TEST_F(MessageTest, StatusOfUnknownAndMalformedIds) {
    auto unknown = node_.call("GET", "/api/v1/messages/status/0123456789abcdef");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404u);
    EXPECT_EQ(unknown->body, "");
    struct Case {
        const char* id;
        const char* text;
    } cases[] = {
        {"0123456789abcde", "Invalid URL: Message ID is 16 characters long"},
        {"0123456789abcdef0", "Invalid URL: Message ID is 16 characters long"},
        {"0123456789abcdeg", "Invalid URL: MessageID is not valid hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = node_.call("GET", std::string("/api/v1/messages/status/") + c.id);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400u);
        EXPECT_EQ(r->body, c.text);
        auto reply = post_json(std::string("/api/v1/messages/reply/") + c.id, kSend);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400u);
        EXPECT_EQ(reply->body, c.text);
    }
}

TEST_F(MessageTest, ReplyAnswers204ForAnyWellFormedId) {
    auto r = post_json("/api/v1/messages/reply/0123456789abcdef",
                       R"({"dst":{"ip":"400::1"},"topic":"dA==","payload":"aGk="})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204u);
    EXPECT_EQ(r->body, "");
    // The reply is an outgoing message under that id.
    auto status = node_.call("GET", "/api/v1/messages/status/0123456789abcdef");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200u);
}

TEST_F(MessageTest, BodiesAndQueriesThatDoNotReadAreRejectedBeforeAnythingIsSent) {
    constexpr const char* kShape = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        unsigned status;
        std::string text;
    } cases[] = {
        {"missing payload", "/api/v1/messages", R"({"dst":{"ip":"400::1"}})", 422,
         std::string(kShape) + "missing field `payload` at line 1 column 23"},
        {"missing dst", "/api/v1/messages/reply/0123456789abcdef", R"({"payload":""})", 422,
         std::string(kShape) + "missing field `dst` at line 1 column 14"},
        {"unpadded payload", "/api/v1/messages", R"({"dst":{"ip":"400::1"},"payload":"aGk"})", 422,
         std::string(kShape) + "payload: Invalid padding at line 1 column 38"},
        {"url-safe topic", "/api/v1/messages",
         R"({"dst":{"ip":"400::1"},"topic":"-_8=","payload":""})", 422,
         std::string(kShape) + "topic: Invalid symbol 45, offset 0. at line 1 column 37"},
        {"bare form name", "/api/v1/messages", R"({"dst":"ip","payload":""})", 422,
         std::string(kShape) + "dst: invalid type: unit variant, expected newtype variant at "
                               "line 1 column 11"},
        {"two forms", "/api/v1/messages", R"({"dst":{"ip":"400::1","pk":"00"},"payload":""})", 400,
         "Failed to parse the request body as JSON: dst: expected value at line 1 column 21"},
        {"bad address", "/api/v1/messages", R"({"dst":{"ip":"400::g"},"payload":""})", 422,
         std::string(kShape) + "dst.ip: invalid IP address syntax at line 1 column 21"},
        {"not json", "/api/v1/messages", "{dst}", 400, ""},
        {"bad reply_timeout", "/api/v1/messages?reply_timeout=soon", kSend, 400,
         "Failed to deserialize query string: invalid digit found in string"},
        {"negative reply_timeout", "/api/v1/messages?reply_timeout=-1", kSend, 400,
         "Failed to deserialize query string: invalid digit found in string"},
        {"repeated reply_timeout", "/api/v1/messages?reply_timeout=1&reply_timeout=2", kSend, 400,
         "Failed to deserialize query string: duplicate field `reply_timeout`"},
        {"huge reply_timeout", "/api/v1/messages?reply_timeout=18446744073709551616", kSend, 400,
         "Failed to deserialize query string: number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post_json(c.path, c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (!c.text.empty()) {
            EXPECT_EQ(r->body, c.text);
        } else if (c.status == 400) {
            EXPECT_THAT(r->body, StartsWith("Failed to parse the request body as JSON"));
        } else {
            EXPECT_THAT(r->body, StartsWith(kShape));
        }
    }
    const auto raw =
        node_.raw(std::string("POST /api/v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Length: ") +
                  std::to_string(std::strlen(kSend)) + "\r\nConnection: close\r\n\r\n" + kSend);
    EXPECT_EQ(status_of(raw), 415u);
    EXPECT_EQ(body_of(raw), "Expected request with `Content-Type: application/json`");
}

TEST_F(MessageTest, AnEmptyInboxAnswers204AtOnceOrAfterTheTimeout) {
    auto start = std::chrono::steady_clock::now();
    auto now = node_.call("GET", "/api/v1/messages");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->status, 204u);
    EXPECT_EQ(now->body, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);

    // While one read waits, the rest of the API answers.
    start = std::chrono::steady_clock::now();
    auto waiting = std::async(std::launch::async, [&] {
        return node_.call("GET", "/api/v1/messages?timeout=2&peek=true");
    });
    std::this_thread::sleep_for(200ms);
    const auto info_start = std::chrono::steady_clock::now();
    auto info = node_.call("GET", "/api/v1/admin");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - info_start, 1s);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

    auto later = waiting.get();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 204u);
    EXPECT_EQ(later->body, "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
}

TEST_F(MessageTest, TheLargestTimeoutWaitsRatherThanOverflowing) {
    // "Forever" as the command-line client asks for it: the read must still be waiting when
    // the client gives up.
    auto r =
        node_.call("GET", "/api/v1/messages?timeout=18446744073709551615", std::nullopt, 1500ms);
    EXPECT_FALSE(r) << "answered " << r->status;
    auto push = post_json("/api/v1/messages?reply_timeout=18446744073709551615", kSend, 1500ms);
    EXPECT_FALSE(push) << "answered " << push->status;
}

TEST_F(MessageTest, InboxQueriesThatDoNotReadAre400) {
    constexpr const char* kQuery = "Failed to deserialize query string: ";
    struct Case {
        const char* query;
        std::string text;
    } cases[] = {
        {"peek=yes", std::string(kQuery) + "provided string was not `true` or `false`"},
        {"peek", std::string(kQuery) + "provided string was not `true` or `false`"},
        {"peek=true&peek=false", std::string(kQuery) + "duplicate field `peek`"},
        {"timeout=1.5", std::string(kQuery) + "invalid digit found in string"},
        {"timeout=", std::string(kQuery) + "cannot parse integer from empty string"},
        // An unescaped '+' of base64 reads as a space.
        {"topic=+/8=", std::string(kQuery) + "Invalid symbol 32, offset 0."},
        {"topic=dA", std::string(kQuery) + "Invalid padding"},
        {"topic=dA%3D%3D&topic=dA%3D%3D", std::string(kQuery) + "duplicate field `topic`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = node_.call("GET", std::string("/api/v1/messages?") + c.query);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400u);
        EXPECT_EQ(r->body, c.text);
    }
    // Unknown keys are skipped.
    auto r = node_.call("GET", "/api/v1/messages?wait=5&timeout=0");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204u);
}

}  // namespace
}  // namespace ravelnet::api::testing
