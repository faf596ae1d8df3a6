// The supervisor's record, its log capture and the helpers of the start sequence.
#include "ravelnet/desktop/sidecar.hpp"

#include <gtest/gtest.h>

#include "../support/stand_in.hpp"

namespace ravelnet::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(SidecarHandle, AFreshHandleReportsNothing) {
    auto h = SidecarHandle::create();
    EXPECT_EQ(
        Json(snapshot(*h)).dump(),
        R"({"running":false,"apiUrl":null,"keyPath":null,"configPath":null,"overlayIp":null})");
    EXPECT_TRUE(h->logs_snapshot().empty());
    EXPECT_FALSE(h->client());
    EXPECT_EQ(h->child_exit_status(), std::make_pair(false, 0));
}

TEST(SidecarHandle, TheRingKeepsTheLast500Lines) {
    auto h = SidecarHandle::create();
    for (int i = 0; i < 501; ++i) {
        h->push_log("[stdout] line " + std::to_string(i));
    }
    const auto logs = h->logs_snapshot();
    ASSERT_EQ(logs.size(), 500u);
    EXPECT_EQ(logs.front(), "[stdout] line 1");
    EXPECT_EQ(logs.back(), "[stdout] line 500");
}

TEST(OverlayIpInLine, Cases) {
    const std::string esc = "\x1b";
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::string> ip;
    };
    const Case cases[] = {
        {"colour coded",
         "[stdout] " + esc + "[2m2026-01-01" + esc + "[0m " + esc + "[32m INFO" + esc +
             "[0m ravelnet: Node overlay IP: 4a1:2b3c::1",
         "4a1:2b3c::1"},
        {"with prefix length", "[stdout] Node overlay IP: 4a1::1/64", std::nullopt},
        {"blanks and a further word", "[stdout] Node overlay IP:    4a1::1 more", "4a1::1"},
        {"no colon", "[stdout] Node overlay IP: starting", std::nullopt},
        {"nothing after", "[stdout] Node overlay IP:   ", std::nullopt},
        {"no marker", "[stdout] Node overlay: 4a1::1", std::nullopt},
        {"marker split by a colour sequence", "Node " + esc + "[1moverlay IP: 4a1::2", "4a1::2"},
        {"unclosed sequence hides the rest", "x " + esc + "[12 Node overlay IP: 4a1::1",
         std::nullopt},
        {"escape without bracket is a character", esc + "Node overlay IP: 4a1::3", "4a1::3"},
        {"tab separated", "Node overlay IP:\t4a1::4\tx", "4a1::4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(overlay_ip_in_line(c.line), c.ip);
    }
}

TEST(SidecarHandle, TheFirstCaptureOfARunStaysUntilCleanup) {
    auto h = SidecarHandle::create();
    const std::string unclosed = "[stdout] \x1b[12 Node overlay IP: 4a1::9";
    h->push_log(unclosed);
    EXPECT_EQ(h->overlay_ip(), std::nullopt);
    EXPECT_EQ(h->logs_snapshot().back(), unclosed);  // stored unchanged
    h->push_log("[stdout] Node overlay IP: 4a1::1");
    h->push_log("[stdout] Node overlay IP: 4a1::2");
    EXPECT_EQ(h->overlay_ip(), "4a1::1");
    h->cleanup();
    EXPECT_EQ(h->overlay_ip(), std::nullopt);
    h->push_log("[stdout] Node overlay IP: 4a1::2");
    EXPECT_EQ(h->overlay_ip(), "4a1::2");
    EXPECT_EQ(h->logs_snapshot().size(), 4u);
}

TEST(PickPortSkip, Cases) {
    auto seq = [](std::vector<std::optional<std::uint16_t>> ports) {
        auto i = std::make_shared<std::size_t>(0);
        return PortFinder([ports, i]() -> std::optional<std::uint16_t> {
            return *i < ports.size() ? ports[(*i)++] : std::optional<std::uint16_t>(7);
        });
    };
    const std::uint16_t none[] = {0};
    EXPECT_EQ(*pick_port_skip(std::span(none, 0), seq({5000})), 5000);
    const std::uint16_t avoid[] = {5000, 5001};
    EXPECT_EQ(*pick_port_skip(avoid, seq({5000, 5001, 5002})), 5002);
    auto gone = pick_port_skip(avoid, seq({5000, std::nullopt}));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().to_string(), "no free port available");
    auto taken = pick_port_skip(avoid, [] { return std::optional<std::uint16_t>(5001); });
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind(), AppError::Kind::Other);
    EXPECT_EQ(taken.error().to_string(), "could not find a unique free port");
    // The real finder gives a port that can be bound.
    EXPECT_TRUE(free_local_port().has_value());
}

class Locate : public ::testing::Test {
  protected:
    TempDir tmp;
    fs::path exe = tmp.path() / "exe";
    fs::path res = tmp.path() / "res";
    fs::path dev = tmp.path() / "dev";
    fs::path bin = tmp.path() / "bin";
    ScopedEnv triple{"RAVELNET_TARGET_TRIPLE", nullptr};
    ScopedEnv path_var{"PATH", nullptr};

