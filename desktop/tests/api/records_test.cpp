#include "ravelnet/desktop/records.hpp"

#include <gtest/gtest.h>

namespace ravelnet::desktop {
namespace {

template <class T>
std::string read_error(std::string_view text) {
    auto r = api::from_json_text<T>(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().to_string();
}

// Peers are read with the API's reader: the page is given five of the seven fields, and a peer
// the daemon would never send fails the whole list.
TEST(Records, PeerInfoReadsTheDaemonsPeerAndKeepsFiveFields) {
    auto peers = api::from_json_text<std::vector<PeerInfo>>(
        R"([{"endpoint":{"proto":"tcp","socketAddr":"[::1]:9651"},"type":"static",)"
        R"("connectionState":"alive","txBytes":0,"rxBytes":0,"discovered":5,"lastConnected":null},)"
        R"({"type":"inbound","endpoint":{"proto":"quic","socketAddr":"1.2.3.4:1"},"zz":1,)"
        R"("connectionState":"dead","txBytes":7,"rxBytes":9,"discovered":1,"lastConnected":3}])");
    ASSERT_TRUE(peers) << peers.error().to_string();
    ASSERT_EQ(peers->size(), 2u);
    EXPECT_EQ(Json((*peers)[0]).dump(),
              R"({"endpoint":{"proto":"tcp","socketAddr":"[::1]:9651"},"type":"static",)"
              R"("connectionState":"alive","txBytes":0,"rxBytes":0})");
    EXPECT_EQ(Json((*peers)[1]).dump(),
              R"({"endpoint":{"proto":"quic","socketAddr":"1.2.3.4:1"},"type":"inbound",)"
              R"("connectionState":"dead","txBytes":7,"rxBytes":9})");

    const std::string endpoint = R"("endpoint":{"proto":"tcp","socketAddr":"[::1]:9651"})";
    struct Case {
        std::string peer;
        const char* error;
    };
    const Case cases[] = {
        {"{" + endpoint + R"(,"type":"static","connectionState":"alive","discovered":5})",
         "missing field `txBytes`"},
        {"{" + endpoint +
             R"(,"type":"static","connectionState":"Alive","txBytes":0,"rxBytes":0,"discovered":5})",
         "unknown variant `Alive`"},
        {R"({"endpoint":{"proto":"ftp","socketAddr":"[::1]:9651"},"type":"static",)"
         R"("connectionState":"alive","txBytes":0,"rxBytes":0,"discovered":5})",
         "unknown variant `ftp`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        const auto error = read_error<std::vector<PeerInfo>>("[" + c.peer + "]");
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(Records, AggregatedStatsCountsExactStatesAndSaturates) {
    auto peer = [](std::string state, std::uint64_t tx, std::uint64_t rx) {
        PeerInfo p;
        p.connection_state = std::move(state);
        p.tx_bytes = tx;
        p.rx_bytes = rx;
        return p;
    };
    const auto max = std::numeric_limits<std::uint64_t>::max();
    const auto s = aggregate({peer("alive", max, 1), peer("alive", 1, 2), peer("connecting", 0, 3),
                              peer("dead", 0, 0), peer("Alive", 0, 0)});
    EXPECT_EQ(Json(s).dump(), R"({"peersTotal":5,"peersAlive":2,"peersConnecting":1,"peersDead":1,)"
                              R"("txBytes":18446744073709551615,"rxBytes":6})");
    EXPECT_EQ(Json(aggregate({})).dump(),
              R"({"peersTotal":0,"peersAlive":0,"peersConnecting":0,"peersDead":0,)"
              R"("txBytes":0,"rxBytes":0})");
}

// Routes are the API's records: the metric is a u16 or "infinite", and anything else fails the
// whole list with the reader's text.
TEST(Records, RouteMetricForms) {
    auto routes = api::from_json_text<std::vector<Route>>(
        R"([{"subnet":"400::/64","nextHop":"TCP [::1]:1","metric":"infinite","seqno":3},)"
        R"({"subnet":"401::/64","nextHop":"x","metric":96,"seqno":0}])");
    ASSERT_TRUE(routes) << routes.error().to_string();
    EXPECT_EQ(Json(*routes).dump(),
              R"([{"subnet":"400::/64","nextHop":"TCP [::1]:1","metric":"infinite","seqno":3},)"
              R"({"subnet":"401::/64","nextHop":"x","metric":96,"seqno":0}])");
    struct Case {
        const char* metric;
        const char* error;
    };
    const Case cases[] = {
        {"-1", "invalid type: integer `-1`, expected a string or a u16"},
        {"1.5", "invalid type: floating point `1.5`, expected a string or a u16"},
        {"null", "invalid type: null, expected a string or a u16"},
        {"true", "invalid type: boolean `true`, expected a string or a u16"},
        {"[]", "invalid type: sequence, expected a string or a u16"},
        {"{}", "invalid type: map, expected a string or a u16"},
        // The API's own texts, as its servers answer them too.
        {"65536",
         "invalid value: integer `65536`, expected expected a non-negative integer "
         "within the range of u16"},
        {R"("Infinite")", R"(invalid value: string "Infinite", expected expected 'infinite')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metric);
        const auto text =
            std::string(R"([{"subnet":"a","nextHop":"b","metric":)") + c.metric + R"(,"seqno":1}])";
        const auto error = read_error<std::vector<Route>>(text);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(Records, ReadFailures) {
    struct Case {
        const char* name;
        std::function<std::string()> error;
        std::string starts_with;
    };
    const Case cases[] = {
        {"queried expiration number",
         [] { return read_error<QueriedSubnet>(R"({"subnet":"a","expiration":5})"); },
         "invalid type: integer `5`, expected a string"},
        {"receipt id twice",
         [] {
             return read_error<PushMessageReceipt>(
                 R"({"id":"0123456789abcdef","id":"0123456789abcdef"})");
         },
         "duplicate field `id`"},
        {"receipt empty", [] { return read_error<PushMessageReceipt>("{}"); },
         "missing field `id`"},
        {"receipt id not 16 digits", [] { return read_error<PushMessageReceipt>(R"({"id":"1"})"); },
         "Message ID is 16 characters long"},
        {"node info without key",
         [] { return read_error<NodeInfo>(R"({"nodeSubnet":"400::/64"})"); },
         "missing field `nodePubkey`"},
        {"node info key not hex",
         [] {
             return read_error<NodeInfo>(R"({"nodeSubnet":"400::/64","nodePubkey":")" +
                                         std::string(64, 'g') + R"("})");
         },
         "PublicKey is not valid hex"},
        {"route seqno above u16",
         [] {
             return read_error<Route>(R"({"subnet":"a","nextHop":"b","metric":1,"seqno":65536})");
         },
         "invalid value: integer `65536`"},
        {"message without payload",
         [] {
             return read_error<IncomingMessage>(R"({"id":"0011223344556677","srcIp":"400::1",)"
                                                R"("srcPk":")" +
                                                std::string(64, 'a') +
                                                R"(","dstIp":"400::2","dstPk":")" +
                                                std::string(64, 'b') + R"("})");
         },
         "missing field `payload`"},
        {"message id not 16 digits",
         [] {
             return read_error<IncomingMessage>(R"({"id":"1","srcIp":"400::1","srcPk":"a",)"
                                                R"("dstIp":"400::2","dstPk":"b","payload":""})");
         },
         "Message ID is 16 characters long"},
        {"status array", [] { return read_error<MessageStatus>("[1]"); },
         "invalid type: sequence, expected struct MessageStatus"},
        {"peer array element not an object",
         [] { return read_error<std::vector<PeerInfo>>("[5]"); },
         "invalid type: integer `5`, expected struct PeerStats"},
        {"peers not an array", [] { return read_error<std::vector<PeerInfo>>("{}"); },
         "invalid type: map, expected a sequence"},
        {"negative counter",
         [] {
             return read_error<PeerInfo>(
                 R"({"endpoint":{"proto":"tcp","socketAddr":"[::1]:1"},"type":"static",)"
                 R"("connectionState":"alive","txBytes":-1})");
         },
         "invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = c.error();
        EXPECT_EQ(text.substr(0, c.starts_with.size()), c.starts_with) << text;
        EXPECT_NE(text.find(" at line "), std::string::npos) << text;
    }
}

TEST(Records, IncomingMessageWithoutTopicReachesThePageWithAnEmptyTopic) {
    const std::string keys = R"("srcPk":")" + std::string(64, 'a') + R"(","dstIp":"400::2",)" +
                             R"("dstPk":")" + std::string(64, 'b') + R"(",)";
    auto m = api::from_json_text<IncomingMessage>(R"({"id":"0011223344556677","srcIp":"400::1",)" +
                                                  keys + R"("payload":"aGk="})");
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(Json(*m).dump(), R"({"id":"0011223344556677","srcIp":"400::1",)" + keys +
                                   R"("topic":"","payload":"aGk="})");
    // With a topic, every text reaches the page as the daemon wrote it.
    auto t = api::from_json_text<IncomingMessage>(R"({"id":"0011223344556677","srcIp":"400::1",)" +
                                                  keys + R"("topic":"dA==","payload":""})");
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(Json(*t).dump(), R"({"id":"0011223344556677","srcIp":"400::1",)" + keys +
                                   R"("topic":"dA==","payload":""})");
}

TEST(Records, MessageStatusKeepsEveryKey) {
    auto s = api::from_json_text<MessageStatus>(R"({"dst":"x","state":{"a":[1]},"zzz":null})");
    ASSERT_TRUE(s);
    EXPECT_EQ(Json(*s).dump(), R"({"dst":"x","state":{"a":[1]},"zzz":null})");
}

TEST(Records, MessageDestinationForms) {
    auto pk = api::from_json_value<MessageDestination>(Json::parse(R"({"pk":"ab"})"));
    ASSERT_TRUE(pk);
    EXPECT_EQ(Json(*pk).dump(), R"({"pk":"ab"})");
    auto ip = api::from_json_value<MessageDestination>(Json::parse(R"({"ip":"400::1"})"));
    ASSERT_TRUE(ip);
    EXPECT_EQ(Json(PushMessageBody{*ip, "", "cA=="}).dump(),
              R"({"dst":{"ip":"400::1"},"topic":"","payload":"cA=="})");
    for (const char* bad : {R"({"ip":"a","pk":"b"})", R"({"xx":"a"})", "{}", R"("ip")"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(api::from_json_value<MessageDestination>(Json::parse(bad)));
    }
    auto unknown = api::from_json_value<MessageDestination>(Json::parse(R"({"xx":"a"})"));
    EXPECT_EQ(unknown.error().message(), "unknown variant `xx`, expected `ip` or `pk`");
}

TEST(Records, WrittenBodies) {
    EXPECT_EQ(Json(ForwardBody{"/run/s.sock"}).dump(), R"({"socket_path":"/run/s.sock"})");
    EXPECT_EQ(Json(DefaultAction{false}).dump(), R"({"accept":false})");
    EXPECT_EQ(Json(SourceBody{"400::/64"}).dump(), R"({"subnet":"400::/64"})");
    EXPECT_EQ(Json(AddPeerBody{"tcp://1.2.3.4:5"}).dump(), R"({"endpoint":"tcp://1.2.3.4:5"})");
    EXPECT_EQ(Json(RoutesSnapshot{}).dump(), R"({"selected":[],"fallback":[],"queried":[]})");
}

// The daemon answers a key lookup under "NodePubKey", the key the page is given too.
TEST(Records, PubkeyLookupReadsTheDaemonsKey) {
    const std::string key = std::string(32, 'a') + std::string(32, 'F');
    auto p = api::from_json_text<PubkeyLookup>(R"({"NodePubKey":")" + key + R"("})");
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(Json(*p).dump(),
              R"({"NodePubKey":")" + std::string(32, 'a') + std::string(32, 'f') + R"("})");
    const auto other_spelling = read_error<PubkeyLookup>(R"({"publicKey":")" + key + R"("})");
    EXPECT_EQ(other_spelling.rfind("missing field `NodePubKey`", 0), 0u) << other_spelling;
}

}  // namespace
}  // namespace ravelnet::desktop
