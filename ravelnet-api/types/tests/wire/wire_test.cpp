/*
 * Pins the JSON wire form of the admin, message and topic records in both directions. One group of
 * tests converts records to OrderedJson and compares the exact text, key order included. The next
 * writes and rereads records, and the rest feed accepted and rejected texts to the readers and
 * compare values or whole error messages. Small builders supply keys, ids, bytes and a sample
 * received message, and error_of and read_ok wrap from_json_text for the two outcomes. The last
 * tests cover the lossy conversion of socket paths and the base64 codecs that the byte fields use.
 */
#include <gtest/gtest.h>

#include "ravelnet/api/admin.hpp"
#include "ravelnet/api/binary.hpp"
#include "ravelnet/api/message.hpp"
#include "ravelnet/api/topics.hpp"

namespace ravelnet::api {
namespace {

using boost::asio::ip::make_address;

// Two different keys of 64 lower-case hex digits, so that a reader or writer that mixed up the
// source and destination keys would be noticed. Lower case matters, since the writers' output is
// compared with these strings directly.
const std::string kKeyHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kKeyHex2 = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

PublicKey key(const std::string& hex = kKeyHex) {
    return PublicKey::parse(hex).value();
}

// The text must be 16 hex digits, the length the id reader asks for.
MessageId mid(std::string_view hex) {
    return MessageId::from_hex(hex).value();
}

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// An instance such as error_of<Route> is a plain function from string_view to string. That lets
// the tables below store its address and mix record types in one list of cases.
template <class T>
std::string error_of(std::string_view text) {
    auto r = from_json_text<T>(text);
    return r ? "<ok>" : r.error().to_string_with_path();
}

template <class T>
T read_ok(std::string_view text) {
    auto r = from_json_text<T>(text);
    // EXPECT is used because ASSERT contains a bare return, which does not compile in a function
    // that returns a value. The streamed text is built only on failure, so r.error() is not
    // touched when r holds a value.
    EXPECT_TRUE(r.has_value()) << text << ": " << r.error().to_string_with_path();
    return r.value();
}

// Shows only that reader and writer agree: a key misspelt in both would still pass. The exact
// texts in WritersKeepTheKeyOrder cover that side, so a new record needs a case in both places.
template <class T>
void expect_round_trip(const T& value) {
    auto text = to_json_text(value);
    auto back = from_json_text<T>(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().to_string_with_path();
    EXPECT_EQ(*back, value) << text;
}

// The initialisers follow the member order: id, source address and key, destination address and
// key, topic, payload. The two addresses differ, as do the two keys, so swapped members change the
// text.
MessageReceiveInfo received(std::optional<std::vector<std::uint8_t>> topic) {
    return MessageReceiveInfo{
        mid("0102030405060708"), make_address("400:1::1"), key(),      make_address("400:2::1"),
        key(kKeyHex2),           std::move(topic),         bytes("hi")};
}

// The writers' key order is part of the wire form.
TEST(WireTypes, WritersKeepTheKeyOrder) {
    // The numbers are bytes sent, bytes received, the discovered time and the last connected time.
    // This peer has no last connected time and a link-local address with scope 3, which must come
    // back out as %3 inside the brackets.
    PeerStatsWire peer{Endpoint::parse("quic://[fe80::1%3]:9651").value(),
                       "static",
                       "dead",
                       0,
                       0,
                       5,
                       std::nullopt};
    PeerStatsWire alive{
        Endpoint::parse("tcp://192.0.2.7:9651").value(), "inbound", "alive", 10, 20, 30, 4};
    // The records turn into OrderedJson while the table is built, so the writers have already run
    // when the loop starts. OrderedJson keeps the order in which keys were added, so a writer that
    // adds its keys in another order fails here.
    struct Case {
        OrderedJson json;
        // Absent values are written in two ways: lastConnected stays as null, while topic is left
        // out altogether. A metric made by from_routing is "infinite" for 65535 and a plain number
        // for 7. Bytes are padded base64, so "hi", the bytes 0x68 0x69, becomes aGk=.
        std::string text;
    } cases[] = {
        {Info{"400:1234::/64", key()},
         R"({"nodeSubnet":"400:1234::/64","nodePubkey":")" + kKeyHex + "\"}"},
        {PubKey{key()}, R"({"NodePubKey":")" + kKeyHex + "\"}"},
        {AddPeer{"tcp://192.0.2.7:9651"}, R"({"endpoint":"tcp://192.0.2.7:9651"})"},
        {Route{"400::/64", "tcp 1", Metric::from_routing(65535), 3},
         R"({"subnet":"400::/64","nextHop":"tcp 1","metric":"infinite","seqno":3})"},
        {Route{"400::/64", "n", Metric::from_routing(7), 65535},
         R"({"subnet":"400::/64","nextHop":"n","metric":7,"seqno":65535})"},
        {QueriedSubnet{"400::/64", "0"}, R"({"subnet":"400::/64","expiration":"0"})"},
        {NoRouteSubnet{"400::/64", "12"}, R"({"subnet":"400::/64","expiration":"12"})"},
        {peer,
         R"({"endpoint":{"proto":"quic","socketAddr":"[fe80::1%3]:9651"},"type":"static",)"
         R"("connectionState":"dead","txBytes":0,"rxBytes":0,"discovered":5,"lastConnected":null})"},
        {alive,
         R"({"endpoint":{"proto":"tcp","socketAddr":"192.0.2.7:9651"},"type":"inbound",)"
         R"("connectionState":"alive","txBytes":10,"rxBytes":20,"discovered":30,"lastConnected":4})"},
        {MessageSendInfo{MessageDestination::by_ip(make_address("400::1")), std::nullopt,
                         bytes("hi")},
         R"({"dst":{"ip":"400::1"},"payload":"aGk="})"},
        {MessageSendInfo{MessageDestination::by_key(key()), bytes("t"), {}},
         R"({"dst":{"pk":")" + kKeyHex + R"("},"topic":"dA==","payload":""})"},
        {received(std::nullopt), R"({"id":"0102030405060708","srcIp":"400:1::1","srcPk":")" +
                                     kKeyHex + R"(","dstIp":"400:2::1","dstPk":")" + kKeyHex2 +
                                     R"(","payload":"aGk="})"},
        {received(bytes("abc")), R"({"id":"0102030405060708","srcIp":"400:1::1","srcPk":")" +
                                     kKeyHex + R"(","dstIp":"400:2::1","dstPk":")" + kKeyHex2 +
                                     R"(","topic":"YWJj","payload":"aGk="})"},
        {MessageIdReply{mid("00000000000000ff")}, R"({"id":"00000000000000ff"})"},
        {push_message_response_json(MessageIdReply{mid("0102030405060708")}),
         R"({"id":"0102030405060708"})"},
        {push_message_response_json(received(std::nullopt)), to_json_text(received(std::nullopt))},
        {DefaultTopicActionResponse{false}, R"({"accept":false})"},
        {DefaultTopicActionRequest{true}, R"({"accept":true})"},
        {TopicSourceRequest{"400::/7"}, R"({"subnet":"400::/7"})"},
        {TopicForwardSocketRequest{"/run/s.sock"}, R"({"socketPath":"/run/s.sock"})"},
        {topics_json({}), "[]"},
        {topics_json({{1, 2}, {}, bytes("abc")}), R"(["AQI=","","YWJj"])"},
        {forward_socket_json(std::nullopt), "null"},
        {forward_socket_json("/tmp/a\xff\xe2\x82z"), "\"/tmp/a\xEF\xBF\xBD\xEF\xBF\xBDz\""},
        {binary::serialize(bytes("f")), R"("Zg==")"},
        {optional_binary::serialize(std::nullopt), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_json_text(c.json), c.text);
    }
}

