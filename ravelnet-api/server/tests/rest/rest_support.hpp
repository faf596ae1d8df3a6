#pragma once
// Real nodes (no TUN, no discovery, no QUIC) on loopback, each with its REST server on
// 127.0.0.1 port 0, driven by the command-line client's HTTP client and by raw sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "ravelnet/api/http_client.hpp"
#include "ravelnet/api/rest.hpp"
#include "ravelnet/api/testing/io_threads.hpp"
#include "ravelnet/api/testing/raw_http.hpp"
#include "ravelnet/node.hpp"

namespace ravelnet::api::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Periods twenty times shorter, and own routes announced every second, so that two nodes find
// each other's routes quickly.
inline Timings fast_timings() {
    auto t = default_timings().scaled(1, 20);
    t.static_route_interval = 1s;
    return t;
}

// A loopback TCP port that nothing listens on right now.
inline std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// One node with its REST server.
struct TestNode {
    std::uint16_t tcp_port = 0;
    SecretKey key;
    std::shared_ptr<Node> node;
    std::optional<Http> http;

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(http->local_endpoint().port()) +
               std::string(path);
    }
    std::uint16_t api_port() const { return http->local_endpoint().port(); }

    Result<HttpClientResponse, Error> call(std::string_view method, std::string_view path,
                                           std::optional<std::string> body = std::nullopt,
                                           std::chrono::milliseconds timeout = 10s) const {
        return http_request(method, url(path), body, timeout);
    }

    // Sends `request` as it is and reads until the server closes the connection.
    std::string raw(const std::string& request) const {
        return ::ravelnet::api::testing::raw_exchange(api_port(), request);
    }
};

// A multi-threaded runtime for the life of the fixture, and the nodes on it.
class Runtime {
  public:
    explicit Runtime(unsigned threads = 4) : io_(threads) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() { nodes_.clear(); }

    asio::any_io_executor executor() { return io_.get_executor(); }

    // A node that dials `peers`, with its REST server started.
    TestNode& add_node(std::vector<Endpoint> peers = {}) {
        auto n = std::make_unique<TestNode>();
        n->tcp_port = free_port();
        NodeConfig config;
        config.node_key = n->key;
        config.peers = std::move(peers);
        config.no_tun = true;
        config.metrics = std::make_shared<NoMetrics>();
        config.tcp_listen_port = n->tcp_port;
        config.timings = fast_timings();
        config.message_timings = MessageTimings::from(config.timings);
        auto node = Node::create(executor(), std::move(config));
        if (!node) {
            ADD_FAILURE() << "node: " << node.error().message;
            throw std::runtime_error(node.error().message);
        }
        n->node = std::make_shared<Node>(std::move(*node));
        auto http = Http::spawn(executor(), n->node, {asio::ip::make_address("127.0.0.1"), 0});
        if (!http) {
            ADD_FAILURE() << "REST server: " << http.error().message;
            throw std::runtime_error(http.error().message);
        }
        n->http.emplace(std::move(*http));
        nodes_.push_back(std::move(n));
        return *nodes_.back();
    }

  private:
    IoThreads io_;
    std::vector<std::unique_ptr<TestNode>> nodes_;
};

// Polls `done` every 20 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

inline unsigned status_of(const std::string& raw_response) {
    return raw_response.size() >= 12 ? std::stoul(raw_response.substr(9, 3)) : 0;
}

inline std::string body_of(const std::string& raw_response) {
    const auto at = raw_response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : raw_response.substr(at + 4);
}

}  // namespace ravelnet::api::testing
