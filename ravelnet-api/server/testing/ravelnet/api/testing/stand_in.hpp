#pragma once
// For the tests of the daemon's clients. A stand-in for the daemon's REST server: an HTTP server on
// 127.0.0.1 port 0 that records every request and answers each from a canned function.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravelnet/api/http_server.hpp"
#include "ravelnet/api/testing/io_threads.hpp"
#include "ravelnet/endpoint.hpp"

namespace ravelnet::api::testing {

namespace asio = boost::asio;

class StandIn {
  public:
    using Answer = std::function<api::HttpResponse(const api::HttpRequest&)>;

    // `delay` holds every answer back for that long.
    explicit StandIn(Answer answer, std::chrono::milliseconds delay = {},
                     const char* listen_ip = "127.0.0.1")
        : answer_(std::move(answer)), delay_(delay) {
        api::HttpRouter router;
        router.fallback([this](api::HttpRequest request) -> asio::awaitable<api::HttpResponse> {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            if (delay_.count() > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
                co_await timer.async_wait(asio::use_awaitable);
            }
            co_return answer_(request);
        });
        auto server = api::HttpServer::start(
            io_.get_executor(), {asio::ip::make_address(listen_ip), 0}, std::move(router));
        if (!server) {
            ADD_FAILURE() << "stand-in server: " << server.error().message;
            return;
        }
        server_.emplace(std::move(*server));
    }

    // Always the same answer.
    explicit StandIn(api::HttpResponse response, std::chrono::milliseconds delay = {},
                     const char* listen_ip = "127.0.0.1")
        : StandIn([response](const api::HttpRequest&) { return response; }, delay, listen_ip) {}

    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    ~StandIn() { server_.reset(); }

    SocketAddr addr() const { return SocketAddr::from(server_->local_endpoint()); }
    std::string url(std::string_view path) const {
        return "http://" + addr().to_string() + std::string(path);
    }

    std::vector<api::HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The targets (path and query as sent) of all requests, in order.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) {
            out.push_back(r.target);
        }
        return out;
    }

  private:
    Answer answer_;
    std::chrono::milliseconds delay_;
    IoThreads io_{2};
    std::optional<api::HttpServer> server_;
    mutable std::mutex mutex_;
    std::vector<api::HttpRequest> requests_;
};

// A loopback address where nothing listens: a port that was bound and released again.
inline SocketAddr closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    acceptor.close();
    return SocketAddr(asio::ip::make_address("127.0.0.1"), port);
}

inline api::HttpResponse json(std::string body, unsigned status = 200) {
    return api::HttpResponse::json(std::move(body), status);
}

// The messages of the captured events at `level`, in order.
template <class Capture, class Level>
std::vector<std::string> messages_at(const Capture& capture, Level level) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
        if (e.level == level) {
            out.push_back(e.message);
        }
    }
    return out;
}

}  // namespace ravelnet::api::testing
