// The command table as the page meets it: names, modes, argument rules and the results of the
// commands that call the daemon (answered here by a stand-in REST server).
#include "ravelnet/desktop/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "../support/stand_in.hpp"
#include "ravelnet/desktop/poller.hpp"
#include "ravelnet/desktop/sidecar.hpp"

namespace ravelnet::desktop {
namespace {

namespace fs = std::filesystem;
using api::HttpRequest;
using api::HttpResponse;
using testing::call;
using testing::json;
using testing::RecordingSink;
using testing::StandIn;
using testing::TempDir;

const std::set<std::string> kSync = {
    "daemon_status",      "sidecar_logs",       "inbox_messages",
    "inbox_clear",        "network_key_status", "network_key_generate",
    "network_key_import", "network_key_export", "network_key_delete"};
const std::set<std::string> kAsync = {
    "start_daemon",       "stop_daemon",          "node_info",           "peers_list",
    "peer_add",           "peer_remove",          "peers_stats",         "routes_snapshot",
    "send_message",       "reply_message",        "message_status",      "topics_default_get",
    "topics_default_set", "topics_list",          "topic_add",           "topic_remove",
    "topic_sources_list", "topic_source_add",     "topic_source_remove", "topic_forward_get",
    "topic_forward_set",  "topic_forward_remove", "lookup_pubkey",       "regenerate_identity"};

class Commands : public ::testing::Test {
  protected:
    TempDir tmp;
    std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
    std::unique_ptr<CommandTable> table = [&] {
        DesktopSettings s;
        s.bootstrap_program = tmp.path() / "none";
        return CommandTable::create(events, {tmp.path() / "data", {}, {}}, s);
    }();

    testing::Reply run(std::string_view name, const Json& args = Json::object()) {
        auto r = call(*table, name, args);
        EXPECT_TRUE(r) << name << " not handled";
        return r ? *r : testing::Reply(tl::unexpected(std::string("unhandled")));
    }

    // Points the supervisor at `server` as if a daemon had been started.
    void attach(const StandIn& server) {
        auto child = ChildProcess::spawn("sleep", {"60"});
        ASSERT_TRUE(child);
        app_state(*table).sidecar_handle->store_run(std::move(*child), server.url(""),
                                                    tmp.path() / "data" / "ravelnet.toml",
                                                    tmp.path() / "data" / "priv_key.bin");
    }
};

TEST_F(Commands, TheTableHasTheThirtyThreeCommandsWithTheirModes) {
    auto names = command_names();
    std::set<std::string> all(names.begin(), names.end());
    EXPECT_EQ(all.size(), 33u);
    for (const auto& n : kSync) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(all.count(n));
        EXPECT_TRUE(is_sync_command(n));
    }
    for (const auto& n : kAsync) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(all.count(n));
        EXPECT_FALSE(is_sync_command(n));
    }
}

TEST_F(Commands, NamesMatchExactly) {
    for (const char* name : {"Daemon_status", "DAEMON_STATUS", "daemon_statu", "daemon_statuss",
                             "daemon-status", "", "inbox_clear "}) {
        SCOPED_TRACE(name);
        bool replied = false;
        EXPECT_FALSE(table->dispatch(name, Json::object(), [&](auto) { replied = true; }));
        EXPECT_FALSE(replied);
    }
}

TEST_F(Commands, SyncCommandsReplyBeforeDispatchReturns) {
    for (const auto& n : kSync) {
        SCOPED_TRACE(n);
        bool replied = false;
        const Json args = {{"overwrite", true}, {"hexKey", std::string(64, '0')}};
        ASSERT_TRUE(table->dispatch(n, args, [&](auto) { replied = true; }));
        EXPECT_TRUE(replied);
    }
}

