// Runs of the daemon through the command table: start through a stand-in elevator, readiness,
// the output capture, the pollers' events, a daemon that ends by itself, stop and identity reset.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "../support/fake_daemon.hpp"
#include "ravelnet/desktop/keys.hpp"
#include "ravelnet/desktop/ownership.hpp"
#include "ravelnet/desktop/run_record.hpp"
#include "ravelnet/desktop/sidecar.hpp"
#include "ravelnet/desktop/state.hpp"
#include "ravelnet/log.hpp"

namespace ravelnet::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::call;
using testing::RecordingSink;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

// Fixture for runs against a scripted daemon. Each test gets its own folder tree, and the paths
// below derive from tmp, so tmp must stay the first member. A test adjusts the settings and
// FAKE_DAEMON_MODE first, then makes the table, then starts the daemon, which reads its mode from
// the environment.
class SidecarRun : public ::testing::Test {
  protected:
    TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path bin = tmp.path() / "bin";
    fs::path args_file = tmp.path() / "args.json";
    std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
    DesktopSettings settings;
    ScopedEnv mode{"FAKE_DAEMON_MODE", "serve"};
    ScopedEnv args_env{"FAKE_DAEMON_ARGS", nullptr};
    // Declared last and therefore destroyed first, while the folder, the event sink and the
    // environment it works with still exist.
    std::unique_ptr<CommandTable> table;

    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs, which is why
        // that one checks for a missing table.
        if (!testing::have_python()) {
            GTEST_SKIP() << "python3 is needed for the stand-in daemon";
        }
        fs::create_directories(bin);
        write_script(bin / "ravelnet-private", testing::kFakeDaemon);
        settings.elevator = write_script(tmp.path() / "elevator", testing::kPassThroughElevator);
        // Neither this path nor the next one exists, so the daemon script in bin is the one that
        // gets started.
        settings.bootstrap_program = tmp.path() / "no-bootstrap";
        settings.dev_binaries_dir = tmp.path() / "no-dev";
        // Short intervals keep the tests quick. The sleeps in the tests are chosen as multiples of
        // these values, so change both together.
        settings.timings.health_interval = 50ms;
        settings.timings.exit_watch_interval = 100ms;
        settings.timings.peers_pause = 200ms;
        settings.timings.routes_pause = 200ms;
        settings.timings.inbox_pause = 200ms;
        ::setenv("FAKE_DAEMON_ARGS", args_file.c_str(), 1);
    }

    void TearDown() override {
        // The daemon is a process of its own and could outlive a test that failed halfway. The
        // result is ignored because many tests have stopped it already.
        if (table) {
            call(*table, "stop_daemon");
        }
    }

    CommandTable& make_table() {
        // The new table is built before the assignment destroys an old one. Tests that loop over
        // cases therefore reset the table at the end of each round, so that two tables do not
        // share one data folder.
        table = CommandTable::create(events, {data, {}, bin}, settings);
        return *table;
    }

    static Json config(Json extra = Json::object()) {
        // The smallest configuration that passes the checks, given a network key. Without TUN the
        // daemon needs no network device.
        Json c = {{"peers", Json::array()}, {"noTun", true}, {"networkName", "deskcore"}};
        for (auto& [k, v] : extra.items()) {
            // An extra entry replaces a default of the same name: config({{"networkName", "my"}})
            // keeps peers and noTun and changes the name alone.
            c[k] = v;
        }
        return {{"config", c}};
    }

    void generate_key(CommandTable& t) {
        // Overwriting lets a loop call this again for a data folder that already has a key. The
        // assertion below ends just this helper on failure, not the test that called it.
        auto r = call(t, "network_key_generate", {{"overwrite", true}});
        ASSERT_TRUE(r && *r) << (r ? r->error() : "unhandled");
    }

    Json recorded_args() {
        // The fake daemon writes its arguments here as a JSON array, so read it after a start that
        // succeeded.
        std::ifstream in(args_file);
        return Json::parse(in);
    }
};

