// Two nodes linked over loopback TCP, each driven through its own REST server:
//
//     A (dials) ---- tcp ---- B (listens)
//
// routes, public keys and peers as A sees them, and messages from A to B and back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "rest_support.hpp"

namespace ravelnet::api::testing {
namespace {

using ::testing::MatchesRegex;

std::string escape_regex(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr(".[]{}()*+?^$|\\", c) != nullptr) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The inner subnet supplies the network address and the outer one is built from it, so the text
// names the /64 and not one host in it: an address 400:1:2:3:4:5:6:7 gives 400:1:2:3::/64.
std::string subnet_of(const PublicKey& pk) {
    return Subnet::create(Subnet::create(asio::ip::address(pk.address()), 64)->network(), 64)
        ->to_string();
}

// The nodes are held as pointers because they are created in SetUp and not in the initialisers.
// The runtime owns them and keeps each in its own allocation, so b_ stays valid when adding A
// grows the list.
class TwoNodesTest : public ::testing::Test {
  protected:
    // B has to come first, since A needs B's listening port to dial it. If an assertion here
    // fails, GoogleTest skips the test body, so the tests can rely on both nodes and their routes.
    void SetUp() override {
        b_ = &runtime_.add_node();
        const auto endpoint = Endpoint::parse("tcp://127.0.0.1:" + std::to_string(b_->tcp_port));
        ASSERT_TRUE(endpoint);
        a_ = &runtime_.add_node({*endpoint});
        // Each has a selected route to the other.
        const auto sees = [](const TestNode& from, const TestNode& to) {
            // A failed request counts as "not yet", so the polling goes on.
            auto r = from.call("GET", "/api/v1/admin/routes/selected");
            return r && r->body.find(subnet_of(to.key.public_key())) != std::string::npos;
        };
        // Both directions are needed: A's messages travel one way, and replies and the news that a
        // message was read travel back.
        ASSERT_TRUE(eventually([&] { return sees(*a_, *b_) && sees(*b_, *a_); }))
            << "no routes between the nodes";
    }

    // Builds the JSON by hand, so that the topic key is absent, not null or empty, when no topic
    // is given. The payload and topic must already be base64, as they are inserted unchanged.
    std::string send_body(const std::string& payload_b64,
                          std::optional<std::string> topic_b64 = std::nullopt) const {
        std::string body = R"({"dst":{"ip":")" + b_pk().address().to_string() + R"("},)";
        if (topic_b64) {
            body += R"("topic":")" + *topic_b64 + R"(",)";
        }
        return body + R"("payload":")" + payload_b64 + R"("})";
    }

    PublicKey a_pk() const { return a_->key.public_key(); }
    PublicKey b_pk() const { return b_->key.public_key(); }

    // The received-message text of a message from A to B, up to its id.
    std::string received_regex(std::string_view id_regex, const std::string& rest) const {
        // The id goes in as a pattern, while `rest` is escaped and matched literally. MatchesRegex
        // compares the whole body, so `rest` has to run to the closing brace; in return, an extra
        // key makes the match fail.
        return R"(\{"id":")" + std::string(id_regex) + R"(","srcIp":")" +
               escape_regex(a_pk().address().to_string()) + R"(","srcPk":")" + a_pk().to_string() +
               R"(","dstIp":")" + escape_regex(b_pk().address().to_string()) + R"(","dstPk":")" +
               b_pk().to_string() + R"(",)" + escape_regex(rest);
    }

    // Sends from A and returns the id.
    std::string push(const std::string& body) const {
        auto r = a_->call("POST", "/api/v1/messages", body);
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 201u);
        // The sender's id is the one B shows for the message, which lets the tests find it again
        // in B's inbox.
        return nlohmann::json::parse(r->body).at("id").get<std::string>();
    }

    Runtime runtime_;
    TestNode* a_ = nullptr;
    TestNode* b_ = nullptr;
};

