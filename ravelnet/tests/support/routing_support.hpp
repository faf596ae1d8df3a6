#pragma once
// Helpers shared by the routing-table, source-table and cache tests.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/expiry_queue.hpp"

#include "ravelnet/channel.hpp"
#include "ravelnet/connection/memory.hpp"
#include "ravelnet/connection/tracked.hpp"
#include "ravelnet/peer.hpp"
#include "ravelnet/subnet.hpp"

namespace ravelnet::test {

inline Subnet subnet(const char* text) {
    return Subnet::parse(text).value();
}

inline boost::asio::ip::address ip(const char* text) {
    return boost::asio::ip::make_address(text);
}

inline SharedSecret secret(std::uint8_t fill = 7) {
    SharedSecret::Bytes bytes{};
    bytes.fill(fill);
    return SharedSecret(bytes);
}

// Makes peers over in-memory links whose tasks never run (the executor is never run): the
// handles are real, nothing moves on the links. A parked task holds its peer until the
// factory goes; the shared instance lives as long as the program.
class PeerFactory {
  public:
    PeerFactory()
        : data_(Channel<DataPacket>::bounded(1000)),
          control_(Channel<PeerControlMessage>::unbounded()),
          dead_(Channel<Peer>::bounded(100)) {}

    static PeerFactory& instance() {
        static auto* factory = new PeerFactory();  // never destroyed: peers outlive tests
        return *factory;
    }

    // A peer whose identifier is name.
    Peer make(std::string name) {
        std::lock_guard lock(mutex_);
        MemoryConnection::Options options;
        options.identifier = std::move(name);
        auto [near, far] = make_memory_pair(io_.get_executor(), options);
        far_.push_back(std::move(far));
        Tracked tracked(std::move(near), make_byte_counter(), make_byte_counter());
        return Peer::create(data_.first, control_.first, std::move(tracked), dead_.first).value();
    }

  private:
    std::mutex mutex_;
    boost::asio::io_context io_;
    std::pair<Sender<DataPacket>, Receiver<DataPacket>> data_;
    std::pair<Sender<PeerControlMessage>, Receiver<PeerControlMessage>> control_;
    std::pair<Sender<Peer>, Receiver<Peer>> dead_;
    std::vector<std::unique_ptr<MemoryConnection>> far_;
};

inline Peer peer(std::string name) {
    return PeerFactory::instance().make(std::move(name));
}

// Stands in for the router's bounded expired-key channel: senders wait for room, and give up
// when their timer is stopped meanwhile.
template <class Key>
class KeyChannel {
  public:
    explicit KeyChannel(std::size_t capacity = 1) : state_(std::make_shared<State>()) {
        state_->capacity = capacity;
    }

    ExpiredKeySink<Key> sink() const {
        return [state = state_](Key key, const TimerScope& scope) {
            std::unique_lock lock(state->mutex);
            for (;;) {
                if (state->closed) {
                    return false;
                }
                if (!scope.armed() || scope.stop_token().stop_requested()) {
                    return true;
                }
                if (state->items.size() < state->capacity) {
                    state->items.push_back(std::move(key));
                    ++state->sent;
                    state->changed.notify_all();
                    return true;
                }
                state->changed.wait_for(lock, std::chrono::milliseconds(1));
            }
        };
    }

    // The next key, waiting at most timeout.
    std::optional<Key> receive(std::chrono::milliseconds timeout) {
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->items.empty(); })) {
            return std::nullopt;
        }
        Key key = std::move(state_->items.front());
        state_->items.pop_front();
        state_->changed.notify_all();
        return key;
    }

    // Keys waiting in the channel.
    std::size_t buffered() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    // Keys ever accepted.
    std::size_t sent() const {
        std::lock_guard lock(state_->mutex);
        return state_->sent;
    }
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->changed.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Key> items;
        std::size_t capacity = 1;
        std::size_t sent = 0;
        bool closed = false;
    };
    std::shared_ptr<State> state_;
};

// Polls cond until it holds or the time is up.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

}  // namespace ravelnet::test