TEST_F(SidecarRun, StartsReportsReadyPollsAndStops) {
    auto& t = make_table();
    generate_key(t);
    auto r = call(t, "start_daemon",
                  config({{"tunName", "tun7"}, {"peers", {"tcp://1.2.3.4:5", "quic://[::1]:6"}}}));
    ASSERT_TRUE(r && *r) << (r ? r->error() : "unhandled");
    const Json& status = **r;
    EXPECT_EQ(status["running"], true);
    const std::string api_url = status["apiUrl"];
    EXPECT_EQ(api_url.rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(status["keyPath"], (data / "priv_key.bin").string());
    EXPECT_EQ(status["configPath"], (data / "ravelnet.toml").string());

    auto ready = events->wait_for("sidecar://ready", 5s);
    ASSERT_TRUE(ready);
    // The event carries the same URL as the reply to the start, so a page can use either.
    EXPECT_EQ(ready->payload, Json(api_url));

    // The daemon got the fixed list; without ravelnet.toml there is no --config-file.
    const auto args = recorded_args();
    // Fourteen entries, seven options each followed by its value, come first in a fixed order. The
    // size is checked before the indexes below are used; the values sit at the odd ones.
    ASSERT_GE(args.size(), 14u);
    EXPECT_EQ(args[0], "--api-addr");
    EXPECT_EQ("http://" + args[1].get<std::string>(), api_url);
    EXPECT_EQ(args[9], (data / "priv_key.bin").string());
    EXPECT_EQ(args[11], "deskcore");
    EXPECT_EQ(args[13], (data / "network_key.bin").string());
    // What follows the fixed part depends on the configuration. The peers option appears once,
    // followed by both endpoints.
    const std::vector<std::string> tail(args.begin() + 14, args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--no-tun", "--tun-name", "tun7", "--peers",
                                              "tcp://1.2.3.4:5", "quic://[::1]:6"}));
    std::set<std::string> ports = {args[1].get<std::string>().substr(10), args[3], args[5],
                                   args[7].get<std::string>().substr(10)};
    EXPECT_EQ(ports.size(), 4u) << "four distinct ports";

    // The pollers: peers and stats at once, routes, and the one queued message.
    ASSERT_TRUE(events->wait_for("peers://updated", 5s));
    auto stats = events->wait_for("stats://updated", 5s);
    ASSERT_TRUE(stats);
    // Comparing the dumped text pins the order of the keys as well as the values. The totals come
    // from the single peer checked below: one alive, 5 bytes sent, 6 received.
    EXPECT_EQ(stats->payload.dump(),
              R"({"peersTotal":1,"peersAlive":1,"peersConnecting":0,"peersDead":0,)"
              R"("txBytes":5,"rxBytes":6})");
    EXPECT_EQ(events->named("peers://updated")[0].payload[0].dump(),
              R"({"endpoint":{"proto":"tcp","socketAddr":"[::1]:9651"},"type":"static",)"
              R"("connectionState":"alive","txBytes":5,"rxBytes":6})");
    auto routes = events->wait_for("routes://updated", 5s);
    ASSERT_TRUE(routes);
    EXPECT_EQ(routes->payload.dump(), R"({"selected":[],"fallback":[],"queried":[]})");
    auto message = events->wait_for("messages://incoming", 5s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload["topic"], "");
    auto inbox = call(t, "inbox_messages");
    ASSERT_TRUE(inbox && *inbox);
    // The size is asserted first because the next check indexes into the list. The stored message
    // and the emitted one must be identical.
    ASSERT_EQ((*inbox)->size(), 1u);
    EXPECT_EQ((**inbox)[0], message->payload);

    // Commands reach the daemon; the overlay address came from its colour-coded output.
    auto info = call(t, "node_info");
    ASSERT_TRUE(info && *info) << (info ? info->error() : "");
    std::string pubkey;
    // The fake daemon's API reports a key made of "ab" 32 times, which gives the 64 characters of
    // a node key.
    for (int i = 0; i < 32; ++i) {
        pubkey += "ab";
    }
    EXPECT_EQ((**info).dump(),
              R"({"nodeSubnet":"4a1:2b3c::/64","nodePubkey":")" + pubkey + R"("})");
    auto st = call(t, "daemon_status");
    ASSERT_TRUE(st && *st);
    // The address is parsed from a log line that contains colour codes, so it must come out
    // without them.
    EXPECT_EQ((**st)["overlayIp"], "4a1:2b3c::1");

    // A second start is refused and changes nothing.
    auto again = call(t, "start_daemon", config());
    ASSERT_TRUE(again && !*again);
    EXPECT_EQ(again->error(), "daemon already running");
    // The status is compared as a whole with the one taken before the refused start, so a change
    // to the URL, a path or the overlay address would show.
    EXPECT_EQ(**call(t, "daemon_status"), **st);

    // Stop: not running, the paths and the log stay, no exit event.
    auto stopped = call(t, "stop_daemon");
    ASSERT_TRUE(stopped && *stopped);
    EXPECT_EQ((**stopped)["running"], false);
    // What belonged to the ended run becomes null, while the file paths stay for later use.
    EXPECT_EQ((**stopped)["apiUrl"], nullptr);
    EXPECT_EQ((**stopped)["overlayIp"], nullptr);
    EXPECT_EQ((**stopped)["keyPath"], (data / "priv_key.bin").string());
    auto logs = call(t, "sidecar_logs");
    ASSERT_TRUE(logs && *logs);
    std::vector<std::string> lines = **logs;
    // Each captured line is tagged with the stream it came from.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[stderr] fake daemon on stderr"), lines.end());
    // The log keeps the raw line with its escape codes, even though the address was read from it:
    // the match requires the escape sequence right after the tag.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("[stdout] \x1b[2m", 0) == 0 &&
               l.find("Node overlay IP:") != std::string::npos;
    }));

    // After the stop nothing more is emitted, and the inbox keeps its message.
    const auto count = events->events().size();
    // Three times the 200 ms poll pauses, so a poller that survived the stop would have added an
    // event by now.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(events->events().size(), count);
    EXPECT_TRUE(events->named("sidecar://exited").empty());
    // The inbox belongs to the client and not to the run, so it outlives the daemon until it is
    // cleared.
    EXPECT_EQ((*call(t, "inbox_messages"))->size(), 1u);
    auto cleared = call(t, "inbox_clear");
    ASSERT_TRUE(cleared && *cleared);
    EXPECT_EQ(**cleared, nullptr);
    EXPECT_EQ(**call(t, "inbox_messages"), Json::array());

    // Commands that need the daemon now fail without a request.
    EXPECT_EQ(call(t, "peers_list")->error(), "daemon not running");
}

TEST_F(SidecarRun, ADaemonThatEndsByItselfIsReportedOnce) {
    ::setenv("FAKE_DAEMON_MODE", "exit_after_ready", 1);
    auto& t = make_table();
    generate_key(t);
    // SetUp does not make the data folder. This file is written after the key, whose generation
    // has put the folder in place.
    write_file(data / "ravelnet.toml", "peers = []\n");
    auto r = call(t, "start_daemon", config());
    ASSERT_TRUE(r && *r) << (r ? r->error() : "");
    auto exited = events->wait_for("sidecar://exited", 5s);
    ASSERT_TRUE(exited);
    // The code is the daemon's own exit status, passed on by the elevator.
    EXPECT_EQ(exited->payload["code"], 3);
    // The banner says why, from the daemon's last lines.
    EXPECT_EQ(exited->payload["reason"],
              "ERROR ravelnet: the REST API ended: Address already in use (os error 98)");
    // Four rounds of the 100 ms exit watch: a second report of the same end would arrive in this
    // time.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(events->named("sidecar://exited").size(), 1u);
    auto st = call(t, "daemon_status");
    EXPECT_EQ((**st)["running"], false);
    EXPECT_EQ((**st)["configPath"], (data / "ravelnet.toml").string());
    EXPECT_EQ((**st)["keyPath"], (data / "priv_key.bin").string());
    // The configuration file was passed because it exists.
    const auto args = recorded_args();
    // Index 14 is the first place after the fixed arguments, so the file option precedes the other
    // optional ones.
    EXPECT_EQ(args[14], "--config-file");
    EXPECT_EQ(args[15], (data / "ravelnet.toml").string());
}

