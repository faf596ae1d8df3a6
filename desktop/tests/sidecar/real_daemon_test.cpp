// The supervisor with the real daemon from this build (without TUN), started through a
// pass-through elevator: readiness, the captured overlay address and the REST commands.
#include <gtest/gtest.h>

#include <thread>

#include "../support/fake_daemon.hpp"
#include "ravelnet/desktop/sidecar.hpp"
#include "ravelnet/desktop/state.hpp"

namespace ravelnet::desktop {
namespace {

#ifdef RAVELNET_PRIVATE_EXE

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::call;
using testing::RecordingSink;
using testing::TempDir;

// The steps share one daemon and run in order, because later ones rely on the state left by
// earlier ones. A call gives two layers: the outer one tells whether the command was handled, the
// inner one holds its JSON value or its error. So one star reaches the result and two stars reach
// the value.
TEST(RealDaemon, StartCommandsAndStop) {
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    fs::create_directories(data);
    auto events = std::make_shared<RecordingSink>();
    DesktopSettings settings;
    settings.elevator =
        testing::write_script(tmp.path() / "elevator", testing::kPassThroughElevator).string();
    // Nothing creates this path, so no bootstrap program stands between the elevator and the
    // daemon.
    settings.bootstrap_program = tmp.path() / "none";
    // Short pauses let the pollers emit their events well inside the 5 s waits below.
    settings.timings.peers_pause = 300ms;
    settings.timings.routes_pause = 300ms;
    settings.timings.inbox_pause = 300ms;
    // Keep the node to itself: no discovery, its JSON-RPC server on a free port.
    const auto rpc_port = free_local_port();
    ASSERT_TRUE(rpc_port);
    testing::write_file(data / "ravelnet.toml",
                        "peers = []\ndisable_peer_discovery = true\njsonrpc_addr = \"127.0.0.1:" +
                            std::to_string(*rpc_port) + "\"\n");
    // The third path is the folder that holds the daemon's executable.
    auto table = CommandTable::create(
        events, {data, {}, fs::path(RAVELNET_PRIVATE_EXE).parent_path()}, settings);

    // A start is refused while the network key file is missing, so the key comes first. The folder
    // is fresh, so there is nothing to overwrite.
    ASSERT_TRUE(*call(*table, "network_key_generate", {{"overwrite", false}}));
    auto started = call(
        *table, "start_daemon",
        {{"config", {{"peers", Json::array()}, {"noTun", true}, {"networkName", "deskcore"}}}});
    ASSERT_TRUE(started && *started) << (started ? started->error() : "");
    ASSERT_TRUE(events->wait_for("sidecar://ready", 5s));
    EXPECT_TRUE(fs::exists(data / "priv_key.bin")) << "the daemon made its node key";

    auto info = call(*table, "node_info");
    ASSERT_TRUE(info && *info) << (info ? info->error() : "");
    const std::string pubkey = (**info)["nodePubkey"];
    EXPECT_EQ(pubkey.size(), 64u);
    const std::string subnet = (**info)["nodeSubnet"];
    EXPECT_TRUE(subnet.ends_with("/64")) << subnet;

    // Without TUN the daemon announces no overlay address, so none is captured; the address
    // of the node key is looked up instead through the daemon.
    EXPECT_EQ((**call(*table, "daemon_status"))["overlayIp"], nullptr);
    // An address whose owner the daemon does not know, and a text that is no address.
    auto unknown_ip = call(*table, "lookup_pubkey", {{"ip", "400::1"}});
    // Both parts matter: the command must have been handled and must have failed, otherwise there
    // is no error text to read below.
    ASSERT_TRUE(unknown_ip && !*unknown_ip);
    EXPECT_EQ(unknown_ip->error(), "daemon returned status 404: ");
    auto bad_ip = call(*table, "lookup_pubkey", {{"ip", "not-an-ip"}});
    ASSERT_TRUE(bad_ip && !*bad_ip);
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test. The wording after the status is left open.
    EXPECT_EQ(bad_ip->error().rfind("daemon returned status 400: ", 0), 0u) << bad_ip->error();

    EXPECT_EQ(**call(*table, "peers_list"), Json::array());
    auto snapshot = call(*table, "routes_snapshot");
    ASSERT_TRUE(snapshot && *snapshot) << (snapshot ? snapshot->error() : "");
    EXPECT_TRUE((**snapshot)["queried"].is_array());
    ASSERT_TRUE(events->wait_for("stats://updated", 5s));
    ASSERT_TRUE(events->wait_for("routes://updated", 5s));

    // A malformed endpoint is answered with 400, while the well-formed but unknown one below gets
    // 404.
    auto bad_peer = call(*table, "peer_add", {{"endpoint", "nonsense"}});
    ASSERT_TRUE(bad_peer && !*bad_peer);
    EXPECT_EQ(bad_peer->error().rfind("daemon returned status 400: ", 0), 0u) << bad_peer->error();
    auto unknown = call(*table, "peer_remove", {{"endpoint", "tcp://[400::1]:9651"}});
    ASSERT_TRUE(unknown && !*unknown);
    EXPECT_EQ(unknown->error(),
              "daemon returned status 404: A peer identified by that endpoint does not exist");

    // Topics round trip through the daemon's REST API ("test" is dGVzdA==).
    const Json topic = {{"topicB64", "dGVzdA=="}};
    // The blanks around the topic are deliberate: the list on the next line shows it without them.
    EXPECT_EQ(**call(*table, "topic_add", {{"topicB64", " dGVzdA== "}}), nullptr);
    EXPECT_EQ(**call(*table, "topics_list"), Json::array({"dGVzdA=="}));
    EXPECT_EQ(**call(*table, "topic_source_add",
                     {{"topicB64", "dGVzdA=="}, {"subnet", "503:5478:df06:d79a::/64"}}),
              nullptr);
    EXPECT_EQ(**call(*table, "topic_sources_list", topic),
              Json::array({"503:5478:df06:d79a::/64"}));
    EXPECT_EQ(**call(*table, "topic_source_remove",
                     {{"topicB64", "dGVzdA=="}, {"subnet", "503:5478:df06:d79a::/64"}}),
              nullptr);
    // The topic itself still exists here, so its sources are an empty list. After topic_remove the
    // same query fails with 404.
    EXPECT_EQ(**call(*table, "topic_sources_list", topic), Json::array());
    // A topic without a forward answers null, not an error.
    EXPECT_EQ(**call(*table, "topic_forward_get", topic), nullptr);
    EXPECT_EQ(
        **call(*table, "topic_forward_set", {{"topicB64", "dGVzdA=="}, {"socketPath", "/run/x"}}),
        nullptr);
    EXPECT_EQ(**call(*table, "topic_forward_get", topic), "/run/x");
    EXPECT_EQ(**call(*table, "topic_forward_remove", topic), nullptr);
    EXPECT_EQ(**call(*table, "topic_remove", topic), nullptr);
    auto gone = call(*table, "topic_sources_list", topic);
    ASSERT_TRUE(gone && !*gone);
    EXPECT_EQ(gone->error(), "daemon returned status 404: ");
    EXPECT_EQ(**call(*table, "topics_default_set", {{"accept", false}}), nullptr);
    EXPECT_EQ(**call(*table, "topics_default_get"), Json({{"accept", false}}));

    // No message was sent in this test, so a well-formed id finds nothing.
    auto status = call(*table, "message_status", {{"id", "ffffffffffffffff"}});
    ASSERT_TRUE(status && !*status);
    EXPECT_EQ(status->error(), "daemon returned status 404: ");

    auto stopped = call(*table, "stop_daemon");
    ASSERT_TRUE(stopped && *stopped);
    // The reply to a stop is the status after it: no longer running, with the key path kept.
    EXPECT_EQ((**stopped)["running"], false);
    EXPECT_EQ((**stopped)["keyPath"], (data / "priv_key.bin").string());
    // A stop that was asked for is not reported as an exit.
    EXPECT_TRUE(events->named("sidecar://exited").empty());
    // The captured output can still be read after the daemon has ended.
    auto logs = **call(*table, "sidecar_logs");
    EXPECT_FALSE(logs.empty());
}

#endif

}  // namespace
}  // namespace ravelnet::desktop
