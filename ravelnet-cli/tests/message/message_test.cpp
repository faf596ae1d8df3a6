// The message subcommands against a stand-in REST server.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/stand_in.hpp"
#include "ravelnet/cli/message.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::cli {
namespace {

using namespace std::chrono_literals;
using testing::closed_port;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::json;
using testing::messages_at;
using testing::StandIn;
using ::testing::StartsWith;

const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');
const std::string kId = "0123456789abcdef";

// A received message as the daemon writes it; `topic` and `payload` are base64 texts.
std::string received(const std::optional<std::string>& topic, const std::string& payload) {
    std::string out = R"({"id":")" + kId + R"(","srcIp":"400:1:0:0:0:0:0:1","srcPk":")" + kKeyA +
                      R"(","dstIp":"400:2::1","dstPk":")" + kKeyB + R"(")";
    if (topic) {
        out += R"(,"topic":")" + *topic + R"(")";
    }
    return out + R"(,"payload":")" + payload + R"("})";
}

// The same message as the client prints it, up to the topic.
std::string printed_head() {
    return R"({"id":")" + kId + R"(","srcIp":"400:1::1","srcPk":")" + kKeyA +
           R"(","dstIp":"400:2::1","dstPk":")" + kKeyB + R"(")";
}

class TempDir {
  public:
    TempDir()
        : path_(std::filesystem::temp_directory_path() /
                ("ravelnet-cli-message-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

SendMessageArgs send_args(std::string destination, std::optional<std::string> message) {
    SendMessageArgs a;
    a.destination = std::move(destination);
    a.message = std::move(message);
    return a;
}

// --- send ------------------------------------------------------------------------------------

TEST(SendMessage, PostsTheMessageAndPrintsItsId) {
    StandIn daemon(json(R"({"id":")" + kId + R"("})", 201));
    std::ostringstream out;
    ASSERT_TRUE(send_msg(daemon.addr(), send_args("400::1", "hello"), out));
    EXPECT_EQ(out.str(), R"({"id":")" + kId + "\"}\n");
    const auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/messages");
    EXPECT_TRUE(requests[0].has_json_content_type());
    EXPECT_EQ(requests[0].body, R"({"dst":{"ip":"400::1"},"payload":"aGVsbG8="})");
}

TEST(SendMessage, KeyDestinationAndTopic) {
    StandIn daemon(json(R"({"id":")" + kId + R"("})", 201));
    auto args = send_args(std::string(64, 'A'), "");
    args.topic = "t";
    std::ostringstream out;
    ASSERT_TRUE(send_msg(daemon.addr(), args, out));
    // The key goes out in lower case; an empty message is an empty payload.
    EXPECT_EQ(daemon.requests().at(0).body,
              R"({"dst":{"pk":")" + kKeyA + R"("},"topic":"dA==","payload":""})");
}

TEST(SendMessage, WaitAndReplyToChooseTheUrl) {
    struct Case {
        const char* name;
        bool wait;
        std::optional<std::uint64_t> timeout;
        std::optional<std::string> reply_to;
        const char* target;
    };
    const Case cases[] = {
        {"plain", false, std::nullopt, std::nullopt, "/api/v1/messages"},
        {"timeout without wait changes nothing", false, 5, std::nullopt, "/api/v1/messages"},
        {"wait without timeout waits a year", true, std::nullopt, std::nullopt,
         "/api/v1/messages?reply_timeout=31536000"},
        {"wait with timeout", true, 5, std::nullopt, "/api/v1/messages?reply_timeout=5"},
        {"wait zero", true, 0, std::nullopt, "/api/v1/messages?reply_timeout=0"},
        {"wait max", true, UINT64_MAX, std::nullopt,
         "/api/v1/messages?reply_timeout=18446744073709551615"},
        {"reply", false, std::nullopt, kId, "/api/v1/messages/reply/0123456789abcdef"},
        {"reply with timeout", false, 7, kId, "/api/v1/messages/reply/0123456789abcdef"},
        // Any other text stays one path segment.
        {"reply to a path", false, std::nullopt, "../../admin/peers",
         "/api/v1/messages/reply/..%2F..%2Fadmin%2Fpeers"},
        {"reply to a query", false, std::nullopt, "x?peek=true",
         "/api/v1/messages/reply/x%3Fpeek%3Dtrue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn daemon(api::HttpResponse::empty(204));
        auto args = send_args("400::1", "m");
        args.wait = c.wait;
        args.timeout = c.timeout;
        args.reply_to = c.reply_to;
        std::ostringstream out;
        ASSERT_TRUE(send_msg(daemon.addr(), args, out));
        EXPECT_THAT(daemon.targets(), ElementsAre(c.target));
        EXPECT_EQ(daemon.requests().at(0).body, R"({"dst":{"ip":"400::1"},"payload":"bQ=="})");
        // 204 (the answer to a reply) prints nothing.
        EXPECT_EQ(out.str(), "");
    }
}

TEST(SendMessage, WaitPrintsTheReply) {
    // The reply takes a while: the client has no time limit of its own.
    StandIn daemon(json(received("dA==", "AP/+")), 300ms);
    auto args = send_args("400::1", "ping");
    args.wait = true;
    args.timeout = 10;
    std::ostringstream out;
    ASSERT_TRUE(send_msg(daemon.addr(), args, out));
    // Text topic, binary payload as base64.
    EXPECT_EQ(out.str(), printed_head() + R"(,"topic":"t","payload":"AP/+"})" + "\n");
}

TEST(SendMessage, ReplyWithoutTopicHasNoTopicKey) {
    StandIn daemon(json(received(std::nullopt, "c2F5ICJoaSIK")));
    auto args = send_args("400::1", "ping");
    args.wait = true;
    std::ostringstream out;
    ASSERT_TRUE(send_msg(daemon.addr(), args, out));
    EXPECT_EQ(out.str(), printed_head() + R"(,"payload":"say \"hi\"\n"})" + "\n");
}

TEST(SendMessage, ReplyTimeoutPrintsTheIdForLaterAndFails) {
    StandIn daemon(json(R"({"id":")" + kId + R"("})", 408));
    auto args = send_args("400::1", "ping");
    args.wait = true;
    args.timeout = 0;
    log::Capture capture;
    std::ostringstream out;
    auto r = send_msg(daemon.addr(), args, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message,
        "No reply received in time: HTTP status client error (408 Request Timeout) for url (" +
            daemon.url("/api/v1/messages?reply_timeout=0") + ")");
    EXPECT_THAT(messages_at(capture, log::Level::error), IsEmpty());
    EXPECT_EQ(out.str(), R"({"id":")" + kId + "\"}\n");

    // A time-out without a readable id still fails, with nothing printed.
    StandIn bare(api::HttpResponse::empty(408));
    std::ostringstream out2;
    EXPECT_FALSE(send_msg(bare.addr(), args, out2));
    EXPECT_EQ(out2.str(), "");
}

TEST(SendMessage, ErrorStatusFails) {
    struct Case {
        const char* name;
        api::HttpResponse answer;
        bool reply;  // sent as a reply (--reply-to), else with --wait
        const char* path;
        const char* error;
    };
    const Case cases[] = {
        // The daemon refuses a topic that is too long with an empty 400.
        {"refused", api::HttpResponse::empty(400), false, "/api/v1/messages?reply_timeout=5",
         "HTTP status client error (400 Bad Request)"},
        {"no reply", api::HttpResponse::empty(500), false, "/api/v1/messages?reply_timeout=5",
         "HTTP status server error (500 Internal Server Error)"},
        {"rejection", api::HttpResponse::text(422, "Failed to deserialize the JSON body"), false,
         "/api/v1/messages?reply_timeout=5", "HTTP status client error (422 Unprocessable Entity)"},
        // A JSON body that reads as an answer does not make an error status a success.
        {"id under 500", json(R"({"id":")" + kId + R"("})", 500), false,
         "/api/v1/messages?reply_timeout=5",
         "HTTP status server error (500 Internal Server Error)"},
        {"reply refused", api::HttpResponse::text(400, "Invalid path parameter"), true,
         "/api/v1/messages/reply/0123456789abcdef", "HTTP status client error (400 Bad Request)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn daemon(c.answer);
        auto args = send_args("400::1", "m");
        if (c.reply) {
            args.reply_to = kId;
        } else {
            args.wait = true;
            args.timeout = 5;
        }
        log::Capture capture;
        std::ostringstream out;
        auto r = send_msg(daemon.addr(), args, out);
        ASSERT_FALSE(r);
        // The daemon's reason follows the url; the failure is reported once, by the entry.
        const auto& body = c.answer.body;
        EXPECT_EQ(r.error().message, "Failed to send request: " + std::string(c.error) +
                                         " for url (" + daemon.url(c.path) + ")" +
                                         (body.empty() ? "" : ": " + body));
        EXPECT_THAT(messages_at(capture, log::Level::error), IsEmpty());
        EXPECT_EQ(out.str(), "");
    }
}

TEST(SendMessage, ReplyToTogetherWithWaitSendsNothing) {
    StandIn daemon(api::HttpResponse::empty(204));
    auto args = send_args("not even an address", std::nullopt);
    args.wait = true;
    args.reply_to = kId;
    log::Capture capture;
    std::ostringstream out;
    auto r = send_msg(daemon.addr(), args, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Only one of --reply-to or --wait is allowed");
    EXPECT_THAT(messages_at(capture, log::Level::error),
                ElementsAre("Can't wait on a reply for a reply, either use --reply-to or --wait"));
    EXPECT_THAT(daemon.requests(), IsEmpty());
}

TEST(SendMessage, Destinations) {
    struct Case {
        std::string destination;
        const char* error;  // null: accepted
        std::string log;
    };
    const std::string not_hex = std::string(63, 'a') + "g";
    const std::string kAddressLike = "400:" + std::string(60, '0');
    const Case cases[] = {
        {"400::1", nullptr, ""},
        {"4ab:cd::1", nullptr, ""},
        {"5ff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", nullptr, ""},
        {kKeyA, nullptr, ""},
        {not_hex, "Invalid hex encoded public key",
         not_hex + " is not a valid hex encoded public key"},
        // 64 characters are a key, never an address.
        {kAddressLike, "Invalid hex encoded public key",
         kAddressLike + " is not a valid hex encoded public key"},
        {std::string(63, 'a'), "Invalid IPv6 address",
         std::string(63, 'a') + " is not a valid IPv6 address: invalid IP address syntax"},
        {"", "Invalid IPv6 address", " is not a valid IPv6 address: invalid IP address syntax"},
        {"400::1%1", "Invalid IPv6 address",
         "400::1%1 is not a valid IPv6 address: invalid IP address syntax"},
        {"[400::1]", "Invalid IPv6 address",
         "[400::1] is not a valid IPv6 address: invalid IP address syntax"},
        {"10.0.0.1", "IPv6 address is not part of the ravelnet subnet",
         "10.0.0.1 is not a part of 400::/7"},
        {"600::1", "IPv6 address is not part of the ravelnet subnet",
         "600::1 is not a part of 400::/7"},
        {"2001:db8::1", "IPv6 address is not part of the ravelnet subnet",
         "2001:db8::1 is not a part of 400::/7"},
        {"::ffff:10.0.0.1", "IPv6 address is not part of the ravelnet subnet",
         "::ffff:10.0.0.1 is not a part of 400::/7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        StandIn daemon(api::HttpResponse::empty(204));
        log::Capture capture;
        std::ostringstream out;
        auto r = send_msg(daemon.addr(), send_args(c.destination, "m"), out);
        if (c.error == nullptr) {
            EXPECT_TRUE(r);
            EXPECT_EQ(daemon.requests().size(), 1u);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_THAT(messages_at(capture, log::Level::error), ElementsAre(c.log));
        EXPECT_THAT(daemon.requests(), IsEmpty());
    }
}

TEST(SendMessage, PayloadFromFileWinsOverTheArgument) {
    TempDir dir;
    const std::string content("\x00\xff\xfe", 3);
    std::ofstream(dir / "body", std::ios::binary) << content;
    StandIn daemon(api::HttpResponse::empty(204));
    auto args = send_args("400::1", "ignored");
    args.msg_path = dir / "body";
    std::ostringstream out;
    ASSERT_TRUE(send_msg(daemon.addr(), args, out));
    EXPECT_EQ(daemon.requests().at(0).body, R"({"dst":{"ip":"400::1"},"payload":"AP/+"})");

    // The file alone is enough; an empty file is an empty payload.
    std::ofstream(dir / "empty", std::ios::binary);
    args.message.reset();
    args.msg_path = dir / "empty";
    ASSERT_TRUE(send_msg(daemon.addr(), args, out));
    EXPECT_EQ(daemon.requests().at(1).body, R"({"dst":{"ip":"400::1"},"payload":""})");
}

TEST(SendMessage, UnreadableFileOrNoPayload) {
    TempDir dir;
    StandIn daemon(api::HttpResponse::empty(204));
    log::Capture capture;
    std::ostringstream out;

    auto args = send_args("400::1", "ignored");
    args.msg_path = dir / "missing \"file\"";
    auto missing = send_msg(daemon.addr(), args, out);
    ASSERT_FALSE(missing);
    const auto base = (dir / "").native();
    EXPECT_EQ(missing.error().message, "Could not read file at \"" + base +
                                           "missing \\\"file\\\"\": No such file or directory");

    args.msg_path = dir / "";  // the directory itself
    auto directory = send_msg(daemon.addr(), args, out);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message, "Could not read file at \"" + base + "\": Is a directory");

    auto none = send_msg(daemon.addr(), send_args("400::1", std::nullopt), out);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message,
              "Message is a required argument if `--msg-path` is not provided");

    // Each failure is reported once, by the entry.
    EXPECT_THAT(messages_at(capture, log::Level::error), IsEmpty());
    EXPECT_THAT(daemon.requests(), IsEmpty());
}

TEST(SendMessage, AnswerThatDoesNotDecodeFails) {
    struct Case {
        const char* name;
        api::HttpResponse answer;
        const char* error;
    };
    const Case cases[] = {
        {"not json", api::HttpResponse::text(200, "hello"), "expected value at line 1 column 1"},
        {"empty 201", api::HttpResponse::empty(201), "EOF while parsing a value"},
        {"empty object", json("{}", 200),
         "data did not match any variant of untagged enum PushMessageResponse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn daemon(c.answer);
        log::Capture capture;
        std::ostringstream out;
        auto r = send_msg(daemon.addr(), send_args("400::1", "m"), out);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, StartsWith("Failed to load response body "));
        EXPECT_THAT(r.error().message, HasSubstr(c.error));
        EXPECT_THAT(messages_at(capture, log::Level::error), IsEmpty());
        EXPECT_EQ(out.str(), "");
    }
}

TEST(SendMessage, DaemonNotRunning) {
    const auto addr = closed_port();
    log::Capture capture;
    std::ostringstream out;
    auto r = send_msg(addr, send_args("400::1", "m"), out);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message,
                StartsWith("Failed to send request: error sending request for url (http://" +
                           addr.to_string() + "/api/v1/messages): Failed to connect"));
    EXPECT_THAT(messages_at(capture, log::Level::error), IsEmpty());
}

// --- receive ---------------------------------------------------------------------------------

TEST(ReceiveMessage, QueryCarriesTimeoutAndTopic) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> timeout;
        std::optional<std::string> topic;
        const char* target;
        std::optional<std::string> topic_received;  // after the daemon's query decoding
    };
    const Case cases[] = {
        {"forever", std::nullopt, std::nullopt, "/api/v1/messages?peek=true&timeout=31536000", {}},
        {"zero", 0, std::nullopt, "/api/v1/messages?peek=true&timeout=0", {}},
        {"max",
         UINT64_MAX,
         std::nullopt,
         "/api/v1/messages?peek=true&timeout=18446744073709551615",
         {}},
        {"topic", 5, "t", "/api/v1/messages?peek=true&timeout=5&topic=dA%3D%3D", "dA=="},
        // "+" and "/" in the base64 text reach the daemon as they were encoded.
        {"topic with + and /", std::nullopt, "\xfb\xff",
         "/api/v1/messages?peek=true&timeout=31536000&topic=%2B%2F8%3D", "+/8="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn daemon(api::HttpResponse::empty(204));
        log::Capture capture;
        ReceiveMessageArgs args;
        args.timeout = c.timeout;
        args.topic = c.topic;
        std::ostringstream out;
        ASSERT_TRUE(recv_msg(daemon.addr(), args, out));
        EXPECT_EQ(out.str(), "");
        const auto requests = daemon.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, c.target);
        EXPECT_EQ(requests[0].body, "");
        // The client looks first: a message leaves the inbox only once it was written out.
        EXPECT_EQ(requests[0].query_param("peek"), "true");
        if (c.topic_received) {
            EXPECT_EQ(requests[0].query_param("topic"), c.topic_received);
        }
        EXPECT_THAT(messages_at(capture, log::Level::debug), ElementsAre("No message ready yet"));
    }
}