TEST_F(TwoNodesTest, RoutesPeersAndKeysAsANodeSeesThem) {
    auto selected = a_->call("GET", "/api/v1/admin/routes/selected");
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->status, 200u);
    // The brackets allow exactly one entry, so A must have selected B's subnet and nothing else.
    // Next hop, metric and sequence number vary between runs and are checked for form only.
    EXPECT_THAT(selected->body,
                MatchesRegex(R"(\[\{"subnet":")" + escape_regex(subnet_of(b_pk())) +
                             R"(","nextHop":"[^"]+","metric":[0-9]+,"seqno":[0-9]+\}\])"));
    EXPECT_EQ(a_->call("GET", "/api/v1/admin/routes/fallback")->body, "[]");

    auto key = a_->call("GET", "/api/v1/pubkey/" + b_pk().address().to_string());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->status, 200u);
    EXPECT_EQ(key->body, R"({"NodePubKey":")" + b_pk().to_string() + R"("})");
    // Any address inside B's subnet belongs to B.
    auto inside = a_->call(
        "GET", "/api/v1/pubkey/" + subnet_of(b_pk()).substr(0, subnet_of(b_pk()).find('/')) + "1");
    // The address asked for is the subnet's text up to the slash with a 1 added: 400:1:2:3::/64
    // gives 400:1:2:3::1.
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->body, R"({"NodePubKey":")" + b_pk().to_string() + R"("})");

    auto peers = a_->call("GET", "/api/v1/admin/peers");
    ASSERT_TRUE(peers);
    // A dialled B from its configuration, so the peer is static and is listed under B's listening
    // port.
    EXPECT_THAT(peers->body,
                MatchesRegex(R"(\[\{"endpoint":\{"proto":"tcp","socketAddr":"127\.0\.0\.1:)" +
                             std::to_string(b_->tcp_port) +
                             R"("\},"type":"static","connectionState":"alive",)"
                             R"("txBytes":[0-9]+,"rxBytes":[0-9]+,"discovered":[0-9]+,)"
                             R"("lastConnected":[0-9]+\}\])"));

    // A lookup of an address nobody announces starts a route query, which the listing shows
    // until it runs out and leaves a no-route marker.
    const std::string nobody = "400:dead:beef::1";
    auto pushed =
        a_->call("POST", "/api/v1/messages", R"({"dst":{"ip":")" + nobody + R"("},"payload":""})");
    // Only the exchange itself is checked; the push is here for the route lookup it causes.
    ASSERT_TRUE(pushed);
    // An empty string matches no entry, so a failed request only means another round of polling.
    const auto listed = [&](const char* path) {
        auto r = a_->call("GET", path);
        return r ? r->body : std::string();
    };
    // The optional 1 lets the subnet be printed with or without its host part.
    const std::string entry = R"(\[\{"subnet":"400:dead:beef::1?/64","expiration":"[0-9]+"\}\])";
    // Both listings are polled because the entry moves from one to the other, and a look at the
    // first alone could come too late.
    EXPECT_TRUE(eventually([&] {
        return ::testing::Matches(MatchesRegex(entry))(listed("/api/v1/admin/routes/queried")) ||
               ::testing::Matches(MatchesRegex(entry))(listed("/api/v1/admin/routes/no_route"));
    })) << listed("/api/v1/admin/routes/queried")
        << listed("/api/v1/admin/routes/no_route");
}

TEST_F(TwoNodesTest, AMessageIsPeekedThenTakenOutOfTheInbox) {
    const auto id = push(send_body("aGVsbG8=", "dA=="));
    const auto expected = received_regex(id, R"("topic":"dA==","payload":"aGVsbG8="})");
    // Waits up to ten seconds for the message to cross the link. The reads after it need no
    // timeout, as the message is already there.
    auto first = b_->call("GET", "/api/v1/messages?peek=true&timeout=10");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200u);
    EXPECT_THAT(first->body, MatchesRegex(expected));
    auto second = b_->call("GET", "/api/v1/messages?peek=true");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200u);
    EXPECT_EQ(second->body, first->body);
    // Without peek the read removes the message, so the same request afterwards answers 204.
    auto taken = b_->call("GET", "/api/v1/messages");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 200u);
    EXPECT_EQ(taken->body, first->body);
    auto gone = b_->call("GET", "/api/v1/messages");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 204u);

    // The sender learns that the message was read.
    EXPECT_TRUE(eventually([&] {
        auto s = a_->call("GET", "/api/v1/messages/status/" + id);
        return s && s->body.find(R"("state":"read")") != std::string::npos;
    }));
}

// The expected text goes straight from the addresses and keys to the payload, so a null or empty
// topic key would fail the match. It also covers an empty payload.
TEST_F(TwoNodesTest, AMessageWithoutTopicHasNoTopicKey) {
    const auto id = push(send_body(""));
    auto r = b_->call("GET", "/api/v1/messages?timeout=10");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_THAT(r->body, MatchesRegex(received_regex(id, R"("payload":""})")));
}

