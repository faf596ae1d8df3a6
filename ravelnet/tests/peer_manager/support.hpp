#pragma once
// Loopback plumbing for the peer-manager tests: free ports and a quick configuration, a thread
// pool, bounded waits for coroutines, and a TCP listener whose links are collected for the test
// to look at.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "ravelnet/peer_manager/peer_manager.hpp"
#include "ravelnet/peer_manager/transport.hpp"

namespace ravelnet::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A loopback port nobody listens on (bound once, then released).
inline std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0));
    return a.local_endpoint().port();
}

// A TCP-only peer manager on `port` that dials every 100 ms and waits at most 2 s for a
// connect or a handshake.
inline PeerManagerConfig loopback_config(std::uint16_t port) {
    PeerManagerConfig c;
    c.tcp_listen_port = port;
    c.disable_peer_discovery = true;
    c.connect_interval = std::chrono::milliseconds(100);
    c.connect_timeout = std::chrono::seconds(2);
    c.handshake_timeout = std::chrono::seconds(2);
    return c;
}

// Links handed over by a listener, in arrival order.
class Inbox {
  public:
    void push(LinkStream link, SocketAddr remote) {
        {
            std::lock_guard lock(mutex_);
            links_.emplace_back(std::move(link), remote);
        }
        cv_.notify_all();
    }
    // Waits (bounded) until `n` links have arrived.
    bool wait_for(std::size_t n, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return links_.size() >= n; });
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return links_.size();
    }
    std::pair<LinkStream, SocketAddr> take(std::size_t i) {
        std::lock_guard lock(mutex_);
        return std::move(links_.at(i));
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<LinkStream, SocketAddr>> links_;
};

class LoopbackTest : public ::testing::Test {
  protected:
    ~LoopbackTest() override {
        pool_.stop();
        pool_.join();
    }

    // Runs the coroutine on the pool and waits for it, at most `bound`.
    template <class T>
    std::optional<T> await(asio::awaitable<T> op, std::chrono::milliseconds bound = 15s) {
        auto future = asio::co_spawn(pool_, std::move(op), asio::use_future);
        if (future.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "the operation did not finish in time";
            // The future stays with the pool, which is stopped before anything it uses goes.
            pending_.push_back(std::make_shared<std::future<T>>(std::move(future)));
            return std::nullopt;
        }
        return future.get();
    }

    // Binds a listener on the given port (0: any) and accepts into `inbox`; returns the port.
    std::uint16_t listen(ListenerSettings settings, std::shared_ptr<Inbox> inbox,
                         std::uint16_t port = 0) {
        auto acceptor = bind_tcp_listener(pool_.get_executor(), port, std::nullopt);
        EXPECT_TRUE(acceptor.has_value());
        if (!acceptor) {
            return 0;
        }
        const auto bound = acceptor->local_endpoint().port();
        auto on_link = [inbox](LinkStream link, SocketAddr remote) {
            inbox->push(std::move(link), remote);
        };
        asio::co_spawn(pool_, tcp_accept_loop(std::move(*acceptor), std::move(settings), on_link),
                       asio::detached);
        return bound;
    }

    asio::thread_pool pool_{4};
    std::vector<std::shared_ptr<void>> pending_;
};

// Output and exit status of a shell command.
inline std::pair<std::string, int> shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        return {"", -1};
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    const int status = ::pclose(p);
    return {out, status};
}

}  // namespace ravelnet::test
