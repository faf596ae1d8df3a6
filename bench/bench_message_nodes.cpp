// Messages between two whole nodes in one process, linked over loopback TCP: the message stack
// with its real timers, the data plane's encryption, the router and the peer link. Each
// iteration pushes a window of messages from A to B, waits until A sees every one of them
// acknowledged ("received") and empties B's inbox. Reported: messages per second
// (items_per_second) and payload bytes per second.
//
// The sender's 100 ms tick paces every message (INIT, then the chunks, then DONE on later
// ticks), so one message at a time measures that pacing, and a window of many shows what the
// stack does with messages in flight together.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ravelnet/metrics.hpp"
#include "ravelnet/node.hpp"

namespace {

using namespace ravelnet;
using namespace std::chrono_literals;
namespace asio = boost::asio;

class TwoNodes {
  public:
    TwoNodes() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 4; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
        // Loopback ports from this benchmark's own range, apart for each process.
        const auto base = static_cast<std::uint16_t>(23000 + (getpid() % 400) * 2);
        a_ = make(base, std::nullopt);
        b_ = make(static_cast<std::uint16_t>(base + 1), base);
    }
    ~TwoNodes() {
        a_.reset();
        b_.reset();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }

    bool ready() const { return a_ && b_; }
    const std::string& error() const { return error_; }

    // Pushes the messages and waits until each is received; false on time-out.
    bool send(const std::vector<std::uint8_t>& payload, std::size_t count,
              std::chrono::seconds limit) {
        const asio::ip::address dst(b_->node_address());
        std::vector<MessageId> ids;
        ids.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto pushed = a_->push_message(dst, payload, {'b'}, 300s, false);
            if (!pushed) {
                return false;
            }
            ids.push_back(pushed->id);
        }
        const auto end = std::chrono::steady_clock::now() + limit;
        for (const auto& id : ids) {
            for (;;) {
                auto info = a_->message_status(id);
                if (info && info->state.state == TransmissionProgress::State::Received) {
                    break;
                }
                if (std::chrono::steady_clock::now() > end) {
                    return false;
                }
                std::this_thread::sleep_for(200us);
            }
        }
        while (b_->message_stack().try_message(true, std::nullopt)) {
        }
        return true;
    }

  private:
    std::shared_ptr<Node> make(std::uint16_t port, std::optional<std::uint16_t> peer_port) {
        NodeConfig config;
        config.no_tun = true;
        config.tcp_listen_port = port;
        config.metrics = std::make_shared<NoMetrics>();
        // The router announces its subnet soon, so that the two route to each other at once;
        // the message stack keeps its real timings.
        config.timings = default_timings();
        config.timings.static_route_interval = 500ms;
        config.message_timings = MessageTimings{};
        if (peer_port) {
            auto ep = Endpoint::parse("tcp://127.0.0.1:" + std::to_string(*peer_port));
            if (ep) {
                config.peers.push_back(*ep);
            }
        }
        auto node = Node::create(io_.get_executor(), std::move(config));
        if (!node) {
            error_ = node.error().message;
            return nullptr;
        }
        return std::make_shared<Node>(std::move(*node));
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<Node> a_, b_;
    std::string error_;
};

TwoNodes& nodes() {
    static TwoNodes instance;
    static const bool routed = instance.ready() && [] {
        // The first message waits for the link and the routes.
        std::vector<std::uint8_t> hello{'h', 'i'};
        return instance.send(hello, 1, 60s);
    }();
    (void)routed;
    return instance;
}

void BM_MessagesBetweenNodes(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto window = static_cast<std::size_t>(state.range(1));
    auto& two = nodes();
    if (!two.ready()) {
        state.SkipWithError(("nodes did not start: " + two.error()).c_str());
        return;
    }
    const std::vector<std::uint8_t> payload(size, 0x5a);
    for (auto _ : state) {
        if (!two.send(payload, window, 120s)) {
            state.SkipWithError("messages were not received in time");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * window));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * window * size));
}
BENCHMARK(BM_MessagesBetweenNodes)
    ->ArgNames({"bytes", "window"})
    ->Args({1 << 10, 1})
    ->Args({1 << 10, 64})
    ->Args({1 << 10, 512})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