TEST_F(Commands, ArgumentErrorsRejectTheCallBeforeTheBodyRuns) {
    const fs::path key = tmp.path() / "data" / "network_key.bin";
    struct Case {
        const char* command;
        Json args;
        std::string key;
        std::string reason;
    };
    const Json dst = {{"ip", "400::1"}};
    const Case cases[] = {
        {"network_key_generate", Json::object(), "overwrite", "missing required key overwrite"},
        {"network_key_generate",
         {{"overwrite", "yes"}},
         "overwrite",
         "invalid type: string \"yes\", expected a boolean"},
        {"network_key_import", {{"overwrite", true}}, "hexKey", "missing required key hexKey"},
        {"network_key_import",
         {{"hexKey", std::string(64, '0')}},
         "overwrite",
         "missing required key overwrite"},
        {"start_daemon",
         {{"config", {{"peers", Json::array()}}}},
         "config",
         "missing field `noTun`"},
        {"start_daemon", {{"config", {{"noTun", false}}}}, "config", "missing field `peers`"},
        {"start_daemon",
         {{"config", {{"noTun", 1}, {"peers", Json::array()}}}},
         "config",
         "expected a boolean"},
        {"start_daemon",
         {{"config", {{"noTun", false}, {"peers", {1}}}}},
         "config",
         "expected a string"},
        {"start_daemon",
         {{"config", {{"noTun", false}, {"peers", Json::array()}, {"tcpListenPort", 70000}}}},
         "config",
         "expected u16"},
        {"send_message",
         {{"destination", dst}, {"topicB64", nullptr}, {"payloadB64", ""}},
         "topicB64",
         "invalid type: null, expected a string"},
        {"send_message",
         {{"destination", dst}, {"topicB64", ""}},
         "payloadB64",
         "missing required key payloadB64"},
        {"send_message",
         {{"destination", {{"ip", "a"}, {"pk", "b"}}}, {"topicB64", ""}, {"payloadB64", ""}},
         "destination",
         ""},
        {"send_message",
         {{"destination", {{"host", "a"}}}, {"topicB64", ""}, {"payloadB64", ""}},
         "destination",
         "unknown variant `host`, expected `ip` or `pk`"},
        {"send_message",
         {{"destination", "ip"}, {"topicB64", ""}, {"payloadB64", ""}},
         "destination",
         ""},
        {"reply_message",
         {{"destination", dst}, {"topicB64", ""}, {"payloadB64", ""}},
         "id",
         "missing required key id"},
        {"peer_add", {{"endpoint", 5}}, "endpoint", "expected a string"},
        {"peer_remove", Json::object(), "endpoint", "missing required key endpoint"},
        {"lookup_pubkey", Json::object(), "ip", "missing required key ip"},
        {"message_status", {{"id", nullptr}}, "id", "expected a string"},
        {"topics_default_set", {{"accept", "true"}}, "accept", "expected a boolean"},
        {"topic_add", Json::object(), "topicB64", "missing required key topicB64"},
        {"topic_source_add", {{"topicB64", "dA=="}}, "subnet", "missing required key subnet"},
        {"topic_source_remove",
         {{"subnet", "400::/64"}},
         "topicB64",
         "missing required key topicB64"},
        {"topic_forward_set",
         {{"topicB64", "dA=="}, {"socketPath", false}},
         "socketPath",
         "expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto r = run(c.command, c.args);
        ASSERT_FALSE(r);
        const std::string head = "invalid args `" + c.key + "` for command `" + c.command + "`: ";
        EXPECT_EQ(r.error().rfind(head, 0), 0u) << r.error();
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
    }
    EXPECT_FALSE(fs::exists(key)) << "no key file was written";
    EXPECT_EQ((*run("daemon_status"))["running"], false);
}

TEST_F(Commands, UnusedKeysAreIgnored) {
    auto r = run("network_key_status", {{"extra", 1}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["exists"], false);
    auto g = run("network_key_generate", {{"overwrite", false}, {"unused", "x"}});
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ((*g)["exists"], true);
    EXPECT_EQ((*g)["path"], (tmp.path() / "data" / "network_key.bin").string());
    auto again = run("network_key_generate", {{"overwrite", false}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              "invalid argument: network key already exists; pass overwrite=true to replace it");
    auto hex = run("network_key_export");
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->get<std::string>().size(), 64u);
    EXPECT_EQ(*run("network_key_delete"), nullptr);
    EXPECT_EQ((*run("network_key_status"))["exists"], false);
}

TEST_F(Commands, WithoutADaemonEveryDaemonCommandFailsWithoutARequest) {
    const Json dst = {{"pk", std::string(64, 'a')}};
    const std::pair<const char*, Json> cases[] = {
        {"node_info", Json::object()},
        {"peers_list", Json::object()},
        {"peers_stats", Json::object()},
        {"peer_add", {{"endpoint", "tcp://1.2.3.4:5"}}},
        {"peer_remove", {{"endpoint", "tcp://1.2.3.4:5"}}},
        {"lookup_pubkey", {{"ip", "400::1"}}},
        {"routes_snapshot", Json::object()},
        {"send_message", {{"destination", dst}, {"topicB64", ""}, {"payloadB64", ""}}},
        {"reply_message",
         {{"id", "00"}, {"destination", dst}, {"topicB64", ""}, {"payloadB64", ""}}},
        {"message_status", {{"id", "00"}}},
        {"topics_default_get", Json::object()},
        {"topics_default_set", {{"accept", true}}},
        {"topics_list", Json::object()},
        {"topic_add", {{"topicB64", "dGVzdA=="}}},
        {"topic_remove", {{"topicB64", "dGVzdA=="}}},
        {"topic_sources_list", {{"topicB64", "dGVzdA=="}}},
        {"topic_source_add", {{"topicB64", "dGVzdA=="}, {"subnet", "400::/64"}}},
        {"topic_source_remove", {{"topicB64", "dGVzdA=="}, {"subnet", "400::/64"}}},
        {"topic_forward_get", {{"topicB64", "dGVzdA=="}}},
        {"topic_forward_set", {{"topicB64", "dGVzdA=="}, {"socketPath", "/s"}}},
        {"topic_forward_remove", {{"topicB64", "dGVzdA=="}}},
    };
    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(name);
        auto r = run(name, args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "daemon not running");
    }
    // The blank checks come first, so they hold without a daemon too.
    EXPECT_EQ(run("topic_add", {{"topicB64", "   "}}).error(),
              "invalid argument: topic must not be empty");
    EXPECT_EQ(run("peer_add", {{"endpoint", " \n"}}).error(),
              "invalid argument: endpoint must not be empty");
    // Stop with nothing running replies with the status and emits nothing.
    auto stopped = run("stop_daemon");
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["running"], false);
    EXPECT_TRUE(events->events().empty());
}