TEST(WireTypes, ReadersGetBackWhatWritersWrote) {
    expect_round_trip(Info{"400:1234::/64", key()});
    expect_round_trip(PubKey{key(kKeyHex2)});
    expect_round_trip(AddPeer{"quic://[::1]:1"});
    expect_round_trip(Route{"400::/64", "n", Metric::infinite(), 1});
    // 65534 is one below 65535, the value that from_routing turns into infinite, so this checks
    // that a metric right beside it keeps its number.
    expect_round_trip(Route{"400::/64", "n", Metric::finite(65534), 1});
    expect_round_trip(QueriedSubnet{"400::/64", "3"});
    expect_round_trip(NoRouteSubnet{"400::/64", "0"});
    // The peer type and connection state are strings here, but the reader accepts only the names
    // it knows, so a round trip needs real ones.
    expect_round_trip(PeerStatsWire{Endpoint::parse("tls://[fe80::1%3]:1").value(),
                                    "linkLocalDiscovery", "connecting", 1, 2, 3, std::nullopt});
    // The topic is present but empty, which is not the same as no topic. It is written as "" and
    // has to come back as an empty byte list rather than as nullopt.
    expect_round_trip(MessageSendInfo{MessageDestination::by_key(key()), bytes(""), bytes("x")});
    expect_round_trip(received(std::nullopt));
    expect_round_trip(received(bytes("\x00\xff")));
    expect_round_trip(MessageIdReply{mid("ffffffffffffffff")});
    expect_round_trip(DefaultTopicActionRequest{true});
    expect_round_trip(DefaultTopicActionResponse{true});
    expect_round_trip(TopicSourceRequest{"400::/7"});
    expect_round_trip(TopicForwardSocketRequest{"/s"});
}

