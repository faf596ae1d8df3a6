// Accept loops after failed accepts: a pause after resource errors and a log line per
// interval, by rule and on a real listener that is out of descriptors.
#include "ravelnet/accept_backoff.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "ravelnet/log.hpp"
#include "support.hpp"

namespace ravelnet {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

error_code sys(int value) {
    return error_code(value, boost::system::system_category());
}

TEST(AcceptBackoff, ResourceErrorsPauseAndEveryErrorIsLoggedOncePerInterval) {
    struct Case {
        const char* name;
        error_code ec;
        bool pauses;
    };
    const Case cases[] = {
        {"EMFILE", sys(EMFILE), true},
        {"ENFILE", sys(ENFILE), true},
        {"ENOBUFS", sys(ENOBUFS), true},
        {"ENOMEM", sys(ENOMEM), true},
        {"asio's no_descriptors", boost::asio::error::no_descriptors, true},
        {"ECONNABORTED", sys(ECONNABORTED), false},
        {"EPERM", sys(EPERM), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_resource_error(c.ec), c.pauses);
        AcceptBackoff backoff(100ms, 10s);
        const Instant t0{};
        // A failure every millisecond for 25 s: three lines (0 s, 10 s, 20 s).
        int lines = 0;
        std::uint64_t suppressed = 0;
        for (Instant t = t0; t < t0 + 25s; t += 1ms) {
            auto step = backoff.on_error(c.ec, t);
            EXPECT_EQ(step.pause, c.pauses ? Duration(100ms) : Duration::zero());
            if (step.log) {
                ++lines;
                suppressed += step.suppressed;
            }
        }
        EXPECT_EQ(lines, 3);
        // Each later line counts the failures left out since the one before.
        EXPECT_EQ(suppressed, 2u * 9'999u);
    }
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) {
            ++n;
        }
        ::closedir(d);
    }
    return n - 3;  // ".", ".." and the directory's own descriptor
}

extern "C" __attribute__((weak)) long __ubsan_vptr_type_cache[];

class AcceptUnderEmfile : public test::LoopbackTest {};

// With no descriptor left, the TCP accept loop neither spins nor floods the log, and it
// accepts the waiting connections once descriptors are free again.
TEST_F(AcceptUnderEmfile, LogsBoundedLinesAndRecovers) {
    if (&__ubsan_vptr_type_cache != nullptr) {
        // Its check of a dynamic type it has not seen yet needs a pipe, which it cannot have
        // here, and then reports every object as invalid.
        GTEST_SKIP() << "the undefined-behaviour sanitizer's type checks need free descriptors";
    }
    auto acceptor = bind_tcp_listener(pool_.get_executor(), 0, std::nullopt);
    ASSERT_TRUE(acceptor);
    const auto port = acceptor->local_endpoint().port();
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> clients;
    for (int i = 0; i < 5; ++i) {
        auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
        s->connect({boost::asio::ip::make_address("::1"), port});
        clients.push_back(std::move(s));
    }
    auto inbox = std::make_shared<test::Inbox>();
    auto on_link = [inbox](LinkStream link, SocketAddr remote) {
        inbox->push(std::move(link), remote);
    };
    auto loop = tcp_accept_loop(std::move(*acceptor), {}, on_link);
    log::Capture capture;
    // Nothing but the loop may need a descriptor while the limit is low (the sanitizers
    // open files of their own).
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = open_descriptors();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Whatever is left is taken, so that the next accept fails for sure.
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) {
        fillers.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);

    boost::asio::co_spawn(pool_, std::move(loop), boost::asio::detached);
    std::this_thread::sleep_for(1500ms);
    for (int fd : fillers) {
        ::close(fd);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    int lines = 0;
    for (const auto& e : capture.events()) {
        if (e.message == "Error accepting connection") {
            ++lines;
            EXPECT_EQ(e.level, log::Level::error);
        }
    }
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 1) << "one line per interval, not one per failure";
    EXPECT_EQ(inbox->size(), 0u);
    EXPECT_TRUE(inbox->wait_for(5, 5s)) << "accepts again once descriptors are free";
}

}  // namespace
}  // namespace ravelnet
