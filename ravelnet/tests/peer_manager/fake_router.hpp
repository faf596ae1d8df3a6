/*
 * Lets tests run links and peer managers without real routing. The code under test gets copies of
 * the senders through the PeerRouter overrides, while the test reads the receiving ends and the
 * recorded peers from the public side. Calls may arrive on pool threads, so the peer lists sit
 * behind one mutex and the metric counters are atomic. Tests use eventually to wait for such
 * results to show up.
 */
#pragma once
// A stand-in for the router: holds the three channels every link reports into and records the
// peers registered with it and the peers it was told are dead.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ravelnet/metrics.hpp"
#include "ravelnet/peer_manager/peer_manager.hpp"

namespace ravelnet::test {

class FakeRouter final : public PeerRouter {
  public:
    // The seed fills the whole router id, so nodes that must be told apart need different seeds.
    explicit FakeRouter(std::uint8_t seed = 1) {
        RouterId::Bytes b{};
        b.fill(seed);
        id_ = RouterId(b);
        // Nothing in this class drains the channels. The data and dead-peer ones are bounded, at
        // 1000 and 100 entries, so a test that produces more has to receive from them.
        auto [dtx, drx] = Channel<DataPacket>::bounded(1000);
        auto [ctx, crx] = Channel<PeerControlMessage>::unbounded();
        auto [ptx, prx] = Channel<Peer>::bounded(100);
        data_tx_ = std::move(dtx);
        data_rx = std::move(drx);
        control_tx_ = std::move(ctx);
        control_rx = std::move(crx);
        dead_tx_ = std::move(ptx);
        dead_rx = std::move(prx);
    }

    Sender<DataPacket> data_sink() const override { return data_tx_; }
    Sender<PeerControlMessage> control_sink() const override { return control_tx_; }
    Sender<Peer> dead_peer_sink() const override { return dead_tx_; }
    RouterId router_id() const override { return id_; }
    void add_peer_interface(Peer peer) override {
        std::lock_guard lock(mutex);
        added.push_back(std::move(peer));
    }
    void handle_dead_peer(std::vector<Peer> dead) override {
        std::lock_guard lock(mutex);
        for (auto& p : dead) {
            handled_dead.push_back(std::move(p));
        }
    }

    // Returns a copy made under the lock, so the caller can go through it while other threads keep
    // adding peers.
    std::vector<Peer> added_peers() {
        std::lock_guard lock(mutex);
        return added;
    }
    // Holds only peers passed to handle_dead_peer. Those sent through dead_peer_sink wait in
    // dead_rx until the test receives them.
    std::vector<Peer> dead_peers() {
        std::lock_guard lock(mutex);
        return handled_dead;
    }

    std::mutex mutex;
    // Take the mutex before touching this list or handled_dead directly; the accessors above do so
    // themselves.
    std::vector<Peer> added;
    std::vector<Peer> handled_dead;
    Receiver<DataPacket> data_rx;
    Receiver<PeerControlMessage> control_rx;
    Receiver<Peer> dead_rx;

  private:
    RouterId id_;
    Sender<DataPacket> data_tx_;
    Sender<PeerControlMessage> control_tx_;
    Sender<Peer> dead_tx_;
};

// Counts the peer manager's reports.
class CountingMetrics final : public Metrics {
  public:
    void peer_manager_peer_added(PeerType type) noexcept override {
        // The enum value is the index, so the array needs a slot for every PeerType; a new type
        // means a longer array.
        ++added[static_cast<int>(type)];
    }
    // A gauge: each report replaces the last one, where the other reports add up.
    void peer_manager_known_peers(std::size_t count) noexcept override { known = count; }
    void peer_manager_connection_attempted() noexcept override { ++attempted; }
    void peer_manager_connection_finished() noexcept override { ++finished; }

    std::atomic<int> added[3] = {0, 0, 0};
    std::atomic<std::size_t> known{0};
    std::atomic<int> attempted{0};
    std::atomic<int> finished{0};
};

// Polls `condition` until it holds, at most `bound`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    // The condition runs repeatedly on the calling thread, so one with a side effect, such as
    // try_receive, must return true the first time it succeeds. The steady clock keeps the bound
    // unaffected by changes to the system time.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for a condition that came true during the final sleep. It also means a zero
    // bound still checks once.
    return condition();
}

}  // namespace ravelnet::test