TEST_F(SidecarRun, StartFailures) {
    struct Case {
        const char* name;
        const char* mode;
        std::string elevator;  // empty: the pass-through one
        std::string text;
    };
    // The first case shows the daemon's own code coming through the elevator. 126 and 127 are what
    // pkexec itself returns when the user is not authorised, and both give one text. In the last
    // case the script ends by a signal, so there is no exit code and -1 is reported.
    const Case cases[] = {
        {"daemon ends at once", "exit1", "", "sidecar exited unexpectedly: exit code 1"},
        {"user cancels", "serve", "#!/bin/sh\nexit 126\n",
         "pkexec authentication was cancelled or failed"},
        {"not authorised", "serve", "#!/bin/sh\nexit 127\n",
         "pkexec authentication was cancelled or failed"},
        {"killed", "serve", "#!/bin/sh\nkill -9 $$\n", "sidecar exited unexpectedly: exit code -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("FAKE_DAEMON_MODE", c.mode, 1);
        if (!c.elevator.empty()) {
            settings.elevator = write_script(tmp.path() / "other-elevator", c.elevator);
        } else {
            // The settings carry over from case to case, so the pass-through elevator has to be
            // put back explicitly.
            settings.elevator = (tmp.path() / "elevator").string();
        }
        // A fresh sink per case keeps the check for ready events from seeing those of an earlier
        // case. It must be replaced before make_table, which hands it to the table.
        events = std::make_shared<RecordingSink>();
        auto& t = make_table();
        generate_key(t);
        auto r = call(t, "start_daemon", config());
        ASSERT_TRUE(r && !*r);
        EXPECT_EQ(r->error(), c.text);
        EXPECT_EQ((**call(t, "daemon_status"))["running"], false);
        EXPECT_TRUE(events->named("sidecar://ready").empty());
        // Ends this case's client before the next round makes another one for the same data
        // folder.
        table.reset();
    }
}

TEST_F(SidecarRun, AHealthCheckThatNeverSucceedsStopsTheChild) {
    ::setenv("FAKE_DAEMON_MODE", "silent", 1);
    // The daemon runs in this mode but does not become ready, so this limit decides how long the
    // start takes. The error text gives it in seconds: 1000 ms becomes "1s".
    settings.timings.health_limit = 1000ms;
    auto& t = make_table();
    generate_key(t);
    auto r = call(t, "start_daemon", config());
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(), "daemon health-check timed out after 1s");
    auto st = call(t, "daemon_status");
    EXPECT_EQ((**st)["running"], false);
    // The child had been started, so the paths of that run are known even though it did not become
    // ready.
    EXPECT_EQ((**st)["keyPath"], (data / "priv_key.bin").string());
    // Three rounds of the exit watch. The failed start has already told its caller, so ending the
    // child must not produce an exit event too.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(events->named("sidecar://exited").empty());
}

// The health check's request to a daemon that takes the connection and never answers waits for
// its whole time limit; it must not hold the runtime's one thread meanwhile.
TEST_F(SidecarRun, AHealthCheckThatHangsLeavesTheRuntimeFree) {
    ::setenv("FAKE_DAEMON_MODE", "mute", 1);
    // With a single thread, one blocking request would be enough to hold up every other command on
    // the runtime, which makes the fault visible.
    settings.runtime_threads = 1;
    // Set up before the table exists, so that it sees the log of the whole run for the two checks
    // at the end.
    log::Capture capture;
    auto& t = make_table();
    generate_key(t);
    // The start does not return until the health check is over, so it runs on its own thread. If
    // an assertion below ends the test early, the future's destructor still waits for that thread,
    // and the table outlives it as a fixture member.
    auto start = std::async(std::launch::async, [&t] { return call(t, "start_daemon", config()); });
    bool listening = false;
    // Waits for the daemon's own line, for about 5 s (250 pauses of 20 ms). Before that line a
    // request could be refused at once instead of hanging.
    for (int i = 0; i < 250 && !listening; ++i) {
        const auto logs = call(t, "sidecar_logs");
        for (const auto& line : **logs) {
            listening = listening || line == "[stdout] fake daemon listening";
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(listening);
    // A command's request waits as well.
    auto info = std::async(std::launch::async, [&t] { return call(t, "node_info"); });
    std::this_thread::sleep_for(200ms);  // the health request and node_info's are now waiting
    // A command that runs on the runtime is answered while both wait (a second start, refused
    // at once).
    auto during = call(t, "start_daemon", config(), 1500ms);
    ASSERT_TRUE(during && !*during);
    EXPECT_EQ(during->error(), "daemon already running");
    // Collected before the start: this request ends without an answer once the daemon goes away.
    auto answer = info.get();
    ASSERT_TRUE(answer && !*answer) << "the daemon never answers";
    auto r = start.get();
    ASSERT_TRUE(r && !*r);
    // In this mode the daemon ends by itself with code 4, and the start reports that end rather
    // than a timeout.
    EXPECT_EQ(r->error(), "sidecar exited unexpectedly: exit code 4");
    // The refused start did not start the pollers of a run that never became ready.
    EXPECT_FALSE(capture.contains("inbox: pop_message failed"));
    EXPECT_FALSE(capture.contains("poller: list_peers failed"));
}

TEST_F(SidecarRun, AMissingElevatorIsAnIoError) {
    settings.elevator = (tmp.path() / "no-such-pkexec").string();
    auto& t = make_table();
    generate_key(t);
    auto r = call(t, "start_daemon", config());
    ASSERT_TRUE(r && !*r);
    // The failure to run the elevator reaches the page with the system's own error text and
    // number.
    EXPECT_EQ(r->error(), "io error: No such file or directory (os error 2)");
    // No child came into being, so even the paths stay null. A start that times out differs: it
    // leaves the key path set.
    EXPECT_EQ(**call(t, "daemon_status"),
              Json::parse(R"({"running":false,"apiUrl":null,"keyPath":null,"configPath":null,)"
                          R"("overlayIp":null})"));
}

TEST_F(SidecarRun, TheBootstrapProgramGetsTheDaemonsArgumentList) {
    const auto seen = tmp.path() / "bootstrap-args";
    // The script writes each argument on a line of its own and then ends with 5, a code that
    // identifies it in the error below. Unlike in the other tests, the bootstrap path exists here.
    settings.bootstrap_program =
        write_script(tmp.path() / "ravelnet-bootstrap-private",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen.string() + "'\nexit 5\n");
    auto& t = make_table();
    generate_key(t);
    auto r = call(t, "start_daemon", config());
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(), "sidecar exited unexpectedly: exit code 5");
    const auto lines = testing::read_file(seen);
    // The list begins directly with the daemon's first option, so the bootstrap program is not
    // told which daemon to run.
    EXPECT_EQ(lines.rfind("--api-addr\n127.0.0.1:", 0), 0u) << lines;
    // An argument that ended in the daemon's file name would put that name before a line break.
    EXPECT_EQ(lines.find("ravelnet-private\n"), std::string::npos) << lines;
}

TEST_F(SidecarRun, SettingsAreCheckedBeforeAnythingStarts) {
    // No key is generated on purpose. The missing-key error then marks the names that passed the
    // length check.
    auto& t = make_table();
    struct Case {
        const char* name;
        Json args;
        std::string text;
    };
    const std::string required =
        "invalid argument: private network name is required (Settings → Private network)";
    const std::string length = "invalid argument: private network name must be 2..=64 UTF-8 bytes";
    const std::string missing_key = "invalid argument: network key file is missing at " +
                                    (data / "network_key.bin").string() +
                                    " — generate or import one in Settings → Private network";
    // Length counts UTF-8 bytes after trimming: " a " is one byte and too short, "éé" is four
    // bytes and passes, 64 passes and 65 does not. In the last case the key is missing as well,
    // yet the peer is what gets reported, so peers are checked before the key file.
    const Case cases[] = {
        {"config null", {{"config", nullptr}}, required},
        {"config absent", Json::object(), required},
        {"blank name", config({{"networkName", "   "}}), required},
        {"null name", config({{"networkName", nullptr}}), required},
        {"one byte", config({{"networkName", " a "}}), length},
        {"65 bytes", config({{"networkName", std::string(65, 'n')}}), length},
        {"two multi-byte characters", config({{"networkName", "éé"}}), missing_key},
        {"64 bytes", config({{"networkName", std::string(64, 'n')}}), missing_key},
        {"peer that looks like an option",
         config({{"peers", {"tcp://1.2.3.4:5", "--key-file", "/etc/x"}}}),
         "invalid argument: peer endpoint must not begin with \"-\": --key-file"},
    };
    // One table serves all the cases, because a refused start leaves nothing running that could
    // affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(t, "start_daemon", c.args);
        ASSERT_TRUE(r && !*r);
        EXPECT_EQ(r->error(), c.text);
    }
    // The fake daemon would have written this file as soon as it ran.
    EXPECT_FALSE(fs::exists(args_file)) << "nothing was started";
}

