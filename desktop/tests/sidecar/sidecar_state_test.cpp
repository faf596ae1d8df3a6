// The supervisor's record, its log capture and the helpers of the start sequence.
#include "ravelnet/desktop/sidecar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "../support/stand_in.hpp"
#include "ravelnet/log.hpp"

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

TEST_F(Locate, TheFirstExecutableCandidateWins) {
    ::setenv("RAVELNET_TARGET_TRIPLE", "riscv64-test", 1);
    const auto executable = [](const fs::path& p) { write_file(p, "#!/bin/sh\n", 0755); };
    executable(bin / "ravelnet-private");
    EXPECT_EQ(*locate_sidecar(app()), bin / "ravelnet-private");
    executable(dev / "ravelnet-private");
    EXPECT_EQ(*locate_sidecar(app()), dev / "ravelnet-private");
    executable(dev / "ravelnet-private-riscv64-test");
    EXPECT_EQ(*locate_sidecar(app()), dev / "ravelnet-private-riscv64-test");
    executable(res / "ravelnet-private-riscv64-test");
    EXPECT_EQ(*locate_sidecar(app()), res / "ravelnet-private-riscv64-test");
    executable(exe / "ravelnet-private");
    EXPECT_EQ(*locate_sidecar(app()), exe / "ravelnet-private");
}

// Only the absolute path of an executable regular file is ever chosen: the program runs with
// administrator rights.
TEST_F(Locate, OnlyAbsolutePathsOfExecutableRegularFilesAreChosen) {
    const fs::path work = tmp.path() / "work";
    const fs::path real = tmp.path() / "real";
    const fs::path good = tmp.path() / "good";
    for (const auto& d : {work, real, good}) {
        fs::create_directories(d);
    }
    const auto executable = [](const fs::path& p) { write_file(p, "#!/bin/sh\n", 0755); };
    // A program in the working directory, where an empty or relative PATH entry points.
    executable(work / "ravelnet-private");
    fs::create_directories(work / "sub");
    executable(work / "sub" / "ravelnet-private");
    executable(real / "ravelnet-private-real");
    executable(good / "ravelnet-private");

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string path_var;
        std::optional<fs::path> chosen;
    };
    const std::string bin_s = bin.string();
    const std::string good_s = good.string();
    const Case cases[] = {
        {"empty entry in the middle", [] {}, bin_s + "::" + good_s, good / "ravelnet-private"},
        {"empty entry first", [] {}, ":" + good_s, good / "ravelnet-private"},
        {"empty entry last, nothing else", [] {}, bin_s + ":", std::nullopt},
        {"only an empty entry", [] {}, "", std::nullopt},
        {"dot entry", [] {}, ".:" + good_s, good / "ravelnet-private"},
        {"relative entry", [] {}, "sub:" + good_s, good / "ravelnet-private"},
        {"directory named like the daemon",
         [&] { fs::create_directories(exe / "ravelnet-private"); }, good_s,
         good / "ravelnet-private"},
        {"file without the execute bit",
         [&] { write_file(res / "ravelnet-private", "#!/bin/sh\n", 0644); }, good_s,
         good / "ravelnet-private"},
        {"symlink to a real daemon",
         [&] { fs::create_symlink(real / "ravelnet-private-real", res / "ravelnet-private"); },
         good_s, real / "ravelnet-private-real"},
        {"symlink to a directory",
         [&] { fs::create_directory_symlink(real, res / "ravelnet-private"); }, good_s,
         good / "ravelnet-private"},
        {"dangling symlink", [&] { fs::create_symlink(real / "gone", res / "ravelnet-private"); },
         good_s, good / "ravelnet-private"},
        {"symlink with a relative target in PATH",
         [&] { fs::create_symlink("../real/ravelnet-private-real", bin / "ravelnet-private"); },
         bin_s + ":" + good_s, real / "ravelnet-private-real"},
        {"dot segments in a PATH entry", [] {}, (tmp.path() / "bin" / ".." / "good").string(),
         good / "ravelnet-private"},
    };
    const auto old_cwd = fs::current_path();
    fs::current_path(work);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& d : {exe, res, bin}) {
            fs::remove_all(d);
            fs::create_directories(d);
        }
        c.arrange();
        ::setenv("PATH", c.path_var.c_str(), 1);
        log::Capture capture;
        auto r = locate_sidecar(app());
        if (c.chosen) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, *c.chosen);
            EXPECT_TRUE(r->is_absolute());
            // The log names the daemon that will run.
            const auto logged = capture.events();
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].message, "daemon executable chosen");
            EXPECT_EQ(logged[0].field("path"), c.chosen->string());
        } else {
            ASSERT_FALSE(r) << *r;
            EXPECT_EQ(r.error().kind(), AppError::Kind::SidecarNotFound);
        }
    }
    fs::current_path(old_cwd);
}