TEST_F(TwoNodesTest, ATopicFilterTakesTheFirstMessageOfThatTopic) {
    const auto first = push(send_body("MQ==", "dDE="));
    // The second message is sent only once the first is in B's inbox. That fixes their order, so
    // the filter has to pass over an older message to find the second.
    ASSERT_TRUE(eventually([&] {
        auto r = b_->call("GET", "/api/v1/messages?peek=true");
        return r && r->status == 200;
    }));
    const auto second = push(send_body("Mg==", "dDI="));
    // Peeking with a topic leaves the message; taking it with the topic removes it.
    auto t2 = b_->call("GET", "/api/v1/messages?peek=true&timeout=10&topic=dDI%3D");
    ASSERT_TRUE(t2);
    EXPECT_EQ(t2->status, 200u);
    EXPECT_THAT(t2->body,
                MatchesRegex(received_regex(second, R"("topic":"dDI=","payload":"Mg=="})")));
    auto taken = b_->call("GET", "/api/v1/messages?topic=dDI%3D");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 200u);
    EXPECT_THAT(taken->body,
                MatchesRegex(received_regex(second, R"("topic":"dDI=","payload":"Mg=="})")));
    // The first message is still waiting, but the filter must not fall back to it: no match is a
    // 204.
    auto again = b_->call("GET", "/api/v1/messages?topic=dDI%3D");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 204u);
    // An unfiltered read gets the older message, which the filtered reads left in place.
    auto rest = b_->call("GET", "/api/v1/messages");
    ASSERT_TRUE(rest);
    EXPECT_THAT(rest->body,
                MatchesRegex(received_regex(first, R"("topic":"dDE=","payload":"MQ=="})")));
}

TEST_F(TwoNodesTest, AWaitingReadAnswersAsSoonAsAMessageArrives) {
    // The read blocks, so it runs on its own thread while this one sends. The client's 30 s limit
    // exceeds the server's 20 s wait, so the client does not give up first.
    auto waiting = std::async(std::launch::async, [&] {
        return b_->call("GET", "/api/v1/messages?timeout=20", {}, 30s);
    });
    // Lets the read reach B and start waiting, so that the message arrives during the wait and not
    // before it.
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    const auto id = push(send_body("d2FpdA=="));
    auto r = waiting.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_THAT(r->body, MatchesRegex(received_regex(id, R"("payload":"d2FpdA=="})")));
    // Half of the 20 s wait: a read that answered only when its time ran out would miss this
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(TwoNodesTest, APushWaitsForItsReply) {
    // With reply_timeout the POST stays open until a reply comes, so it needs its own thread while
    // this one plays B's side.
    auto asking = std::async(std::launch::async, [&] {
        return a_->call("POST", "/api/v1/messages?reply_timeout=20", send_body("cGluZw=="), 30s);
    });
    auto question = b_->call("GET", "/api/v1/messages?timeout=20", {}, 30s);
    ASSERT_TRUE(question);
    ASSERT_EQ(question->status, 200u);
    const auto q = nlohmann::json::parse(question->body);
    // B's copy is the only source of the id at this point, because A's POST has not returned yet.
    const auto id = q.at("id").get<std::string>();
    EXPECT_EQ(q.at("payload"), "cGluZw==");

    // The id in the path ties the reply to the question, and the question's source address becomes
    // the destination.
    auto replied = b_->call(
        "POST", "/api/v1/messages/reply/" + id,
        R"({"dst":{"ip":")" + q.at("srcIp").get<std::string>() + R"("},"payload":"cG9uZw=="})");
    ASSERT_TRUE(replied);
    EXPECT_EQ(replied->status, 204u);

    auto answer = asking.get();
    ASSERT_TRUE(answer);
    // A push that waits answers 200 with the reply, where a plain push answers 201 with the id.
    EXPECT_EQ(answer->status, 200u);
    // The reply keeps the question's id, with source and destination swapped, and has no topic
    // key.
    EXPECT_EQ(answer->body, R"({"id":")" + id + R"(","srcIp":")" + b_pk().address().to_string() +
                                R"(","srcPk":")" + b_pk().to_string() + R"(","dstIp":")" +
                                a_pk().address().to_string() + R"(","dstPk":")" +
                                a_pk().to_string() + R"(","payload":"cG9uZw=="})");
}

}  // namespace
}  // namespace ravelnet::api::testing