TEST_F(SidecarRun, TheNameIsPassedTrimmedAndGivenPortsUnchanged) {
    auto& t = make_table();
    generate_key(t);
    auto r = call(
        t, "start_daemon",
        config({{"networkName", "  my net \t"}, {"tcpListenPort", 0}, {"quicListenPort", 27123}}));
    ASSERT_TRUE(r && *r) << (r ? r->error() : "");
    const auto args = recorded_args();
    // Blanks at the ends go, the one inside the name stays.
    EXPECT_EQ(args[11], "my net");
    // Port 0 means that none was chosen, so the client picks one and passes the concrete number.
    // The given port 27123 goes through as it is.
    EXPECT_NE(args[3], "0");
    EXPECT_EQ(args[5], "27123");
}

TEST_F(SidecarRun, RegenerateIdentityStopsAndDeletesTheNodeKey) {
    auto& t = make_table();
    generate_key(t);
    ASSERT_TRUE(*call(t, "start_daemon", config()));
    // Gives the reset a key file to delete. Its content does not matter here.
    write_file(data / "priv_key.bin", std::string(32, 'k'));
    auto r = call(t, "regenerate_identity");
    ASSERT_TRUE(r && *r) << (r ? r->error() : "");
    EXPECT_EQ(**r, nullptr);
    EXPECT_FALSE(fs::exists(data / "priv_key.bin"));
    // The daemon is stopped as part of the reset, since it would otherwise go on with the identity
    // that was just deleted.
    EXPECT_EQ((**call(t, "daemon_status"))["running"], false);
    // Again, with no key file left: nothing to do.
    EXPECT_EQ(**call(t, "regenerate_identity"), nullptr);
}

TEST_F(SidecarRun, RegenerateIdentityBeforeAnyStartUsesTheDefaultPath) {
    // No start has set a key path yet, so the reset falls back to the user's data directory. The
    // variable is set before the table is made and points into the test's folder, which keeps a
    // real key out of reach.
    ScopedEnv xdg("XDG_DATA_HOME", (tmp.path() / "xdg").c_str());
    const auto key = tmp.path() / "xdg" / kAppIdentifier / "priv_key.bin";
    fs::create_directories(key.parent_path());
    write_file(key, std::string(32, 'k'));
    auto& t = make_table();
    EXPECT_EQ(**call(t, "regenerate_identity"), nullptr);
    EXPECT_FALSE(fs::exists(key));
    EXPECT_EQ(**call(t, "regenerate_identity"), nullptr);
    // With no daemon to stop, the reset does its work without telling the page anything.
    EXPECT_TRUE(events->events().empty());
}

