/*
 * Lets message stacks run inside one process, without a network. The builders write packets
 * through the message classes and copy the result into fresh buffers. Stacks send through a
 * transport that either stores each packet or queues it on a Link, whose pump later runs on the
 * io_context, so no packet arrives within the sender's own call. Tests drive that context in short
 * slices and check a condition between them. The Link's queue and fault settings have no lock, so
 * its senders, the pump and the test have to share one thread.
 */
#pragma once
// Test helpers of the message stack: node identities, packet builders, a transport that
// records what is sent, and an in-memory link between two stacks with loss and reordering.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ravelnet/crypto/blake3.hpp"
#include "ravelnet/message/message_stack.hpp"

namespace ravelnet::test {

namespace asio = boost::asio;
using AddressV6 = asio::ip::address_v6;
using namespace std::chrono_literals;

struct Identity {
    SecretKey secret;
    // Members are initialised in the order they are declared: the key is derived from `secret` and
    // the address from `pk`, so the three must stay in this order.
    PublicKey pk = secret.public_key();
    AddressV6 address = pk.address();
};

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// The same length and seed give the same bytes again, so a test can rebuild a payload to compare
// it.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> out(n);
    std::mt19937 rng(seed);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

// A buffer over exactly the payload bytes, as the data plane hands one over (an exact-size heap
// copy, so that the address sanitizer sees reads past the packet).
inline PacketBuffer exact_copy(std::span<const std::uint8_t> payload) {
    // Four zero bytes for the header, the payload, then room for the trailer. A payload of 20
    // bytes is passed on with size 24, which counts the header but not the trailer.
    std::vector<std::uint8_t> raw(4 + payload.size() + PacketBuffer::kTrailerSize);
    std::copy(payload.begin(), payload.end(), raw.begin() + 4);
    return PacketBuffer(std::move(raw), 4 + payload.size());
}

inline MessagePacket base(const MessageId& id, std::uint16_t flags = 0) {
    MessagePacket p;
    p.set_message_id(id);
    p.set_flags(Flags{flags});
    return p;
}

inline PacketBuffer init_packet(const MessageId& id, std::uint64_t length, const Topic& topic = {},
                                bool reply = false) {
    MessageInit init(base(id, reply ? Flags::kReply : 0));
    init.set_length(length);
    init.set_topic(topic);
    return exact_copy(init.bytes());
}

inline PacketBuffer chunk_packet(const MessageId& id, std::uint64_t index, std::uint64_t offset,
                                 std::span<const std::uint8_t> data,
                                 std::optional<std::uint64_t> declared_size = std::nullopt) {
    MessageChunk chunk{base(id)};
    chunk.set_chunk_idx(index);
    chunk.set_chunk_offset(offset);
    EXPECT_TRUE(chunk.set_chunk_data(data));
    auto wire = std::vector<std::uint8_t>(chunk.bytes().begin(), chunk.bytes().end());
    // Overwrites the size field in the finished bytes only, so that a packet can claim more or
    // fewer bytes than follow. The high byte goes first: 0x0102 puts 1 in wire[34] and 2 in
    // wire[35].
    if (declared_size) {
        for (int i = 0; i < 8; ++i) {
            wire[28 + i] = static_cast<std::uint8_t>(*declared_size >> (56 - 8 * i));
        }
    }
    return exact_copy(wire);
}

inline PacketBuffer done_packet(const MessageId& id, std::uint64_t count,
                                const MessageDone::Checksum& checksum) {
    MessageDone done{base(id)};
    done.set_chunk_count(count);
    done.set_checksum(checksum);
    return exact_copy(done.bytes());
}

inline PacketBuffer header_packet(const MessageId& id, std::uint16_t flags) {
    return exact_copy(base(id, flags).bytes());
}

// One packet the stack sent.
struct SentPacket {
    AddressV6 src;
    AddressV6 dst;
    std::uint8_t hop_limit;
    std::array<std::uint8_t, 4> header;
    std::vector<std::uint8_t> payload;

    // Needs a payload of at least 10 bytes. The high byte comes first: 0x12 and 0x34 give 0x1234.
    Flags flags() const { return Flags{static_cast<std::uint16_t>(payload[8] << 8 | payload[9])}; }
    MessagePacket packet() const { return MessagePacket::received(exact_copy(payload)).value(); }
    // Reads eight bytes, high byte first, so `offset + 8` must not pass the end of the payload.
    std::uint64_t u64(std::size_t offset) const {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            v = v << 8 | payload[offset + i];
        }
        return v;
    }
};

class KeyBook {
  public:
    void add(const Identity& id) {
        std::lock_guard lock(mutex_);
        // Adding an address again replaces its key.
        keys_[asio::ip::address(id.address)] = id.pk;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        keys_.clear();
    }
    std::optional<PublicKey> get(const asio::ip::address& a) const {
        std::lock_guard lock(mutex_);
        auto it = keys_.find(a);
        if (it == keys_.end()) {
            return std::nullopt;
        }
        // Returned as a copy, which stays valid after the lock is released and after clear().
        return it->second;
    }

  private:
    mutable std::mutex mutex_;
    std::map<asio::ip::address, PublicKey> keys_;
};

// Keeps every packet; nothing is delivered.
class RecordingTransport final : public MessageTransport {
  public:
    explicit RecordingTransport(std::shared_ptr<KeyBook> keys) : keys_(std::move(keys)) {}