TEST(WireTypes, ListsOfRecords) {
    std::vector<Route> routes{{"400:1::/64", "a", Metric::infinite(), 1},
                              {"400:2::/64", "b", Metric::finite(3), 2}};
    const std::string text = to_json_text(routes);
    EXPECT_EQ(text, R"([{"subnet":"400:1::/64","nextHop":"a","metric":"infinite","seqno":1},)"
                    R"({"subnet":"400:2::/64","nextHop":"b","metric":3,"seqno":2}])");
    // The list is read back element by element with the same reader as a single Route, so each
    // element may be in object or array form, as the mixed list below shows.
    EXPECT_EQ(read_ok<std::vector<Route>>(text), routes);
    EXPECT_EQ(to_json_text(std::vector<PeerStatsWire>{}), "[]");
    // The path starts with the element's index, here 1 for the second one. The position is the
    // closing brace of that element, byte 29, and not the end of the list.
    EXPECT_EQ(error_of<std::vector<Route>>(R"([["a","b",1,2],{"subnet":"a"}])"),
              "1: missing field `nextHop` at line 1 column 29");
    // The error for a container is placed before its opening bracket. Here nothing has been read
    // yet, so the column is 0.
    EXPECT_EQ(error_of<std::vector<QueriedSubnet>>("{}"),
              "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(WireTypes, MetricIsANumberOrInfinite) {
    // The reader does not apply the rule of from_routing: 65535 given as a number stays finite,
    // and only the word "infinite" gives the infinite metric.
    EXPECT_EQ(read_ok<Metric>("65535"), Metric::finite(65535));  // stays finite when read
    EXPECT_EQ(read_ok<Metric>("0"), Metric::finite(0));
    EXPECT_EQ(read_ok<Metric>(R"("infinite")"), Metric::infinite());
    EXPECT_EQ(Metric::finite(12).to_string(), "12");
    EXPECT_EQ(Metric::infinite().to_string(), "infinite");
    // A metric sorts bad numbers differently from a plain u16 field: -1 is an invalid type here,
    // while a u16 field calls it an invalid value. The repeated word in "expected expected"
    // belongs to the message and has to match exactly, because the comparison is on the whole
    // string.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"("Infinite")",
         R"(invalid value: string "Infinite", expected expected 'infinite' at line 1 column 10)"},
        {"-1", "invalid type: integer `-1`, expected a string or a u16 at line 1 column 2"},
        {"70000",
         "invalid value: integer `70000`, expected expected a non-negative integer within the "
         "range of u16 at line 1 column 5"},
        {"1.5",
         "invalid type: floating point `1.5`, expected a string or a u16 at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected a string or a u16 at line 1 column 4"},
        {"null", "invalid type: null, expected a string or a u16 at line 1 column 4"},
        {"[]", "invalid type: sequence, expected a string or a u16 at line 1 column 0"},
        {"{}", "invalid type: map, expected a string or a u16 at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of<Metric>(c.text), c.error);
    }
}

TEST(WireTypes, AdminRecordErrors) {
    // The read column picks the record type for each row. Key positions can be worked out:
    // {"NodePubKey":" takes 15 bytes, 64 digits end at byte 79 and the closing quote is byte 80.
    // That is why a key one digit short is reported at 79 and one digit too long at 81. A key of
    // the right length with a "g" in it passes the length check and fails as hex at 80.
    struct Case {
        std::string text;
        std::string (*read)(std::string_view);
        // Key names are matched by exact case, and the records differ in their spelling: PubKey
        // uses NodePubKey while Info uses nodePubkey. Merging the two would break one of them.
        std::string error;
    } cases[] = {
        {R"({"nodePubKey":")" + kKeyHex + "\"}", error_of<PubKey>,
         "missing field `NodePubKey` at line 1 column 81"},
        {R"({"NodePubKey":")" + kKeyHex.substr(1) + "\"}", error_of<PubKey>,
         "NodePubKey: Public key is 64 characters long at line 1 column 79"},
        {R"({"NodePubKey":")" + kKeyHex + "0\"}", error_of<PubKey>,
         "NodePubKey: Public key is 64 characters long at line 1 column 81"},
        {R"({"NodePubKey":")" + kKeyHex.substr(1) + "g\"}", error_of<PubKey>,
         "NodePubKey: PublicKey is not valid hex at line 1 column 80"},
        {R"({"NodePubKey":5})", error_of<PubKey>,
         "NodePubKey: invalid type: integer `5`, expected A hex encoded public key (64 "
         "characters) at line 1 column 15"},
        {R"({"endpoint":"x","extra":1})", error_of<AddPeer>, "<ok>"},
        {R"({"Endpoint":"x"})", error_of<AddPeer>, "missing field `endpoint` at line 1 column 16"},
        {"[]", error_of<AddPeer>,
         "invalid length 0, expected struct AddPeer with 1 element at line 1 column 2"},
        {"7", error_of<AddPeer>,
         "invalid type: integer `7`, expected struct AddPeer at line 1 column 1"},
        {R"(["400::/64","n",1])", error_of<Route>,
         "invalid length 3, expected struct Route with 4 elements at line 1 column 18"},
        {R"("route")", error_of<Route>,
         R"(invalid type: string "route", expected struct Route at line 1 column 7)"},
        {R"({"subnet":"a","nextHop":"b","metric":"Infinite","seqno":1})", error_of<Route>,
         R"(metric: invalid value: string "Infinite", expected expected 'infinite' at line 1 column 47)"},
        {R"({"subnet":"a","nextHop":"b","metric":1,"seqno":65536})", error_of<Route>,
         "seqno: invalid value: integer `65536`, expected u16 at line 1 column 52"},
        {R"(["a"])", error_of<QueriedSubnet>,
         "invalid length 1, expected struct QueriedSubnet with 2 elements at line 1 column 5"},
        {R"({"subnet":"a","expiration":0})", error_of<QueriedSubnet>,
         "expiration: invalid type: integer `0`, expected a string at line 1 column 28"},
        {"null", error_of<NoRouteSubnet>,
         "invalid type: null, expected struct NoRouteSubnet at line 1 column 4"},
        {R"({"subnet":"a","subnet":"a","expiration":"0"})", error_of<NoRouteSubnet>,
         "duplicate field `subnet` at line 1 column 22"},
        {R"({"nodeSubnet":"a"})", error_of<Info>, "missing field `nodePubkey` at line 1 column 18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.read(c.text), c.error);
    }
    // The array form takes the values in member order, so the third slot is the metric. It stays
    // finite at 65535, as it does when read alone.
    auto r = read_ok<Route>(R"(["400::/64","n",65535,2])");
    EXPECT_EQ(r.metric, Metric::finite(65535));
    auto a = read_ok<AddPeer>(R"(["tcp://[::1]:1"])");
    EXPECT_EQ(a.endpoint, "tcp://[::1]:1");
    std::string upper = kKeyHex;
    for (auto& c : upper) {
        // toupper needs a value that fits in unsigned char, and char may be signed, hence the
        // inner cast.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Upper-case digits give the same key, so the case of the hex text is not part of a key's
    // identity.
    EXPECT_EQ(read_ok<PubKey>(R"({"NodePubKey":")" + upper + "\"}").node_pub_key, key());
}