    void SetUp() override {
        for (const auto& d : {exe, res, dev, bin}) {
            fs::create_directories(d);
        }
        ::setenv("PATH", bin.c_str(), 1);
    }
    AppContext app() const {
        AppContext a;
        a.paths = {tmp.path() / "data", res, exe};
        a.settings.dev_binaries_dir = dev;
        return a;
    }
};

TEST_F(Locate, NothingInstalledListsTheSixPathsTried) {
    auto r = locate_sidecar(app());
    ASSERT_FALSE(r);
    const auto s = "-x86_64-unknown-linux-gnu";
    EXPECT_EQ(r.error().paths(),
              (std::vector<fs::path>{
                  exe / "ravelnet-private", exe / (std::string("ravelnet-private") + s),
                  res / "ravelnet-private", res / (std::string("ravelnet-private") + s),
                  dev / (std::string("ravelnet-private") + s), dev / "ravelnet-private"}));
    EXPECT_EQ(
        r.error().to_string().rfind("could not locate ravelnet sidecar binary (looked for [\"", 0),
        0u);
    // A group that cannot be determined is skipped.
    auto a = app();
    a.paths.resource_dir.clear();
    EXPECT_EQ(locate_sidecar(a).error().paths().size(), 4u);
}

TEST_F(Locate, TheFirstCandidateThatExistsWins) {
    ::setenv("RAVELNET_TARGET_TRIPLE", "riscv64-test", 1);
    write_file(bin / "ravelnet-private", "");
    EXPECT_EQ(*locate_sidecar(app()), bin / "ravelnet-private");
    write_file(dev / "ravelnet-private", "");
    EXPECT_EQ(*locate_sidecar(app()), dev / "ravelnet-private");
    write_file(dev / "ravelnet-private-riscv64-test", "");
    EXPECT_EQ(*locate_sidecar(app()), dev / "ravelnet-private-riscv64-test");
    write_file(res / "ravelnet-private-riscv64-test", "");
    EXPECT_EQ(*locate_sidecar(app()), res / "ravelnet-private-riscv64-test");
    write_file(exe / "ravelnet-private", "");
    EXPECT_EQ(*locate_sidecar(app()), exe / "ravelnet-private");
}

TEST(DaemonArguments, TheFixedListAndTheOptionalTail) {
    TempDir tmp;
    SidecarConfig c;
    c.no_tun = true;
    c.tun_name = "tun7";
    c.peers = {"tcp://1.2.3.4:5", "quic://[::1]:6"};
    const auto dir = tmp.path();
    auto args = daemon_arguments(1, 2, 3, 4, dir / "priv_key.bin", "net", dir / "network_key.bin",
                                 dir / "ravelnet.toml", c);
    const std::vector<std::string> head = {"--api-addr",
                                           "127.0.0.1:1",
                                           "--tcp-listen-port",
                                           "2",
                                           "--quic-listen-port",
                                           "3",
                                           "--metrics-api-address",
                                           "127.0.0.1:4",
                                           "--key-file",
                                           (dir / "priv_key.bin").string(),
                                           "--network-name",
                                           "net",
                                           "--network-key-file",
                                           (dir / "network_key.bin").string()};
    auto expected = head;
    expected.insert(expected.end(), {"--no-tun", "--tun-name", "tun7", "--peers", "tcp://1.2.3.4:5",
                                     "quic://[::1]:6"});
    EXPECT_EQ(args, expected);

    // With the configuration file present it comes right after the fixed list; an empty TUN
    // name is passed as an empty argument.
    write_file(dir / "ravelnet.toml", "peers = []\n");
    SidecarConfig d;
    d.tun_name = "";
    args = daemon_arguments(1, 2, 3, 4, dir / "priv_key.bin", "net", dir / "network_key.bin",
                            dir / "ravelnet.toml", d);
    expected = head;
    expected.insert(expected.end(),
                    {"--config-file", (dir / "ravelnet.toml").string(), "--tun-name", ""});
    EXPECT_EQ(args, expected);
}

TEST(Elevated, TheElevatorRunsTheProgramWithTheArguments) {
    const auto c = elevated("pkexec", "/opt/ravelnet-private", {"--a", "b"});
    EXPECT_EQ(c.program, "pkexec");
    EXPECT_EQ(c.args, (std::vector<std::string>{"/opt/ravelnet-private", "--a", "b"}));
    EXPECT_EQ(DesktopSettings{}.elevator, "pkexec");
}

TEST(BootstrapPath, PresentOnlyWhenSomethingExists) {
    TempDir tmp;
    DesktopSettings s;
    s.bootstrap_program = tmp.path() / "ravelnet-bootstrap-private";
    EXPECT_EQ(bootstrap_path(s), std::nullopt);
    write_file(s.bootstrap_program, "");
    EXPECT_EQ(bootstrap_path(s), s.bootstrap_program);
    EXPECT_EQ(DesktopSettings{}.bootstrap_program, "/usr/bin/ravelnet-bootstrap-private");
}

}  // namespace
}  // namespace ravelnet::desktop