TEST(IsExecutableFile, Cases) {
    TempDir tmp;
    const auto dir = tmp.path();
    write_file(dir / "script", "#!/bin/sh\n", 0755);
    write_file(dir / "owner-only", "#!/bin/sh\n", 0700);
    write_file(dir / "plain", "x", 0644);
    fs::create_directories(dir / "folder");
    fs::create_symlink(dir / "script", dir / "link");
    EXPECT_TRUE(is_executable_file(dir / "script"));
    EXPECT_TRUE(is_executable_file(dir / "owner-only"));
    EXPECT_TRUE(is_executable_file(dir / "link"));
    EXPECT_FALSE(is_executable_file(dir / "plain"));
    EXPECT_FALSE(is_executable_file(dir / "folder"));
    EXPECT_FALSE(is_executable_file(dir / "missing"));
    EXPECT_FALSE(is_executable_file("script")) << "relative";
    EXPECT_FALSE(is_executable_file(""));
}

TEST(SystemProgram, BareNamesComeFromTheSystemDirectoriesOnly) {
    TempDir tmp;
    // A PATH that offers its own "kill" and "pkexec" is ignored.
    write_file(tmp.path() / "kill", "#!/bin/sh\n", 0755);
    write_file(tmp.path() / "pkexec", "#!/bin/sh\n", 0755);
    write_file(tmp.path() / "plain", "x", 0644);
    ScopedEnv path_var("PATH", tmp.path().c_str());
    auto kill = system_program("kill");
    ASSERT_TRUE(kill) << kill.error().to_string();
    EXPECT_TRUE(kill->is_absolute());
    EXPECT_NE(kill->parent_path(), tmp.path());
    EXPECT_TRUE(std::find(std::begin(kSystemProgramDirs), std::end(kSystemProgramDirs),
                          kill->parent_path().string()) != std::end(kSystemProgramDirs));
    const std::string missing = "io error: No such file or directory (os error 2)";
    if (!is_executable_file("/usr/bin/pkexec") && !is_executable_file("/bin/pkexec")) {
        auto pkexec = system_program("pkexec");
        ASSERT_FALSE(pkexec) << *pkexec;
        EXPECT_EQ(pkexec.error().to_string(), missing);
    }
    // An absolute path is taken as it is, when it is executable.
    EXPECT_EQ(*system_program((tmp.path() / "kill").string()), tmp.path() / "kill");
    struct Case {
        const char* name;
        std::string program;
    };
    const Case refused[] = {
        {"relative path", "./kill"},
        {"relative path without dot", "bin/pkexec"},
        {"empty", ""},
        {"not executable", (tmp.path() / "plain").string()},
        {"directory", tmp.path().string()},
        {"no such name", "ravelnet-no-such-elevator"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = system_program(c.program);
        ASSERT_FALSE(r) << *r;
        EXPECT_EQ(r.error().to_string(), missing);
    }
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

TEST(BootstrapPath, PresentOnlyWhenAnExecutableFileIsThere) {
    TempDir tmp;
    DesktopSettings s;
    s.bootstrap_program = tmp.path() / "ravelnet-bootstrap-private";
    EXPECT_EQ(bootstrap_path(s), std::nullopt);
    write_file(s.bootstrap_program, "", 0644);
    EXPECT_EQ(bootstrap_path(s), std::nullopt);
    ::chmod(s.bootstrap_program.c_str(), 0755);
    EXPECT_EQ(bootstrap_path(s), s.bootstrap_program);
    EXPECT_EQ(DesktopSettings{}.bootstrap_program, "/usr/bin/ravelnet-bootstrap-private");
}

}  // namespace
}  // namespace ravelnet::desktop