TEST(WireTypes, PeerStatsAndEndpoints) {
    const std::string ep = R"({"proto":"tcp","socketAddr":"192.0.2.7:9651"})";
    // lastConnected is left out and an unknown key is added. The first reads as no value, and the
    // second is skipped whatever it holds.
    auto p = read_ok<PeerStatsWire>(R"({"endpoint":)" + ep +
                                    R"(,"type":"static","connectionState":"alive","txBytes":1,)"
                                    R"("rxBytes":2,"discovered":3,"other":[1,2]})");
    EXPECT_FALSE(p.last_connected.has_value());
    EXPECT_EQ(p.endpoint, Endpoint::parse("tcp://192.0.2.7:9651").value());

    // The keys are in reverse order and the protocol is in its one-key object form. Both must give
    // the same endpoint as the URL text, including the scope 3 after the percent sign.
    auto e = read_ok<Endpoint>(R"({"socketAddr":"[fe80::1%3]:9651","proto":{"quic":null}})");
    EXPECT_EQ(e, Endpoint::parse("quic://[fe80::1%3]:9651").value());
    EXPECT_EQ(e.address().scope_id(), 3u);
    EXPECT_EQ(read_ok<Endpoint>(R"(["tls","1.2.3.4:5"])"),
              Endpoint::parse("tls://1.2.3.4:5").value());

    // Values are read in text order, before the check for missing fields. The row with type
    // "Static" also lacks connectionState, yet the bad type is what gets reported.
    struct Case {
        std::string text;
        std::string (*read)(std::string_view);
        // A path names array slots by number, so a bad protocol in an endpoint given as an array
        // is endpoint.0, not endpoint.proto. The array form of the peer record needs its seven
        // slots even though lastConnected may be absent from an object: six values fail, and a
        // null in the seventh is accepted.
        std::string error;
    } cases[] = {
        {R"({"proto":"Tcp","socketAddr":"1.2.3.4:1"})", error_of<Endpoint>,
         "proto: unknown variant `Tcp`, expected one of `tcp`, `tls`, `quic` at line 1 column 14"},
        {R"({"proto":"tcp","proto":"tcp","socketAddr":"1.2.3.4:1"})", error_of<Endpoint>,
         "duplicate field `proto` at line 1 column 22"},
        {R"({"proto":"tcp"})", error_of<Endpoint>,
         "missing field `socketAddr` at line 1 column 15"},
        {R"({"proto":"tcp","socketAddr":"1.2.3.4"})", error_of<Endpoint>,
         "socketAddr: invalid socket address syntax at line 1 column 37"},
        {R"({"proto":"tcp","socketAddr":9651})", error_of<Endpoint>,
         "socketAddr: invalid type: integer `9651`, expected socket address at line 1 column 32"},
        {R"(["tcp"])", error_of<Endpoint>,
         "invalid length 1, expected struct Endpoint with 2 elements at line 1 column 7"},
        {R"({"endpoint":["tcp","1.2.3.4:1"],"type":"Static"})", error_of<PeerStatsWire>,
         "type: unknown variant `Static`, expected one of `static`, `linkLocalDiscovery`, "
         "`inbound` at line 1 column 47"},
        {R"({"endpoint":["udp","1.2.3.4:1"]})", error_of<PeerStatsWire>,
         "endpoint.0: unknown variant `udp`, expected one of `tcp`, `tls`, `quic` at line 1 "
         "column 18"},
        {R"({"endpoint":["tcp","1.2.3.4:1"],"type":"inbound","connectionState":"up"})",
         error_of<PeerStatsWire>,
         "connectionState: unknown variant `up`, expected one of `alive`, `connecting`, `dead` "
         "at line 1 column 71"},
        {R"([["tcp","1.2.3.4:1"],"inbound","dead",1,2,3])", error_of<PeerStatsWire>,
         "invalid length 6, expected struct PeerStats with 7 elements at line 1 column 44"},
        {R"([["tcp","1.2.3.4:1"],"inbound","dead",1,2,3,null])", error_of<PeerStatsWire>, "<ok>"},
        {R"([["tcp","1.2.3.4:1"],"inbound","dead",-1,2,3,null])", error_of<PeerStatsWire>,
         "3: invalid value: integer `-1`, expected u64 at line 1 column 40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.read(c.text), c.error);
    }
}

TEST(WireTypes, MessageSendInfo) {
    auto m = read_ok<MessageSendInfo>(R"({"dst":{"ip":"400::5"},"payload":"aGk="})");
    EXPECT_EQ(m.dst, MessageDestination::by_ip(make_address("400::5")));
    EXPECT_FALSE(m.topic.has_value());
    EXPECT_EQ(m.payload, bytes("hi"));
    EXPECT_EQ(to_json_text(m), R"({"dst":{"ip":"400::5"},"payload":"aGk="})");

    m = read_ok<MessageSendInfo>(R"({"dst":{"pk":")" + kKeyHex + R"("},"payload":""})");
    EXPECT_TRUE(m.payload.empty());
    // A destination given by key still answers ip(), with the address that belongs to that key.
    EXPECT_EQ(m.dst.ip(), boost::asio::ip::address(key().address()));

    // A null topic means the same as a missing one, so the record reads with no topic at all
    // rather than an empty one.
    m = read_ok<MessageSendInfo>(R"({"dst":{"ip":"400::5"},"topic":null,"payload":""})");
    EXPECT_FALSE(m.topic.has_value());
    // The three slots are destination, topic and payload. "dA==" is the single byte "t". The
    // destination need not be IPv6.
    m = read_ok<MessageSendInfo>(R"([{"ip":"10.0.0.1"},"dA==","aGk="])");
    EXPECT_EQ(m.topic, bytes("t"));
    EXPECT_EQ(m.dst.ip(), make_address("10.0.0.1"));

    // dst must be an object with one key. The bare word "ip" is a known variant without its value,
    // which gives a different message from an unknown word. With both ip and pk present, reading
    // stops at byte 21, after the first value, where the closing brace was due.
    struct Case {
        const char* text;
        // The address under ip takes neither brackets nor a %scope, unlike a socket address in an
        // endpoint. Base64 must be padded, so "aGk" fails, and must use the standard alphabet: in
        // "aG-=" the symbol 45 is the code of "-", found at offset 2. A null is refused for
        // payload although topic accepts it.
        const char* error;
    } cases[] = {
        {R"({"dst":"ip","payload":""})",
         "dst: invalid type: unit variant, expected newtype variant at line 1 column 11"},
        {R"({"dst":"ipv6","payload":""})",
         "dst: unknown variant `ipv6`, expected `ip` or `pk` at line 1 column 13"},
        {R"({"dst":{"ip":"400::1","pk":"00"},"payload":""})",
         "dst: expected value at line 1 column 21"},
        {R"({"dst":{"ipv6":"400::1"},"payload":""})",
         "dst: unknown variant `ipv6`, expected `ip` or `pk` at line 1 column 14"},
        {R"({"dst":5,"payload":""})",
         "dst: invalid type: integer `5`, expected variant identifier at line 1 column 8"},
        {R"({"dst":["ip","400::1"],"payload":""})",
         "dst: invalid type: sequence, expected variant identifier at line 1 column 7"},
        {R"({"dst":null,"payload":""})",
         "dst: invalid type: null, expected variant identifier at line 1 column 11"},
        {R"({"dst":{"ip":"400::g"},"payload":""})",
         "dst.ip: invalid IP address syntax at line 1 column 21"},
        {R"({"dst":{"ip":"[400::1]"},"payload":""})",
         "dst.ip: invalid IP address syntax at line 1 column 23"},
        {R"({"dst":{"ip":"fe80::1%2"},"payload":""})",
         "dst.ip: invalid IP address syntax at line 1 column 24"},
        {R"({"dst":{"ip":4},"payload":""})",
         "dst.ip: invalid type: integer `4`, expected IP address at line 1 column 14"},
        {R"({"dst":{"pk":"00"},"payload":""})",
         "dst.pk: Public key is 64 characters long at line 1 column 17"},
        {R"({"payload":""})", "missing field `dst` at line 1 column 14"},
        {R"({"dst":{"ip":"400::1"}})", "missing field `payload` at line 1 column 23"},
        {R"({"dst":{"ip":"400::1"},"payload":"aGk"})",
         "payload: Invalid padding at line 1 column 38"},
        {R"({"dst":{"ip":"400::1"},"payload":"aG-="})",
         "payload: Invalid symbol 45, offset 2. at line 1 column 39"},
        {R"({"dst":{"ip":"400::1"},"payload":null})",
         "payload: invalid type: null, expected a string at line 1 column 37"},
        {R"({"dst":{"ip":"400::1"},"topic":"dA","payload":""})",
         "topic: Invalid padding at line 1 column 35"},
        {R"({"dst":{"ip":"400::1"},"topic":7,"payload":""})",
         "topic: invalid type: integer `7`, expected a string at line 1 column 32"},
        {R"({"dst":{"ip":"400::1"},"payload":"","payload":""})",
         "duplicate field `payload` at line 1 column 45"},
        {R"([{"ip":"400::1"},""])",
         "invalid length 2, expected struct MessageSendInfo with 3 elements at line 1 column 20"},
        {"true",
         "invalid type: boolean `true`, expected struct MessageSendInfo at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The comparison takes in path, wording and position together, so a row fails if just one
        // of them moves.
        EXPECT_EQ(error_of<MessageSendInfo>(c.text), c.error);
    }
}

TEST(WireTypes, ReceivedMessagesAndPushResponses) {
    const std::string full = to_json_text(received(bytes("abc")));
    // There is no tag to tell the two shapes apart, and a full message also holds an id. The
    // fuller shape has to win, or a received message would be cut down to its id.
    auto push = read_ok<PushMessageResponse>(full);
    ASSERT_TRUE(std::holds_alternative<MessageReceiveInfo>(push));
    EXPECT_EQ(std::get<MessageReceiveInfo>(push), received(bytes("abc")));
    // With nothing but an id the fuller shape cannot match, so the reply form is chosen.
    push = read_ok<PushMessageResponse>(R"({"id":"0102030405060708"})");
    ASSERT_TRUE(std::holds_alternative<MessageIdReply>(push));
    EXPECT_EQ(std::get<MessageIdReply>(push).id, mid("0102030405060708"));
    EXPECT_EQ(error_of<PushMessageResponse>("{}"),
              "data did not match any variant of untagged enum PushMessageResponse at line 1 "
              "column 2");
    // Once neither shape fits, the reasons of the single attempts are lost: an id that is too
    // short gives the general message and not the one about its length. The position is the end of
    // the object, byte 11.
    EXPECT_EQ(error_of<PushMessageResponse>(R"({"id":"01"})"),
              "data did not match any variant of untagged enum PushMessageResponse at line 1 "
              "column 11");

    // Read directly as MessageReceiveInfo, the same kind of text gives precise errors. An object
    // with just an id names srcIp, the first missing field in member order. The array form asks
    // for seven slots, although topic may be left out of an object.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"id":"0102030405060708"})", "missing field `srcIp` at line 1 column 25"},
        {R"({"id":"010203040506070"})", "id: Message ID is 16 characters long at line 1 column 23"},
        {R"({"id":"010203040506070g"})", "id: MessageID is not valid hex at line 1 column 24"},
        {R"({"id":1})",
         "id: invalid type: integer `1`, expected A hex encoded message id (16 characters) at "
         "line 1 column 7"},
        {R"(["0102030405060708","400::1"])",
         "invalid length 2, expected struct MessageReceiveInfo with 7 elements at line 1 column "
         "29"},
        {"[]",
         "invalid length 0, expected struct MessageReceiveInfo with 7 elements at line 1 "
         "column 2"},
        {R"("x")",
         R"(invalid type: string "x", expected struct MessageReceiveInfo at line 1 column 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of<MessageReceiveInfo>(c.text), c.error);
    }
    // Without "topic" the record reads with no topic and writes six keys.
    auto r = received(std::nullopt);
    auto j = OrderedJson(r);
    EXPECT_EQ(j.size(), 6u);
    EXPECT_FALSE(j.contains("topic"));
    EXPECT_EQ(error_of<MessageIdReply>("{}"), "missing field `id` at line 1 column 2");
    // An empty array is a length error while {} is a missing field, because the reader picks the
    // array or object form from the kind of value.
    EXPECT_EQ(error_of<MessageIdReply>("[]"),
              "invalid length 0, expected struct MessageIdReply with 1 element at line 1 column 2");
    EXPECT_EQ(error_of<MessageIdReply>("1"),
              "invalid type: integer `1`, expected struct MessageIdReply at line 1 column 1");
}

TEST(WireTypes, MessageStatus) {
    using State = TransmissionProgressWire::State;
    // The three counters are pending, sent and acked. They differ, so a swap would show in the
    // text.
    MessageInfoWire info{
        make_address("400::9"), {State::Sending, 3, 2, 1}, 1700000000, 1700000300, 4000};
    EXPECT_EQ(to_json_text(info),
              R"({"dst":"400::9","state":{"sending":{"pending":3,"sent":2,"acked":1}},)"
              R"("created":1700000000,"deadline":1700000300,"msgLen":4000})");
    // The state with counters is the one that carries data, so its round trip also checks that the
    // three numbers come back in place.
    expect_round_trip(info);
    // These four states carry no data and are written as a bare lower-case word. Only the state is
    // compared after reading, not the counters.
    struct Form {
        State state;
        const char* text;
    } forms[] = {{State::Pending, R"("pending")"},
                 {State::Received, R"("received")"},
                 {State::Read, R"("read")"},
                 {State::Aborted, R"("aborted")"}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.text);
        EXPECT_EQ(to_json_text(TransmissionProgressWire{f.state}), f.text);
        EXPECT_EQ(read_ok<TransmissionProgressWire>(f.text).state, f.state);
    }
    // A state without data may also come as a one-key object whose value is null. Another value
    // there is an error, as the {"read":1} row below shows.
    EXPECT_EQ(read_ok<TransmissionProgressWire>(R"({"read":null})").state, State::Read);
    // The counters may be an array, in the order pending, sent, acked.
    EXPECT_EQ(read_ok<TransmissionProgressWire>(R"({"sending":[1,2,3]})"),
              (TransmissionProgressWire{State::Sending, 1, 2, 3}));
    // Unlike the other states, "sending" needs its counters, so the bare word is rejected. Errors
    // inside the value get the variant's name as their path, and the expected type is given as
    // TransmissionProgress::Sending.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"("sending")", "invalid type: unit variant, expected struct variant at line 1 column 9"},
        {R"("Read")",
         "unknown variant `Read`, expected one of `pending`, `sending`, `received`, `read`, "
         "`aborted` at line 1 column 6"},
        {R"({"sending":{"pending":1,"sent":2}})",
         "sending: missing field `acked` at line 1 column 33"},
        {R"({"sending":[1]})",
         "sending: invalid length 1, expected struct variant TransmissionProgress::Sending with 3 "
         "elements at line 1 column 14"},
        {R"({"sending":5})",
         "sending: invalid type: integer `5`, expected struct variant "
         "TransmissionProgress::Sending at line 1 column 12"},
        {R"({"read":1})", "read: invalid type: integer `1`, expected unit at line 1 column 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of<TransmissionProgressWire>(c.text), c.error);
    }
    // The check for missing fields runs at the closing brace, byte 31, and names created, the
    // first of the absent ones.
    EXPECT_EQ(error_of<MessageInfoWire>(R"({"dst":"400::9","state":"read"})"),
              "missing field `created` at line 1 column 31");
}

TEST(WireTypes, TopicBodies) {
    EXPECT_EQ(read_ok<DefaultTopicActionRequest>(R"({"accept":false})").accept, false);
    // A record with a single field still has an array form, with one slot.
    EXPECT_EQ(read_ok<DefaultTopicActionRequest>("[true]").accept, true);
    EXPECT_EQ(read_ok<TopicForwardSocketRequest>(R"(["/run/x"])").socket_path, "/run/x");
    // The snake_case key the desktop client sends is the same field.
    EXPECT_EQ(read_ok<TopicForwardSocketRequest>(R"({"socket_path":"/x"})").socket_path, "/x");
    EXPECT_EQ(read_ok<TopicSourceRequest>(R"({"subnet":"400::/64","x":1})").subnet, "400::/64");
    // A plain byte vector is read as a list of numbers, not as base64, so the text "AQI=" is
    // refused in the table below. Base64 belongs to the binary codecs used by the message fields.
    EXPECT_EQ(read_ok<std::vector<std::uint8_t>>("[1, 255]"), (std::vector<std::uint8_t>{1, 255}));

    // Both spellings of the socket path count as one field, so giving both is a duplicate even
    // with different values, and the error names socketPath whichever came first. Byte lists check
    // each number against 0 to 255 and put the index of the bad one in the path.
    struct Case {
        std::string text;
        std::string (*read)(std::string_view);
        std::string error;
    } cases[] = {
        {R"({"path":"/x"})", error_of<TopicForwardSocketRequest>,
         "missing field `socketPath` at line 1 column 13"},
        {R"({"socket_path":"/x","socketPath":"/y"})", error_of<TopicForwardSocketRequest>,
         "duplicate field `socketPath` at line 1 column 32"},
        {"[]", error_of<TopicForwardSocketRequest>,
         "invalid length 0, expected struct TopicForwardSocketRequest with 1 element at line 1 "
         "column 2"},
        {"5", error_of<DefaultTopicActionRequest>,
         "invalid type: integer `5`, expected struct DefaultTopicActionRequest at line 1 column 1"},
        {R"({"accept":"yes"})", error_of<DefaultTopicActionRequest>,
         R"(accept: invalid type: string "yes", expected a boolean at line 1 column 15)"},
        {R"({"accept":true,"accept":false})", error_of<DefaultTopicActionRequest>,
         "duplicate field `accept` at line 1 column 23"},
        {R"([1,2])", error_of<DefaultTopicActionRequest>,
         "0: invalid type: integer `1`, expected a boolean at line 1 column 2"},
        {R"({})", error_of<TopicSourceRequest>, "missing field `subnet` at line 1 column 2"},
        {R"({"subnet":7})", error_of<TopicSourceRequest>,
         "subnet: invalid type: integer `7`, expected a string at line 1 column 11"},
        {R"([1,256])", error_of<std::vector<std::uint8_t>>,
         "1: invalid value: integer `256`, expected u8 at line 1 column 6"},
        {R"([1,-1])", error_of<std::vector<std::uint8_t>>,
         "1: invalid value: integer `-1`, expected u8 at line 1 column 5"},
        {R"("AQI=")", error_of<std::vector<std::uint8_t>>,
         R"(invalid type: string "AQI=", expected a sequence at line 1 column 6)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.read(c.text), c.error);
    }
}

TEST(WireTypes, ForwardSocketPathsAreLossyText) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // A sequence that starts well but is cut short gives one U+FFFD, while bytes that can't belong
    // to a sequence give one each. After 0xED the next byte may be at most 0x9F, so in ED A0 80
    // the first byte fails alone and the other two are stray continuation bytes: three marks. In
    // F0 90 80 the three bytes are a good start of a four-byte character: one mark. The literal
    // "a\xff" "b" is split because the b would otherwise be taken into the hex escape.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"/run/\xc3\xa9.sock", "/run/\xc3\xa9.sock"},  // valid UTF-8 is kept
        {"a\xff"
         "b",
         "a" + r + "b"},                           // a byte that never starts one
        {"\xF0\x90\x80", r},                       // a cut four-byte sequence: one
        {"\xF0\x90\x80z", r + "z"},                // ... also before more text
        {"\xED\xA0\x80", r + r + r},               // a surrogate: each byte
        {"\xC0\x80", r + r},                       // an overlong form: each byte
        {"\xE2\x82", r},                           // a cut three-byte sequence
        {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // a four-byte character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        // The socket path goes through the same conversion, so a path that is not UTF-8 still
        // gives a valid JSON string. It can't be turned back into the original bytes.
        EXPECT_EQ(forward_socket_json(c.in), OrderedJson(c.out));
    }
}

TEST(WireTypes, BinaryFieldCodecs) {
    // Runs one of the two codecs on the text and returns a string for each outcome: the error,
    // "none" for an accepted null, or the decoded bytes encoded again. The last one checks
    // decoding and encoding together.
    auto read = [](std::string_view text, bool optional) -> std::string {
        auto doc = JsonDocument::parse(text).value();
        if (optional) {
            auto r = optional_binary::deserialize(doc.root());
            if (!r) {
                return r.error().to_string();
            }
            // r holds an optional inside a result, so the first star gives the optional and the
            // second the bytes.
            return *r ? to_json_text(binary::serialize(**r)) : "none";
        }
        auto r = binary::deserialize(doc.root());
        return r ? to_json_text(binary::serialize(*r)) : r.error().to_string();
    };
    EXPECT_EQ(read(R"("Zm8=")", false), R"("Zm8=")");
    // Both codecs decode base64, but null is accepted by the optional one alone. This row and the
    // next give them the same text.
    EXPECT_EQ(read("null", false), "invalid type: null, expected a string at line 1 column 4");
    EXPECT_EQ(read("null", true), "none");
    EXPECT_EQ(read(" null ", true), "none");
    EXPECT_EQ(read(R"("Zm8=")", true), R"("Zm8=")");
    // Two symbols hold 12 bits for one byte, so the last four bits must be zero. "h" has the value
    // 33, binary 100001, which leaves a 1 over; "g", value 32, would be accepted. The message
    // gives the character code, 104, and its offset in the base64 text.
    EXPECT_EQ(read(R"("Zh==")", true), "Invalid last symbol 104, offset 1. at line 1 column 6");
    EXPECT_EQ(read("[]", true), "invalid type: sequence, expected a string at line 1 column 0");
    // A literal cut short is an end of input, placed after the last byte read. In "nulx" below
    // there is a byte where the second l was due, so that is a syntax error at the byte itself.
    EXPECT_EQ(JsonDocument::parse("nul").error().to_string(),
              "EOF while parsing a value at line 1 column 3");
    EXPECT_EQ(JsonDocument::parse("nulx").error().to_string(), "expected ident at line 1 column 4");
}

}  // namespace
}  // namespace ravelnet::api