TEST(ReceiveMessage, TopicLengthLimit) {
    StandIn daemon(api::HttpResponse::empty(204));
    ReceiveMessageArgs args;
    args.topic = std::string(255, 'x');
    std::ostringstream out;
    ASSERT_TRUE(recv_msg(daemon.addr(), args, out));
    EXPECT_EQ(daemon.requests().size(), 1u);

    log::Capture capture;
    args.topic = std::string(256, 'x');
    auto r = recv_msg(daemon.addr(), args, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Topic too long");
    EXPECT_THAT(messages_at(capture, log::Level::error),
                ElementsAre(std::string(256, 'x') +
                            " is longer than the maximum allowed topic length of 255"));
    EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST(ReceiveMessage, PrintsTheMessage) {
    struct Case {
        const char* name;
        std::optional<std::string> topic;
        std::string payload;
        std::string printed_tail;
    };
    const Case cases[] = {
        {"text", "dA==", "aGVsbG8=", R"(,"topic":"t","payload":"hello"})"},
        {"no topic", std::nullopt, "aGVsbG8=", R"(,"payload":"hello"})"},
        {"binary payload and topic", "+/8=", "AP/+", R"(,"topic":"+/8=","payload":"AP/+"})"},
        {"escaped text", std::nullopt, "c2F5ICJoaSIK", R"(,"payload":"say \"hi\"\n"})"},
        {"empty", "", "", R"(,"topic":"","payload":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn daemon(json(received(c.topic, c.payload)));
        log::Capture capture;
        std::ostringstream out;
        ASSERT_TRUE(recv_msg(daemon.addr(), {}, out));
        EXPECT_EQ(out.str(), printed_head() + c.printed_tail + "\n");
        EXPECT_THAT(messages_at(capture, log::Level::debug),
                    ElementsAre("Received message response"));
    }
}

TEST(ReceiveMessage, RawPrintsTheBarePayload) {
    StandIn binary(json(received("dA==", "AP/+")));
    ReceiveMessageArgs args;
    args.raw = true;
    std::ostringstream out;
    ASSERT_TRUE(recv_msg(binary.addr(), args, out));
    EXPECT_EQ(out.str(), std::string("\x00\xff\xfe\n", 4));

    StandIn text(json(received(std::nullopt, "c2F5ICJoaSIK")));
    std::ostringstream out2;
    ASSERT_TRUE(recv_msg(text.addr(), args, out2));
    EXPECT_EQ(out2.str(), "say \"hi\"\n\n");
}

TEST(ReceiveMessage, PayloadToFile) {
    TempDir dir;
    StandIn daemon(json(received("dA==", "AP/+")));
    std::ofstream(dir / "out") << "an older and longer content";
    ReceiveMessageArgs args;
    args.msg_path = dir / "out";
    std::ostringstream out;
    ASSERT_TRUE(recv_msg(daemon.addr(), args, out));
    EXPECT_EQ(read_file(dir / "out"), std::string("\x00\xff\xfe", 3));  // truncated first
    EXPECT_EQ(out.str(), printed_head() + R"(,"topic":"t"})" + "\n");

    // raw as well: the file, and nothing printed.
    args.raw = true;
    args.msg_path = dir / "raw";
    std::ostringstream out2;
    ASSERT_TRUE(recv_msg(daemon.addr(), args, out2));
    EXPECT_EQ(read_file(dir / "raw"), std::string("\x00\xff\xfe", 3));
    EXPECT_EQ(out2.str(), "");

    // A text payload is written as its bytes.
    StandIn text(json(received(std::nullopt, "aGVsbG8=")));
    args.msg_path = dir / "text";
    ASSERT_TRUE(recv_msg(text.addr(), args, out2));
    EXPECT_EQ(read_file(dir / "text"), "hello");
}

TEST(ReceiveMessage, OutputThatFailsIsAFailure) {
    StandIn daemon(json(received(std::nullopt, "aGVsbG8=")));
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw);
        ReceiveMessageArgs args;
        args.raw = raw;
        std::ostringstream out;
        out.setstate(std::ios::badbit);
        EXPECT_FALSE(recv_msg(daemon.addr(), args, out));
    }
    // A send has nothing to lose: its output errors are ignored.
    StandIn sent(json(R"({"id":")" + kId + R"("})", 201));
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    EXPECT_TRUE(send_msg(sent.addr(), send_args("400::1", "m"), out));
}