    void send(const AddressV6& src, const AddressV6& dst, std::uint8_t hop_limit,
              PacketBuffer packet) override {
        SentPacket p{src, dst, hop_limit, {}, {packet.payload().begin(), packet.payload().end()}};
        std::copy(packet.header().begin(), packet.header().end(), p.header.begin());
        // Called before the lock is taken, so the callback may itself call take(); the packet it
        // sees is not in that list yet.
        if (on_send) {
            on_send(p);
        }
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(p));
    }
    // Sees each packet as it is sent (set before the stack runs).
    std::function<void(const SentPacket&)> on_send;
    std::optional<PublicKey> get_pubkey(const asio::ip::address& address) const override {
        return keys_->get(address);
    }

    std::vector<SentPacket> take() {
        std::lock_guard lock(mutex_);
        // Leaves the list empty, so each call returns just the packets stored since the one
        // before.
        return std::exchange(sent_, {});
    }

  private:
    std::shared_ptr<KeyBook> keys_;
    std::mutex mutex_;
    std::vector<SentPacket> sent_;
};

// Carries packets to the stack of the destination address, through a queue that a pump task
// drains in batches; a batch may be shuffled and packets may be dropped.
class Link {
  public:
    struct Faults {
        double loss = 0.0;  // probability that any one packet is lost
        bool reorder = false;
        std::function<bool(const SentPacket&)> drop;  // drops every packet it matches
    };

    // With a fixed seed, the same sequence of packets and faults meets the same losses and the
    // same shuffles.
    explicit Link(asio::io_context& io, std::uint32_t seed = 7) : io_(io), rng_(seed) {}

    void attach(const AddressV6& address, Sender<IncomingMessagePacket> sink) {
        sinks_[address] = std::move(sink);
    }
    // The pump reads the faults when it runs, so a change also applies to packets already queued.
    Faults& faults() { return faults_; }
    // Counts packets that found a sink, whatever try_send then returns.
    std::size_t delivered() const { return delivered_; }

    class Transport final : public MessageTransport {
      public:
        // Keeps a plain reference, so the Link must outlive every stack that sends through it.
        Transport(Link& link, std::shared_ptr<KeyBook> keys) : link_(link), keys_(keys) {}
        void send(const AddressV6& src, const AddressV6& dst, std::uint8_t hop_limit,
                  PacketBuffer packet) override {
            EXPECT_EQ(hop_limit, 64);
            // The header is checked here because the queue keeps only the payload.
            EXPECT_EQ(packet.header()[0], 1);
            EXPECT_EQ(packet.header()[1], 1);
            link_.enqueue(src, dst, std::move(packet));
        }
        std::optional<PublicKey> get_pubkey(const asio::ip::address& a) const override {
            return keys_->get(a);
        }

      private:
        Link& link_;
        std::shared_ptr<KeyBook> keys_;
    };

  private:
    void enqueue(const AddressV6& src, const AddressV6& dst, PacketBuffer packet) {
        queue_.push_back(IncomingMessagePacket{exact_copy(packet.payload()), src, dst});
        // Just the first packet of a batch posts a pump: three sends before it runs make one batch
        // of three.
        if (!scheduled_) {
            scheduled_ = true;
            // A posted pump can outlast the Link, for instance when a fixture replaces it and
            // keeps the io_context. `alive_` dies with the Link, and the handler then does
            // nothing.
            asio::post(io_, [this, alive = std::weak_ptr<int>(alive_)] {
                if (!alive.expired()) {
                    pump();
                }
            });
        }
    }

    void pump() {
        // Flag and queue are reset before delivery: anything sent from here on goes into a new
        // batch with its own pump, and the loop's batch is not changed under it.
        scheduled_ = false;
        auto batch = std::exchange(queue_, {});
        if (faults_.reorder) {
            std::shuffle(batch.begin(), batch.end(), rng_);
        }
        for (auto& item : batch) {
            // What a `drop` filter gets to see: addresses and payload are real, while the hop
            // limit is always 64 and the header all zero.
            SentPacket view{item.src,
                            item.dst,
                            64,
                            {},
                            {item.packet.payload().begin(), item.packet.payload().end()}};
            if (faults_.drop && faults_.drop(view)) {
                continue;
            }
            // No random number is drawn while `loss` is 0. A value of 0.25 loses about one packet
            // in four, and 1.0 loses them all.
            if (faults_.loss > 0 && std::uniform_real_distribution<>(0, 1)(rng_) < faults_.loss) {
                continue;
            }
            auto sink = sinks_.find(item.dst);
            // A packet for an address nobody attached disappears without being counted.
            if (sink != sinks_.end()) {
                ++delivered_;
                (void)sink->second.try_send(std::move(item));
            }
        }
    }

    asio::io_context& io_;
    std::mt19937 rng_;
    Faults faults_;
    std::map<AddressV6, Sender<IncomingMessagePacket>> sinks_;
    std::vector<IncomingMessagePacket> queue_;
    bool scheduled_ = false;
    std::size_t delivered_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>();
};

// Runs the context until `done` holds or `limit` passes; true when `done` holds.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the context runs, so one that already holds returns true
    // without running a handler.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        io.run_for(1ms);
        // A context that ran out of work is stopped, and run_for would return at once from then on
        // unless it is restarted.
        if (io.stopped()) {
            io.restart();
        }
    }
    return true;
}

// Runs io while stepping clock by step each round, until done (or a bound of real time).
inline bool run_stepping(asio::io_context& io, ManualClock& clock, Duration step,
                         const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // The clock moves before the handlers run, so they see the new time. Steps of 1 s cover a
        // minute of this clock in 60 rounds of at most about 2 ms each, while `limit` still counts
        // real time.
        clock.advance(step);
        io.run_for(2ms);
        if (io.stopped()) {
            io.restart();
        }
    }
    return true;
}

// Timings a hundred times faster than the defaults.
inline MessageTimings fast_timings() {
    return MessageTimings{}.scaled(1, 100);
}

}  // namespace ravelnet::test