TEST_F(Commands, InboxClearThenInboxMessagesIsEmpty) {
    auto& poller = *app_state(*table).poller;
    poller.push_inbox({"1", "a", "b", "c", "d", "", "p"});
    EXPECT_EQ(run("inbox_messages")->size(), 1u);
    EXPECT_EQ(*run("inbox_clear"), nullptr);
    EXPECT_EQ(*run("inbox_messages"), Json::array());
    EXPECT_EQ(*run("sidecar_logs"), Json::array());
}

TEST_F(Commands, DaemonCommandsAgainstAStandIn) {
    StandIn server([](const HttpRequest& r) {
        const auto& p = r.path;
        if (p == "/api/v1/admin/peers" && r.method == "GET") {
            return json(R"([{"endpoint":{"proto":"tcp","socketAddr":"1.2.3.4:5"},"type":"static",)"
                        R"("connectionState":"alive","txBytes":1,"rxBytes":2,"discovered":1},)"
                        R"({"endpoint":{"proto":"tcp","socketAddr":"1.2.3.4:6"},"type":"static",)"
                        R"("connectionState":"connecting","txBytes":3,"rxBytes":4,)"
                        R"("discovered":2,"lastConnected":null}])");
        }
        if (p == "/api/v1/admin/peers" && r.method == "POST") {
            return r.body == R"({"endpoint":"tcp://1.2.3.4:5"})"
                       ? HttpResponse::text(409,
                                            "A peer identified by that endpoint already exists")
                       : HttpResponse::empty(204);
        }
        if (p == "/api/v1/admin") {
            return json(R"({"nodePubkey":")" + std::string(64, 'a') +
                        R"(","nodeSubnet":"400::/64","extra":1})");
        }
        if (p.starts_with("/api/v1/pubkey/")) {
            return json(R"({"NodePubKey":")" + std::string(64, 'c') + R"("})");
        }
        if (p == "/api/v1/messages") {
            return json(R"({"id":"0123456789abcdef"})", 201);
        }
        if (p.starts_with("/api/v1/messages/status/")) {
            return p.ends_with("/ffffffffffffffff") ? HttpResponse::empty(404)
                                                    : json(R"({"state":"ok","zz":[1]})");
        }
        if (p.ends_with("/sources") && r.method == "GET") {
            return HttpResponse::empty(404);
        }
        if (p == "/api/v1/messages/topics" && r.method == "GET") {
            return json("[]");
        }
        if (p.starts_with("/api/v1/admin/routes/")) {
            return json("[]");
        }
        return HttpResponse::empty(204);
    });
    attach(server);

    EXPECT_EQ(run("node_info")->dump(),
              R"({"nodeSubnet":"400::/64","nodePubkey":")" + std::string(64, 'a') + R"("})");
    EXPECT_EQ(run("peers_stats")->dump(),
              R"({"peersTotal":2,"peersAlive":1,"peersConnecting":1,"peersDead":0,)"
              R"("txBytes":4,"rxBytes":6})");
    EXPECT_EQ(run("peers_list")->size(), 2u);
    EXPECT_EQ(run("peer_add", {{"endpoint", "  tcp://1.2.3.4:5\n"}}).error(),
              "daemon returned status 409: A peer identified by that endpoint already exists");
    EXPECT_EQ(*run("peer_add", {{"endpoint", "tcp://1.2.3.4:7"}}), nullptr);
    EXPECT_EQ(*run("peer_remove", {{"endpoint", "tcp://[400::1]:9651"}}), nullptr);
    EXPECT_EQ(run("lookup_pubkey", {{"ip", "400::1"}})->dump(),
              R"({"NodePubKey":")" + std::string(64, 'c') + R"("})");
    EXPECT_EQ(run("routes_snapshot")->dump(), R"({"selected":[],"fallback":[],"queried":[]})");
    const Json pk = {{"pk", std::string(64, 'a')}};
    EXPECT_EQ(run("send_message", {{"destination", pk}, {"topicB64", ""}, {"payloadB64", "aGk="}})
                  ->dump(),
              R"({"id":"0123456789abcdef"})");
    EXPECT_EQ(*run("reply_message", {{"id", "0123456789abcdef"},
                                     {"destination", {{"ip", "400::1"}}},
                                     {"topicB64", "dA=="},
                                     {"payloadB64", "aGk="}}),
              nullptr);
    EXPECT_EQ(run("message_status", {{"id", "0123456789abcdef"}})->dump(),
              R"({"state":"ok","zz":[1]})");
    EXPECT_EQ(run("message_status", {{"id", "ffffffffffffffff"}}).error(),
              "daemon returned status 404: ");
    EXPECT_EQ(*run("topics_list"), Json::array());
    EXPECT_EQ(*run("topic_add", {{"topicB64", "  dGVzdA== "}}), nullptr);
    EXPECT_EQ(*run("topics_default_set", {{"accept", false}}), nullptr);
    EXPECT_EQ(run("topic_sources_list", {{"topicB64", "dGVzdA=="}}).error(),
              "daemon returned status 404: ");

    std::map<std::string, std::string> bodies;
    for (const auto& r : server.requests()) {
        bodies[r.method + " " + r.target] = r.body;
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"POST /api/v1/admin/peers", R"({"endpoint":"tcp://1.2.3.4:7"})"},
        {"DELETE /api/v1/admin/peers/tcp%3A%2F%2F%5B400%3A%3A1%5D%3A9651", ""},
        {"GET /api/v1/pubkey/400%3A%3A1", ""},
        {"POST /api/v1/messages",
         R"({"dst":{"pk":")" + std::string(64, 'a') + R"("},"topic":"","payload":"aGk="})"},
        {"POST /api/v1/messages/reply/0123456789abcdef",
         R"({"dst":{"ip":"400::1"},"topic":"dA==","payload":"aGk="})"},
        {"POST /api/v1/messages/topics", "[116,101,115,116]"},
        {"PUT /api/v1/messages/topics/default", R"({"accept":false})"},
    };
    for (const auto& [key, body] : expected) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(bodies.count(key));
        EXPECT_EQ(bodies[key], body);
    }
}