TEST(ReceiveMessage, UnwritableFileFails) {
    TempDir dir;
    StandIn daemon(json(received(std::nullopt, "aGVsbG8=")));
    ReceiveMessageArgs args;
    args.msg_path = dir / "no such dir" / "out";
    log::Capture capture;
    std::ostringstream out;
    auto r = recv_msg(daemon.addr(), args, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Failed to write response payload to file: No such file or directory");
    EXPECT_THAT(messages_at(capture, log::Level::error), IsEmpty());
    EXPECT_EQ(out.str(), "");
}

// The message is looked at, written out, and taken by its id only then: output that cannot
// be written leaves it in the inbox (no take is sent).
TEST(ReceiveMessage, TakesTheMessageOnlyOnceItsOutputWasWritten) {
    TempDir dir;
    const auto answer = [](const api::HttpRequest& r) {
        return r.method == "DELETE" ? api::HttpResponse::empty(204)
                                    : json(received(std::nullopt, "aGVsbG8="));
    };
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> msg_path;
        bool bad_stream;
        std::vector<std::string> methods;  // the requests sent, in order
        bool ok;
    };
    const Case cases[] = {
        {"to standard output", std::nullopt, false, {"GET", "DELETE"}, true},
        {"to a file", dir / "out", false, {"GET", "DELETE"}, true},
        // Found before anything is asked.
        {"to a missing directory", dir / "missing" / "out", false, {}, false},
        {"to a stream that fails", std::nullopt, true, {"GET"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn daemon(answer);
        ReceiveMessageArgs args;
        args.msg_path = c.msg_path;
        std::ostringstream out;
        if (c.bad_stream) {
            out.setstate(std::ios::badbit);
        }
        EXPECT_EQ(recv_msg(daemon.addr(), args, out).has_value(), c.ok);
        std::vector<std::string> methods;
        for (const auto& r : daemon.requests()) {
            methods.push_back(r.method);
        }
        EXPECT_EQ(methods, c.methods);
        if (c.ok) {
            EXPECT_EQ(daemon.requests()[1].target, "/api/v1/messages/" + kId);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A take that fails (another reader took the message meanwhile, or the daemon refused) is a
// failure with its reason; no message in the inbox creates no file.
TEST(ReceiveMessage, AFailedTakeFailsAndNoMessageLeavesNoFile) {
    TempDir dir;
    struct Case {
        api::HttpResponse take;
        const char* error;
    };
    const Case cases[] = {
        {api::HttpResponse::empty(404),
         "left the inbox before it was taken (read by another reader)"},
        {api::HttpResponse::text(500, "boom"), "HTTP status server error (500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        StandIn daemon([&](const api::HttpRequest& r) {
            return r.method == "DELETE" ? c.take : json(received(std::nullopt, "aGk="));
        });
        std::ostringstream out;
        auto r = recv_msg(daemon.addr(), {}, out);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, StartsWith("Failed to take message: "));
        EXPECT_THAT(r.error().message, HasSubstr(c.error));
    }
    StandIn none(api::HttpResponse::empty(204));
    ReceiveMessageArgs args;
    args.msg_path = dir / "never";
    std::ostringstream out;
    ASSERT_TRUE(recv_msg(none.addr(), args, out));
    EXPECT_FALSE(std::filesystem::exists(dir / "never"));
}

TEST(ReceiveMessage, AnswerThatDoesNotDecodeFails) {
    struct Case {
        const char* name;
        api::HttpResponse answer;
        const char* error;
    };
    const Case cases[] = {
        {"text page", api::HttpResponse::text(200, "Failed to deserialize query string"),
         "expected value at line 1 column 1"},
        {"empty 200", api::HttpResponse::empty(200), "EOF while parsing a value"},
        {"id only", json(R"({"id":")" + kId + R"("})"), "missing field `srcIp`"},
        {"bad base64", json(received(std::nullopt, "aGVsbG8")), "Invalid padding"},
        {"duplicate key", json(R"({"id":"0123456789abcdef","id":"0123456789abcdef"})"),
         "duplicate field `id`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn daemon(c.answer);
        log::Capture capture;
        std::ostringstream out;
        auto r = recv_msg(daemon.addr(), {}, out);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, StartsWith("Failed to load response json: "));
        EXPECT_THAT(r.error().message, HasSubstr(c.error));
        EXPECT_THAT(messages_at(capture, log::Level::error), IsEmpty());
        EXPECT_EQ(out.str(), "");
    }
}

TEST(ReceiveMessage, ErrorStatusFails) {
    struct Case {
        api::HttpResponse answer;
        const char* error;
    };
    const Case cases[] = {
        {api::HttpResponse::text(400, "Failed to deserialize query string: Invalid padding"),
         "HTTP status client error (400 Bad Request)"},
        {api::HttpResponse::empty(403), "HTTP status client error (403 Forbidden)"},
        // A message under an error status is not taken for one.
        {json(received(std::nullopt, "aGk="), 500),
         "HTTP status server error (500 Internal Server Error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        StandIn daemon(c.answer);
        ReceiveMessageArgs args;
        args.timeout = 1;
        log::Capture capture;
        std::ostringstream out;
        auto r = recv_msg(daemon.addr(), args, out);
        ASSERT_FALSE(r);
        const auto& body = c.answer.body;
        EXPECT_EQ(r.error().message, "Failed to wait for message: " + std::string(c.error) +
                                         " for url (" +
                                         daemon.url("/api/v1/messages?peek=true&timeout=1") + ")" +
                                         (body.empty() ? "" : ": " + body));
        EXPECT_THAT(messages_at(capture, log::Level::error), IsEmpty());
        EXPECT_EQ(out.str(), "");
    }
}

TEST(ReceiveMessage, DaemonNotRunning) {
    const auto addr = closed_port();
    log::Capture capture;
    std::ostringstream out;
    auto r = recv_msg(addr, {}, out);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message,
                StartsWith("Failed to wait for message: error sending request for url (http://" +
                           addr.to_string() +
                           "/api/v1/messages?peek=true&timeout=31536000): Failed to connect"));
    EXPECT_THAT(messages_at(capture, log::Level::error), IsEmpty());
}

}  // namespace
}  // namespace ravelnet::cli
