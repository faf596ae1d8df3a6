// What the client hands administrator rights to, and the owner of the socket it trusts as the
// daemon's API. The tests run as root; another user is a bare uid given with chown.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/fake_daemon.hpp"
#include "ravelnet/desktop/ownership.hpp"
#include "ravelnet/desktop/sidecar.hpp"

namespace ravelnet::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Needs no account on the machine. The expected messages spell the number out, so they must change
// along with it.
constexpr uid_t kOtherUser = 54321;

// Sets owner, group and mode. lchown changes a link itself, while chmod would follow it to the
// target, so links keep their mode. A failed ASSERT leaves only this function; the caller goes on
// with the failure recorded.
void own(const fs::path& p, uid_t uid, unsigned mode) {
    ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
    if (!fs::is_symlink(fs::symlink_status(p))) {
        ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
    }
}

class TrustedForRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so no case fails merely for lack of
        // rights.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "giving files to another user needs root";
        }
    }
    TempDir tmp;
    // The tests' user is root here; "the user" of the rule is given as uid 0.
    const uid_t user = ::geteuid();
};

TEST_F(TrustedForRoot, RefusesWhatAnotherUserCanChange) {
    struct Case {
        const char* name;
        // Builds the case below `root` and gives the path to check.
        std::function<fs::path(const fs::path& root)> make;
        // Words the refusal must hold (besides the file's own name).
        std::string reason;
    };
    const Case cases[] = {
        {"a world-writable PATH folder owned by another user",
         [](const fs::path& root) {
             const auto dir = root / "path-dir";
             fs::create_directories(dir);
             write_file(dir / "ravelnet-private", "#!/bin/sh\n", 0755);
             // The file is root's with mode 0755, so only the folder can be at fault. It is both
             // foreign and world-writable, and the expected reason shows that the owner is
             // reported first.
             own(dir, kOtherUser, 0777);
             return dir / "ravelnet-private";
         },
         "is owned by uid 54321"},
        {"a world-writable PATH folder owned by the user",
         [](const fs::path& root) {
             const auto dir = root / "open-dir";
             fs::create_directories(dir);
             write_file(dir / "ravelnet-private", "#!/bin/sh\n", 0755);
             // Without the sticky bit anyone may rename or replace entries here, whatever the mode
             // of the file itself.
             own(dir, 0, 0777);
             return dir / "ravelnet-private";
         },
         "is writable by group or others"},
        {"a group-writable folder higher up",
         [](const fs::path& root) {
             const auto dir = root / "group" / "bin";
             fs::create_directories(dir);
             write_file(dir / "ravelnet-private", "#!/bin/sh\n", 0755);
             // The open folder sits one level above the one holding the file, so the check has to
             // climb through the parents. The expected text names that folder.
             own(root / "group", 0, 0775);
             return dir / "ravelnet-private";
         },
         "/group is writable by group or others"},
        {"a file of mode 0777 beside the client",
         [](const fs::path& root) {
             // Here the folder is in order and the file itself can be rewritten by anyone.
             write_file(root / "ravelnet-private", "#!/bin/sh\n", 0777);
             return root / "ravelnet-private";
         },
         "is writable by group or others"},
        {"a file owned by another non-root user",
         [](const fs::path& root) {
             write_file(root / "ravelnet-private", "#!/bin/sh\n", 0755);
             own(root / "ravelnet-private", kOtherUser, 0755);
             return root / "ravelnet-private";
         },
         "is owned by uid 54321"},
        {"a symlink chain ending in a sticky world-writable folder of another user",
         [](const fs::path& root) {
             const auto sticky = root / "sticky";
             fs::create_directories(sticky);
             write_file(sticky / "real", "#!/bin/sh\n", 0755);
             // The sticky bit stops other users from replacing entries, but not the owner of the
             // folder, so a foreign owner still decides the outcome.
             own(sticky, kOtherUser, 01777);
             fs::create_directories(root / "bin");
             // Made before its target exists, which a symlink permits. The chain is
             // ravelnet-private to second to sticky/real, so following one link is not enough.
             fs::create_symlink(root / "bin" / "second", root / "bin" / "ravelnet-private");
             fs::create_symlink(sticky / "real", root / "bin" / "second");
             return root / "bin" / "ravelnet-private";
         },
         "is owned by uid 54321"},
        {"a file of another user in a sticky folder of root",
         [](const fs::path& root) {
             const auto sticky = root / "tmp-like";
             fs::create_directories(sticky);
             write_file(sticky / "ravelnet-private", "#!/bin/sh\n", 0755);
             own(sticky, 0, 01777);
             // The sticky folder of root would pass; the refusal comes from the file's owner
             // alone.
             own(sticky / "ravelnet-private", kOtherUser, 0755);
             return sticky / "ravelnet-private";
         },
         "is owned by uid 54321"},
        {"a missing file", [](const fs::path& root) { return root / "nothing-here"; },
         "cannot be resolved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so that owners and modes set by one do not reach the
        // next.
        TempDir dir;
        const auto path = c.make(dir.path());
        auto r = trusted_for_root(path, user);
        ASSERT_FALSE(r) << *r;
        const auto text = r.error().to_string();
        // The fixed parts of the message are checked for every case; the reason tells that the
        // refusal came from the intended rule and not from another one.
        EXPECT_NE(text.find("refusing to run "), std::string::npos) << text;
        EXPECT_NE(text.find(" with administrator rights: "), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
}

// The counterpart of the refusals: neighbouring layouts that differ in one property and must pass.
// Success yields the path with all links resolved.
TEST_F(TrustedForRoot, TakesFilesOnlyRootAndTheUserCanChange) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& root)> make;
        // The resolved path the elevator gets; empty: the path itself.
        std::function<fs::path(const fs::path& root)> resolved;
    };
    // The expected path for /usr/bin/env is computed, because on some systems that name is itself
    // a link.
    const Case cases[] = {
        {"root-owned in /usr/bin", [](const fs::path&) { return fs::path("/usr/bin/env"); },
         [](const fs::path&) { return fs::canonical("/usr/bin/env"); }},
        {"beside the client in a folder of the user",
         [](const fs::path& root) {
             const auto dir = root / "client";
             fs::create_directories(dir);
             write_file(dir / "ravelnet-private", "#!/bin/sh\n", 0755);
             own(dir, 0, 0755);
             return dir / "ravelnet-private";
         },
         {}},
        {"a file of the user in a sticky world-writable folder of root",
         [](const fs::path& root) {
             const auto sticky = root / "tmp-like";
             fs::create_directories(sticky);
             write_file(sticky / "ravelnet-private", "#!/bin/sh\n", 0700);
             // Root owns the folder and the sticky bit lets only root or the file's owner remove
             // or rename the file, so being world-writable does no harm here.
             own(sticky, 0, 01777);
             return sticky / "ravelnet-private";
         },
         {}},
        {"a link to a trusted file, itself in an open folder",
         [](const fs::path& root) {
             fs::create_directories(root / "safe");
             write_file(root / "safe" / "real", "#!/bin/sh\n", 0755);
             fs::create_directories(root / "open");
             fs::create_symlink(root / "safe" / "real", root / "open" / "ravelnet-private");
             // Anyone could swap the link in this folder, yet the case passes: the check follows
             // it and hands back the target in "safe". Running that resolved path makes the link
             // irrelevant afterwards.
             own(root / "open", 0, 0777);
             return root / "open" / "ravelnet-private";
         },
         [](const fs::path& root) { return fs::canonical(root / "safe" / "real"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = c.make(dir.path());
        auto r = trusted_for_root(path, user);
        ASSERT_TRUE(r) << r.error().to_string();
        // An empty std::function tests as false, which selects the canonical form of the path
        // itself.
        EXPECT_EQ(*r, c.resolved ? c.resolved(dir.path()) : fs::canonical(path));
    }
}

TEST(ProcessStartTime, NamesALiveProcessAndNoneForAGoneOne) {
    const auto mine = process_start_time(::getpid());
    ASSERT_TRUE(mine);
    // Asking twice must give the same value, or the start time could not be used to recognise a
    // process again.
    EXPECT_EQ(process_start_time(::getpid()), mine);
    const pid_t child = ::fork();
    // The child leaves through _exit, so it neither returns into the test runner nor flushes
    // output buffers copied from the parent.
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Asked only after waitpid: until it is reaped, an ended child still occupies its process id.
    EXPECT_FALSE(process_start_time(child));
}

// A listening socket on a fresh loopback port, created in a child process that runs as `uid`
// (or as the test's own uid); the child stays until it is killed.
class Listener {
  public:
    explicit Listener(std::optional<uid_t> uid) {
        // Carries the port from child to parent and also serves as the signal that the socket is
        // listening, since the child writes only after listen has succeeded.
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // Has to come before the socket is created, because the socket belongs to the user the
            // process runs as at that time. Real, effective and saved ids all change.
            if (uid && ::setresuid(*uid, *uid, *uid) != 0) {
                ::_exit(1);
            }
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            // The zeroed address leaves the port at 0, which asks the kernel for a free one;
            // getsockname reads back which it chose.
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::listen(s, 4) != 0 ||
                ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                ::_exit(1);
            }
            const std::uint16_t port = ntohs(a.sin_port);
            if (::write(ready[1], &port, sizeof port) != sizeof port) {
                ::_exit(1);
            }
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        // The parent has closed its own write end, so if the child exits early this read ends with
        // no data instead of blocking. The port then stays 0, which callers take as failure.
        if (::read(ready[0], &port_, sizeof port_) != sizeof port_) {
            port_ = 0;
        }
        ::close(ready[0]);
    }
    ~Listener() {
        // Needed because kill with -1, the value left when no child was started, would signal
        // every process the caller may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

TEST(CheckListener, OnlyTheProcessHoldingTheSocketOwnsThePort) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a listener of another user needs root";
    }
    const Listener own(std::nullopt);
    // Port 0 means the child could not set up its socket, and the checks below would say nothing.
    ASSERT_NE(own.port(), 0);
    EXPECT_EQ(check_listener(own.port(), own.pid()).state, ListenerCheck::State::Own);
    // The process above it (this test) counts as well: an elevator may start the daemon as
    // its child.
    EXPECT_EQ(check_listener(own.port(), ::getpid()).state, ListenerCheck::State::Own);

    // Another user's listener, checked against the daemon's pid (this test's process, root).
    const Listener other(kOtherUser);
    ASSERT_NE(other.port(), 0);
    const auto foreign = check_listener(other.port(), own.pid());
    EXPECT_EQ(foreign.state, ListenerCheck::State::Foreign);
    EXPECT_NE(foreign.reason.find("owned by uid 54321"), std::string::npos) << foreign.reason;
    // The reason names both sides: the user who owns the socket and the process that was expected
    // to hold it.
    EXPECT_NE(foreign.reason.find("pid " + std::to_string(own.pid())), std::string::npos);

    // A root socket that another root process holds is not the daemon's either.
    const auto not_held = check_listener(own.port(), other.pid());
    EXPECT_EQ(not_held.state, ListenerCheck::State::Foreign);
    // The wording differs from the case above: here the process is what fails to match, not the
    // owner of the socket.
    EXPECT_NE(not_held.reason.find("is not held by"), std::string::npos) << not_held.reason;

    // With nobody listening the state is None, kept apart from Foreign so that a port not yet
    // opened is not taken for someone else's.
    EXPECT_EQ(check_listener(*free_local_port(), own.pid()).state, ListenerCheck::State::None);
}

}  // namespace
}  // namespace ravelnet::desktop