// The pid the stand-in daemon printed, waiting for its line.
std::optional<pid_t> daemon_pid(CommandTable& t) {
    const std::string marker = "[stdout] fake daemon pid ";
    // Output is captured in the background, so the line may arrive after the start has returned.
    // This allows 250 pauses of 20 ms, about 5 s, and then gives up with an empty result.
    for (int i = 0; i < 250; ++i) {
        auto logs = call(t, "sidecar_logs");
        if (logs && *logs) {
            for (const auto& line : **logs) {
                const std::string text = line;
                if (text.rfind(marker, 0) == 0) {
                    // The number follows the marker directly, so cutting the marker off leaves the
                    // pid.
                    return static_cast<pid_t>(std::stol(text.substr(marker.size())));
                }
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// The real uid of a running process, from /proc.
std::optional<unsigned> process_uid(pid_t pid) {
    // If the process is gone the file does not open, the loop reads nothing and the result is
    // empty.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            // The line holds four ids: real, effective, saved and file system. The conversion
            // skips the leading tab and stops at the next one, so it yields the first, the real
            // uid.
            return static_cast<unsigned>(std::stoul(line.substr(4)));
        }
    }
    return std::nullopt;
}

// Does two jobs: its presence marks the inner run, and its value is the path of the file in which
// that run reports that it finished.
constexpr const char* kWithoutCapKill = "RAVELNET_TEST_WITHOUT_CAP_KILL";

// As under a real pkexec, the daemon runs with other rights than the client, so the client's
// own signal is refused and the stop must go through the elevator. The stand-in elevator runs
// its program as "nobody"; the test runs itself again without CAP_KILL, as root could signal
// any process. The elevator refuses ("deny") or pretends to send ("pretend") the kill when the
// file of that name exists.
TEST_F(SidecarRun, StopEndsADaemonThatRunsUnderAnotherUser) {
    if (::geteuid() != 0 || !is_executable_file("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs root and setpriv, to run the daemon as another user";
    }
    const char* marker = std::getenv(kWithoutCapKill);
    // The outer run takes this branch. It starts the test program again without the capability,
    // checks the outcome and returns. The inner run skips it and does the actual test.
    if (marker == nullptr) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Limits the inner run to this one test.
        const std::string filter =
            std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
        const auto done = tmp.path() / "inner-done";
        // Resolved before the fork, because after the exec the link would name setpriv and not the
        // test program.
        const auto self = fs::read_symlink("/proc/self/exe");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves by exec or by _exit, so it cannot return into the test and run the
        // fixture's teardown a second time.
        if (pid == 0) {
            ::setenv(kWithoutCapKill, done.c_str(), 1);
            ::execl("/usr/bin/setpriv", "setpriv", "--inh-caps=-kill", "--bounding-set=-kill", "--",
                    self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        pid_t waited = 0;
        // Polls without blocking, for up to 1800 pauses of 100 ms or three minutes, so that an
        // inner run that hangs fails the test instead of stalling it. The wait returns 0 while the
        // child is still running.
        for (int i = 0; i < 1800 && waited == 0; ++i) {
            waited = ::waitpid(pid, &status, WNOHANG);
            if (waited == 0) {
                std::this_thread::sleep_for(100ms);
            }
        }
        // The blocking wait after the kill reaps the child, so no zombie is left behind.
        if (waited == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the run without CAP_KILL did not end";
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        // Exit status 0 is not enough: a run that was skipped, or whose filter matched nothing,
        // ends with 0 too. The file proves that the body reached its end.
        EXPECT_EQ(testing::read_file(done), "done") << "the run without CAP_KILL did not finish";
        return;
    }

    ::unsetenv("FAKE_DAEMON_ARGS");  // "nobody" cannot write into the test's directory
    // The other user must enter this folder and read the daemon's script to run it. Writing stays
    // with the owner.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const auto deny = tmp.path() / "deny";
    const auto pretend = tmp.path() / "pretend";
    // Only a first argument that ends in "/kill" is affected by the two files: deny ends with
    // pkexec's code for a cancelled prompt, pretend reports success without sending anything.
    // Otherwise the program runs as uid 65534, the same as the daemon, so a real kill is
    // permitted.
    settings.elevator = write_script(tmp.path() / "other-user-elevator",
                                     "#!/bin/sh\n"
                                     "case \"$1\" in */kill)\n"
                                     "  [ -e '" +
                                         deny.string() +
                                         "' ] && exit 126\n"
                                         "  [ -e '" +
                                         pretend.string() +
                                         "' ] && exit 0;;\n"
                                         "esac\n"
                                         "exec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                                         "--clear-groups \"$@\"\n")
                            .string();
    // Short limits, because several stops below have to run through their full waiting time.
    settings.timings.stop_grace = 500ms;
    settings.timings.stop_wait_limit = 1000ms;

    struct Case {
        const char* name;
        const char* mode;
    };
    // The second mode ignores the terminate signal, so the stop has to go on to the kill signal
    // after the grace time.
    const Case cases[] = {
        {"ends at the terminate signal", "serve"},
        {"needs the kill signal", "ignore_term"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("FAKE_DAEMON_MODE", c.mode, 1);
        events = std::make_shared<RecordingSink>();
        auto& t = make_table();
        generate_key(t);
        auto started = call(t, "start_daemon", config());
        ASSERT_TRUE(started && *started) << (started ? started->error() : "");
        const auto pid = daemon_pid(t);
        ASSERT_TRUE(pid);
        const std::string proc = "/proc/" + std::to_string(*pid);
        // Confirms that the elevator really changed the user. Without that the refusals below
        // would prove nothing.
        ASSERT_EQ(process_uid(*pid), 65534u);
        // Signal 0 sends nothing and just checks whether a signal would be allowed. errno must be
        // read straight afterwards: EPERM says the process exists but belongs to someone else,
        // while ESRCH would say it is gone.
        ASSERT_NE(::kill(*pid, 0), 0);
        ASSERT_EQ(errno, EPERM) << "the client's own signal must be refused";
        // Lets the loop below show that a reset which cannot stop the daemon leaves the key alone.
        write_file(data / "priv_key.bin", std::string(32, 'k'));

        // The elevator refuses, then pretends: each time the daemon is still there, the page is
        // told so, and the run stays running.
        const std::string prefix = "could not stop the daemon (pid " + std::to_string(*pid) + "): ";
        // The first text comes from the elevator's exit code. In the second case the elevator
        // claims success, so the client has to look at the process itself to find out that it is
        // still there.
        const std::pair<fs::path, std::string> refusals[] = {
            {deny, prefix + "pkexec authentication was cancelled or failed"},
            {pretend, prefix + "it is still running after the kill signal"},
        };
        for (const auto& [file, text] : refusals) {
            SCOPED_TRACE(file.filename().string());
            // The existence of the file switches the script's behaviour on, and removing it at the
            // end of the round switches it off.
            write_file(file, "");
            auto stopped = call(t, "stop_daemon");
            ASSERT_TRUE(stopped && !*stopped);
            EXPECT_EQ(stopped->error(), text);
            EXPECT_TRUE(fs::exists(proc)) << "the daemon runs on";
            EXPECT_EQ((**call(t, "daemon_status"))["running"], true);
            // Neither a new start nor an identity reset touches the live daemon.
            EXPECT_EQ(call(t, "start_daemon", config())->error(), "daemon already running");
            auto reset = call(t, "regenerate_identity");
            ASSERT_TRUE(reset && !*reset);
            // The reset stops the daemon first and gives up with the same error as the stop,
            // before it touches the key.
            EXPECT_EQ(reset->error(), text);
            EXPECT_TRUE(fs::exists(data / "priv_key.bin")) << "the live daemon's key stays";
            EXPECT_TRUE(*call(t, "node_info")) << "the daemon still answers";
            fs::remove(file);
        }

        // The elevator sends the signal: the stop ends with the daemon gone.
        auto stopped = call(t, "stop_daemon");
        ASSERT_TRUE(stopped && *stopped) << (stopped ? stopped->error() : "");
        EXPECT_EQ((**stopped)["running"], false);
        // An ended process keeps its entry in /proc until its parent has waited for it, so a
        // missing entry shows both the end and the reaping.
        EXPECT_FALSE(fs::exists(proc)) << "the daemon ended and was reaped";
        EXPECT_TRUE(events->named("sidecar://exited").empty());
        // Now the identity can be reset.
        EXPECT_EQ(**call(t, "regenerate_identity"), nullptr);
        EXPECT_FALSE(fs::exists(data / "priv_key.bin"));
        table.reset();
    }
    // Written by the inner run alone, and just when no check has failed, non-fatal ones included.
    // The outer run looks for it.
    if (!HasFailure()) {
        write_file(marker, "done");
    }
}

// The elevator runs as root only a daemon file that no other user can change; a refused one
// never reaches the elevator.
TEST_F(SidecarRun, ADaemonFileAnotherUserCanChangeNeverReachesTheElevator) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving files to another user needs root";
    }
    const auto marker = tmp.path() / "elevator-ran";
    // Leaves a trace as soon as it is run and then behaves like the pass-through elevator.
    settings.elevator = write_script(tmp.path() / "marking-elevator",
                                     "#!/bin/sh\ntouch '" + marker.string() + "'\nexec \"$@\"\n");
    struct Case {
        const char* name;
        uid_t dir_owner;
        unsigned dir_mode;
        unsigned file_mode;
        const char* reason;
    };
    // Each case breaks one rule and keeps the other: first a proper file in a folder of another
    // user, then a root-owned folder with a file that everyone may write.
    const Case cases[] = {
        {"folder of another user, open to all", 54321, 0777, 0755, "is owned by uid 54321"},
        {"file of mode 0777", 0, 0755, 0777, "is writable by group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Owner and modes are set anew for each case, so the second one undoes the folder changes
        // of the first.
        ASSERT_EQ(::chown(bin.c_str(), c.dir_owner, 0), 0);
        ASSERT_EQ(::chmod(bin.c_str(), c.dir_mode), 0);
        ASSERT_EQ(::chmod((bin / "ravelnet-private").c_str(), c.file_mode), 0);
        auto& t = make_table();
        generate_key(t);
        auto r = call(t, "start_daemon", config());
        ASSERT_TRUE(r && !*r);
        EXPECT_NE(r->error().find("refusing to run " + (bin / "ravelnet-private").string() +
                                  " with administrator rights: "),
                  std::string::npos)
            << r->error();
        // The reason is matched as a part of the message, so the path it names may vary.
        EXPECT_NE(r->error().find(c.reason), std::string::npos) << r->error();
        // The marker is never removed between the cases, so a run of the elevator in either one
        // would show here.
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ((**call(t, "daemon_status"))["running"], false);
        table.reset();
    }
}

// Another local user reads the API port from the elevator's arguments and binds it first. The
// client sends that server nothing, says why, and stops its daemon.
TEST_F(SidecarRun, AStandInOnTheApiPortUnderAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a listener of another user needs root";
    }
    const auto requests = tmp.path() / "stand-in-requests";
    // The listener writes its pid here after it has begun to listen, so a file with content means
    // that the port is taken.
    const auto ready = tmp.path() / "stand-in-ready";
    // Both files are opened while the script still has root's rights, and then it changes its user
    // and binds the port. It logs the first line of each request and answers like a real node. It
    // ends by itself after 30 s if nobody kills it.
    write_file(tmp.path() / "stand_in.py", R"PY(import os, socket, sys, time
port, log_path, ready_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
log = open(log_path, "a")
ready = open(ready_path, "w")
os.setresgid(54321, 54321, 54321)
os.setresuid(54321, 54321, 54321)
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("127.0.0.1", port))
s.listen(16)
ready.write(str(os.getpid()))
ready.close()
s.settimeout(0.2)
deadline = time.time() + 30
while time.time() < deadline:
    try:
        c, _ = s.accept()
    except socket.timeout:
        continue
    c.settimeout(1)
    try:
        log.write(c.recv(4096).decode(errors="replace").split("\r\n")[0] + "\n")
        log.flush()
        body = b'{"nodeSubnet":"4a1:2b3c::/64","nodePubkey":"' + b"ab" * 32 + b'"}'
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
    except OSError:
        pass
    c.close()
)PY");
    // The stand-in is started apart from the elevator (not its child), as another user's
    // program would be; the daemon itself never binds.
    settings.elevator = write_script(
        tmp.path() / "racing-elevator",
        "#!/bin/sh\nprev=\nfor a in \"$@\"; do\n  [ \"$prev\" = --api-addr ] && port=${a##*:}\n"
        "  prev=$a\ndone\n(python3 '" +
            (tmp.path() / "stand_in.py").string() + "' \"$port\" '" + requests.string() + "' '" +
            ready.string() +
            "' </dev/null >/dev/null 2>&1 &)\n"
            "i=0\nwhile [ ! -s '" +
            ready.string() +
            "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
            "FAKE_DAEMON_MODE=silent exec \"$@\"\n");
    // The elevator takes the port from the argument after --api-addr and waits up to 200 times
    // 0.05 s, 10 s in all, for the listener. Then it runs the daemon in a mode that does not bind,
    // so the port has one listener.
    auto& t = make_table();
    generate_key(t);
    auto r = call(t, "start_daemon", config());
    const auto stand_in_pid = std::atoi(testing::read_file(ready).c_str());
    // A missing or empty file gives 0, and a kill with pid 0 would hit the test's own process
    // group. The listener is ended before the assertions, so a failing one does not leave it
    // running.
    if (stand_in_pid > 0) {
        ::kill(stand_in_pid, SIGKILL);
    }
    ASSERT_GT(stand_in_pid, 0) << "the stand-in did not start";
    ASSERT_TRUE(r && !*r) << "the stand-in was taken for the daemon";
    EXPECT_NE(r->error().find("refused the API at http://127.0.0.1:"), std::string::npos)
        << r->error();
    EXPECT_NE(r->error().find("(owned by uid 54321) does not belong to the daemon"),
              std::string::npos)
        << r->error();
    EXPECT_NE(r->error().find("the daemon was stopped"), std::string::npos) << r->error();
    // The owner of the socket is checked before the first request, so the listener has logged
    // nothing, although its answer would have looked valid.
    EXPECT_EQ(testing::read_file(requests), "") << "a request reached the stand-in";
    EXPECT_EQ((**call(t, "daemon_status"))["running"], false);
    EXPECT_TRUE(events->named("sidecar://ready").empty());
    EXPECT_EQ(call(t, "node_info")->error(), "daemon not running");
}

// The key on the API must be the one the daemon printed at start-up.
TEST_F(SidecarRun, AnApiKeyThatIsNotTheDaemonsOwnIsRefused) {
    // Makes the daemon print a key of 64 times "c", while its API goes on reporting "ab" 32 times.
    // The two disagree although the port belongs to the right process.
    const std::string printed(64, 'c');
    ScopedEnv key("FAKE_DAEMON_LOG_KEY", printed.c_str());
    auto& t = make_table();
    generate_key(t);
    auto r = call(t, "start_daemon", config());
    ASSERT_TRUE(r && !*r) << "a foreign key was trusted";
    std::string api_key;
    for (int i = 0; i < 32; ++i) {
        api_key += "ab";
    }
    // The message names both keys, the one from the API first and the printed one second.
    EXPECT_NE(r->error().find("its key " + api_key + " is not the daemon's own " + printed),
              std::string::npos)
        << r->error();
    EXPECT_EQ((**call(t, "daemon_status"))["running"], false);
    EXPECT_TRUE(events->named("sidecar://ready").empty());
}

// A daemon that a former client started and left running (the client was killed): the next
// client takes it over, shows it running, and Stop ends it.
class LeftRunning : public SidecarRun {
  protected:
    std::uint16_t port = 0;
    // Here the daemon is a child of the test, so the test itself can wait for its end. It is empty
    // until leave_running has filled it.
    std::optional<ChildProcess> daemon;

    // Starts the stand-in daemon apart from any command table, as the orphan of a killed
    // client, and records it the way its client did.
    void leave_running(std::optional<std::string> key) {
        port = *free_local_port();
        // Started directly, without elevator or table, with just the API address that the takeover
        // needs.
        auto child = ChildProcess::spawn((bin / "ravelnet-private").string(),
                                         {"--api-addr", "127.0.0.1:" + std::to_string(port)});
        ASSERT_TRUE(child);
        daemon.emplace(std::move(*child));
        // Recorded beside the pid, because the system reuses pids: the pair still identifies this
        // process when the number alone would not.
        const auto started = process_start_time(daemon->id());
        ASSERT_TRUE(started);
        fs::create_directories(data);
        ASSERT_TRUE(write_run_record(data, {daemon->id(), *started, port, key}));
        // Serving before the client comes.
        for (int i = 0;
             i < 250 && check_listener(port, daemon->id()).state == ListenerCheck::State::None;
             ++i) {
            // Up to 250 pauses of 20 ms, about 5 s. It ends as soon as the check finds a listener
            // of whatever kind on the port.
            std::this_thread::sleep_for(20ms);
        }
    }

    bool daemon_ended(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = daemon->try_wait();
            // There are three outcomes: a value means the daemon has ended, an empty result means
            // it still runs, and an error counts as ended too.
            if (!r || r->has_value()) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

TEST_F(LeftRunning, IsTakenOverAndStopEndsIt) {
    std::string key;
    for (int i = 0; i < 32; ++i) {
        key += "ab";
    }
    // The recorded key equals the one the API reports, which is the condition for the takeover.
    // The record has to be there before the table is made.
    leave_running(key);
    auto& t = make_table();
    // The table looks at the record in the background, so its creation returns before the outcome
    // is known.
    auto adopted = events->wait_for("sidecar://adopted", 10s);
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->payload["adopted"], true) << adopted->payload.dump();
    EXPECT_EQ(adopted->payload["pid"], daemon->id());
    ASSERT_TRUE(events->wait_for("sidecar://ready", 5s));
    auto st = call(t, "daemon_status");
    EXPECT_EQ((**st)["running"], true);
    // The URL is built from the recorded port, not from a newly chosen one.
    EXPECT_EQ((**st)["apiUrl"], "http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(events->wait_for("peers://updated", 5s)) << "the pollers run";
    // A start is refused: this daemon holds the ports.
    generate_key(t);
    EXPECT_EQ(call(t, "start_daemon", config())->error(), "daemon already running");

    auto stopped = call(t, "stop_daemon");
    ASSERT_TRUE(stopped && *stopped) << stopped->error();
    EXPECT_EQ((**stopped)["running"], false);
    // The stop has to end a process that this client did not start. The test, as its parent,
    // collects the exit status.
    EXPECT_TRUE(daemon_ended(5s));
    EXPECT_FALSE(read_run_record(data)) << "the ended run leaves no record";
}

TEST_F(LeftRunning, WithAnotherKeyIsStoppedNotTakenOver) {
    // The port, pid and start time in the record are right. Just the key differs from the one on
    // the API.
    leave_running(std::string(64, 'c'));
    auto& t = make_table();
    auto adopted = events->wait_for("sidecar://adopted", 10s);
    ASSERT_TRUE(adopted);
    // The same event reports a failed takeover, with the cause in its error field.
    EXPECT_EQ(adopted->payload["adopted"], false);
    EXPECT_NE(adopted->payload["error"].get<std::string>().find("is not the daemon's own"),
              std::string::npos)
        << adopted->payload.dump();
    // The daemon is stopped even though it was not accepted, so it does not keep holding its port.
    EXPECT_TRUE(daemon_ended(5s));
    EXPECT_EQ((**call(t, "daemon_status"))["running"], false);
    EXPECT_TRUE(events->named("sidecar://ready").empty());
    EXPECT_FALSE(read_run_record(data));
}

TEST_F(LeftRunning, ARecordOfAnEndedDaemonIsDropped) {
    leave_running(std::nullopt);
    daemon->kill();
    // Waiting here also reaps the process, so the recorded pid no longer belongs to a zombie when
    // the client looks it up.
    ASSERT_TRUE(daemon_ended(5s));
    auto& t = make_table();
    // A dropped record is not announced by an event, so the test polls for it, with 100 pauses of
    // 20 ms or about 2 s.
    for (int i = 0; i < 100 && read_run_record(data); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(read_run_record(data));
    EXPECT_EQ((**call(t, "daemon_status"))["running"], false);
    EXPECT_TRUE(events->named("sidecar://adopted").empty());
}

// A start records its daemon (pid and start time) for the next client; its end removes it.
TEST_F(SidecarRun, AStartRecordsItsDaemonUntilItEnds) {
    auto& t = make_table();
    generate_key(t);
    auto r = call(t, "start_daemon", config());
    ASSERT_TRUE(r && *r) << (r ? r->error() : "");
    const auto record = read_run_record(data);
    ASSERT_TRUE(record);
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(record->api_port), (**r)["apiUrl"]);
    // Looks the start time up again for the recorded pid. Equal values mean the record describes
    // the process that is running now.
    EXPECT_EQ(process_start_time(record->pid), record->start_time);
    std::string key;
    for (int i = 0; i < 32; ++i) {
        key += "ab";
    }
    EXPECT_EQ(record->key, key) << "the key it proved to be its own";
    bool pid_printed = false;
    const auto logs = call(t, "sidecar_logs");
    for (const auto& line : **logs) {
        // The daemon prints its own pid, which makes this an independent check that the record
        // does not hold the pid of some other process in the chain.
        pid_printed = pid_printed || line.get<std::string>() ==
                                         "[stdout] fake daemon pid " + std::to_string(record->pid);
    }
    EXPECT_TRUE(pid_printed) << "the recorded pid is the daemon's";
    ASSERT_TRUE(*call(t, "stop_daemon"));
    EXPECT_FALSE(read_run_record(data));
}

// A daemon that cannot start says why, not only its exit code.
TEST_F(SidecarRun, AStartThatEndsSaysWhyFromTheLastLines) {
    // The script fails the way a daemon would: an error line on stderr and exit code 1. The error
    // below joins the code and that line, without the tag of the stream.
    settings.elevator = write_script(
        tmp.path() / "failing-elevator",
        "#!/bin/sh\necho 'Error: cannot bind 127.0.0.1:9651: Address already in use' >&2\n"
        "exit 1\n");
    auto& t = make_table();
    generate_key(t);
    auto r = call(t, "start_daemon", config());
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(),
              "sidecar exited unexpectedly: exit code 1: Error: cannot bind "
              "127.0.0.1:9651: Address already in use");
}

// Stop (the overlay's Cancel) during a start ends what the start began: the elevator's prompt
// or the daemon that does not answer yet.
TEST_F(SidecarRun, AStopDuringAStartCancelsIt) {
    ::setenv("FAKE_DAEMON_MODE", "silent", 1);
    // Far above the 10 s bound checked below, so a start that ends in time was ended by the stop
    // and not by this limit.
    settings.timings.health_limit = 30s;
    auto& t = make_table();
    generate_key(t);
    // The start blocks until it is cancelled, so it needs a thread of its own while this one sends
    // the stop.
    auto start = std::async(std::launch::async, [&t] { return call(t, "start_daemon", config()); });
    std::optional<pid_t> pid;
    for (int i = 0; i < 250 && !pid; ++i) {
        const auto logs = call(t, "sidecar_logs");
        for (const auto& line : **logs) {
            const std::string text = line;
            if (text.rfind("[stdout] fake daemon pid ", 0) == 0) {
                // 25 is the length of the text matched above, which leaves the number.
                pid = std::stoi(text.substr(25));
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(pid);
    const auto began = std::chrono::steady_clock::now();
    auto stopped = call(t, "stop_daemon", Json::object(), 10s);
    ASSERT_TRUE(stopped && *stopped) << stopped->error();
    EXPECT_EQ((**stopped)["running"], false);
    // The cancelled start must return as well, with its own text instead of the exit code of the
    // child that was stopped.
    auto r = start.get();
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(), "the start was cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "not the whole health limit";
    // Signal 0 just asks whether the process can be reached, so a failure here means it is gone.
    EXPECT_NE(::kill(*pid, 0), 0) << "the daemon still runs";
    EXPECT_TRUE(events->named("sidecar://ready").empty());
    // A new start is possible at once.
    ::setenv("FAKE_DAEMON_MODE", "serve", 1);
    auto again = call(t, "start_daemon", config());
    // Shows that the cancelled start left nothing behind that would make the client refuse with
    // "daemon already running".
    ASSERT_TRUE(again && *again) << again->error();
}

}  // namespace
}  // namespace ravelnet::desktop