// The daemon's answers are read with the API's strict readers: an answer that does not read
// fails the command with the reader's text, which the page shows; nothing half-read reaches it.
TEST_F(Commands, AnAnswerThatDoesNotReadFailsTheCommandWithTheReason) {
    StandIn server([](const HttpRequest& r) {
        const auto& p = r.path;
        if (p == "/api/v1/admin") {
            return json(R"({"nodeSubnet":"400::/64"})");
        }
        if (p == "/api/v1/pubkey/400%3A%3A1") {
            return json(R"({"publicKey":")" + std::string(64, 'c') + R"("})");
        }
        if (p == "/api/v1/pubkey/400%3A%3A2") {
            return json(R"({"NodePubKey":"cd"})");
        }
        if (p == "/api/v1/messages") {
            return json(R"({"id":"1"})", 201);
        }
        if (p == "/api/v1/admin/routes/selected") {
            return json(R"([{"subnet":"400::/64","nextHop":"n","metric":"far","seqno":1}])");
        }
        if (p == "/api/v1/admin/peers") {
            return json(R"([{"endpoint":{"proto":"tcp","socketAddr":"1.2.3.4:5"},"type":"static",)"
                        R"("connectionState":"Alive","txBytes":1,"rxBytes":2,"discovered":1}])");
        }
        if (p.starts_with("/api/v1/admin/routes/")) {
            return json("[]");
        }
        return HttpResponse::empty(204);
    });
    attach(server);
    struct Case {
        const char* command;
        Json args;
        const char* reason;
    };
    const Json pk = {{"pk", std::string(64, 'a')}};
    const Case cases[] = {
        {"node_info", Json::object(), "missing field `nodePubkey`"},
        {"lookup_pubkey", {{"ip", "400::1"}}, "missing field `NodePubKey`"},
        {"lookup_pubkey", {{"ip", "400::2"}}, "Public key is 64 characters long"},
        {"send_message",
         {{"destination", pk}, {"topicB64", ""}, {"payloadB64", "aGk="}},
         "Message ID is 16 characters long"},
        {"routes_snapshot", Json::object(), "expected 'infinite'"},
        {"peers_list", Json::object(), "unknown variant `Alive`"},
        {"peers_stats", Json::object(), "unknown variant `Alive`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto reply = run(c.command, c.args);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().rfind("http error: error decoding response body: ", 0), 0u)
            << reply.error();
        EXPECT_NE(reply.error().find(c.reason), std::string::npos) << reply.error();
        EXPECT_NE(reply.error().find(" at line "), std::string::npos) << reply.error();
    }
}

}  // namespace
}  // namespace ravelnet::desktop
