// The per-peer task. It runs as two coroutines on one strand, a reader and a writer, raced
// against the death notifier and a watch on the writer's flushes: whichever ends first ends
// the link and the others are cancelled. The reader waiting for room in the router's data
// channel therefore never stops the writer, and a remote that stops reading ends its link
// instead of holding the writer (and the queues behind it) for good.
#include "peer/peer_task.hpp"

#include <exception>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "ravelnet/log.hpp"
#include "ravelnet/packet/frame_codec.hpp"

namespace ravelnet::detail {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The text of an error; of the first one when both sides of a `||` failed, since "multiple
// exceptions" alone hides the cause.
std::string describe(const std::exception& e) {
    if (const auto* both = dynamic_cast<const asio::multiple_exceptions*>(&e)) {
        try {
            std::rethrow_exception(both->first_exception());
        } catch (const std::exception& first) {
            return describe(first);
        } catch (...) {
            return e.what();
        }
    }
    return e.what();
}

class PeerTask {
  public:
    explicit PeerTask(PeerTaskParts parts) : p_(std::move(parts)) {}
    ~PeerTask() { end_direct_writes(); }

    asio::awaitable<void> run() {
        bool died = false;
        try {
            auto ended =
                co_await (guarded(&PeerTask::read_loop) || guarded(&PeerTask::write_loop) ||
                          wait_for_death() || watch_flushes());
            // Ended from outside the connection: close it ourselves.
            died = ended.index() == 2 || ended.index() == 3;
        } catch (const std::exception& e) {
            log::error("Peer {} task failed: {}", p_.peer.identifier(), describe(e));
        }
        end_direct_writes();
        if (died) {
            // An error of closing changes nothing: the link is gone either way.
            (void)p_.connection->close();
        }
        p_.peer.died();
        log::debug("Notifying router peer {} is dead", p_.peer.identifier());
        auto sent = co_await p_.dead_peer_tx.async_send(p_.peer);
        if (!sent) {
            log::error("Peer {} could not notify router of termination: {}", p_.peer.identifier(),
                       sent.error());
        }
        // Leaving drops the queues (later sends to this peer fail) and the connection.
    }

  private:
    // `||` ends at the first branch that returns; one that throws would leave the link up.
    // Cancellation (this branch lost) is not a failure.
    asio::awaitable<void> guarded(asio::awaitable<void> (PeerTask::*loop)()) {
        try {
            co_await (this->*loop)();
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted) {
                log::error("Peer {} task failed: {}", p_.peer.identifier(), e.what());
            }
        } catch (const std::exception& e) {
            log::error("Peer {} task failed: {}", p_.peer.identifier(), describe(e));
        }
    }

    // No other thread writes to the connection from here on (it is about to close and go; a
    // socket's number may be reused).
    void end_direct_writes() {
        auto& d = *p_.direct;
        std::lock_guard lock(d.mutex);
        d.link = nullptr;
    }

    // Appends what a direct write left over, which goes before anything queued after it; the
    // writer is busy from here until it sleeps again.
    void take_unsent(std::vector<std::uint8_t>& out) {
        auto& d = *p_.direct;
        std::lock_guard lock(d.mutex);
        d.writer_idle = false;
        out.insert(out.end(), d.unsent.begin(), d.unsent.end());
        d.unsent.clear();
    }

    // Lets other threads write directly while the writer sleeps; false when a direct write
    // left bytes meanwhile (then the writer goes on instead).
    bool go_idle() {
        auto& d = *p_.direct;
        std::lock_guard lock(d.mutex);
        if (!d.unsent.empty()) {
            return false;
        }
        d.writer_idle = true;
        return true;
    }

    static asio::awaitable<bool> cancelled() {
        auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() != asio::cancellation_type::none;
    }

    // Awaits op, bounded by the first-frame deadline until the link has proved itself; none
    // when the deadline passed first.
    template <class T>
    asio::awaitable<std::optional<T>> before_deadline(asio::awaitable<T> op) {
        if (!deadline_ || proven_) {
            co_return co_await std::move(op);
        }
        auto expiry = deadline_->async_wait(asio::use_awaitable);
        auto result = co_await (std::move(op) || std::move(expiry));
        if (result.index() == 1) {
            co_return std::nullopt;
        }
        co_return std::move(std::get<0>(result));
    }

    void note_valid_frame() {
        if (proven_) {
            return;
        }
        proven_ = true;
        deadline_.reset();
        p_.proven->store(true, std::memory_order_release);
        if (p_.watch.on_first_frame) {
            p_.watch.on_first_frame(p_.peer);
            // What it holds (a place among unproven links) is not needed any more.
            p_.watch.on_first_frame = nullptr;
        }
    }

    asio::awaitable<void> read_loop() {
        // The buffer is taken when the first bytes have come: a connection that never speaks
        // costs no buffer.
        ByteBuffer in;
        FrameDecoder decoder;
        const std::string& id = p_.peer.identifier();
        if (p_.watch.first_frame_timeout > std::chrono::steady_clock::duration::zero()) {
            deadline_.emplace(co_await asio::this_coro::executor, p_.watch.first_frame_timeout);
        }
        auto silent = [&] { log::debug("No valid frame from {} in time, closing the link", id); };
        auto ready = co_await before_deadline(p_.connection->async_wait_readable());
        if (!ready) {
            silent();
            co_return;
        }
        for (;;) {
            auto room = in.prepare(kPeerReadBufferSize - in.size());
            auto read = co_await before_deadline(
                p_.connection->async_read_some(asio::buffer(room.data(), room.size())));
            if (!read) {
                silent();
                co_return;
            }
            auto& n = *read;
            if (!n) {
                if (co_await cancelled()) {
                    // Another part of the task ended the link and logged why.
                    co_return;
                }
                if (n.error() == asio::error::eof) {
                    log::info("Stream to {} is closed", id);
                } else {
                    log::error("Frame error from {}: {}", id, n.error().message());
                }
                co_return;
            }
            in.commit(*n);
            for (bool first = true;; first = false) {
                auto packet = decoder.decode(in);
                if (!packet) {
                    log::error("Frame error from {}: {}", id, packet.error().message);
                    co_return;
                }
                if (!*packet) {
                    break;
                }
                note_valid_frame();
                if (auto* data = std::get_if<DataPacket>(&**packet)) {
                    // A packet that came alone is routed on this thread if the router's data
                    // task is idle; under load packets come several to a read and are queued.
                    const auto handoff = first && in.empty() ? Handoff::direct : Handoff::queue;
                    data->link = p_.peer.id();
                    auto sent = co_await p_.router_data_tx.async_hand_on(std::move(*data), handoff);
                    if (!sent) {
                        log::error("Error sending to to_routing_data: {}", sent.error());
                        co_return;
                    }
                } else {
                    auto& control = std::get<ControlPacket>(**packet);
                    auto sent = p_.router_control_tx.try_send({std::move(control.tlv), p_.peer});
                    if (!sent) {
                        log::error("Error sending to to_routing_control: {}", sent.error());
                        co_return;
                    }
                }
            }
        }
    }

    void took(const DataPacket& packet) {
        p_.queued_data_bytes->fetch_sub(packet.raw_data.size(), std::memory_order_relaxed);
    }
    static void took(const Tlv&) {}

    // Takes a first packet (if any) and up to 49 more from the same queue without waiting.
    // Returns false when the queue is empty, or when the first packet could not be fed (then
    // `end` is set).
    template <class T>
    bool take_batch(Receiver<T>& queue, const char* failure_text, std::vector<std::uint8_t>& out,
                    bool& end) {
        auto first = queue.try_receive();
        if (!first) {
            end = first.error() == TryReceiveError::closed;
            return false;
        }
        took(*first);
        if (auto fed = feed_frame(*first, out); !fed) {
            log::error("{}{}", failure_text, fed.error());
            end = true;
            return false;
        }
        for (std::size_t taken = 1; taken < kPeerWriteBatch; ++taken) {
            auto more = queue.try_receive();
            if (!more) {
                break;
            }
            took(*more);
            if (auto fed = feed_frame(*more, out); !fed) {
                log::error("{}{}", failure_text, fed.error());
                break;
            }
        }
        return true;
    }

    asio::awaitable<void> write_loop() {
        std::vector<std::uint8_t> out;
        for (;;) {
            out.clear();
            take_unsent(out);
            bool end = false;
            // Hellos and IHUs go first, in a batch of their own, whatever waits in the other
            // queues.
            bool have = take_batch(p_.to_peer_liveness,
                                   "Failed to feed control packet to connection: ", out, end);
            // Neither of the others has priority: each round starts at a random one.
            const bool data_first = coin_(rng_) == 0;
            for (int i = 0; i < 2 && !have && !end; ++i) {
                if ((i == 0) == data_first) {
                    have = take_batch(p_.to_peer_data,
                                      "Failed to feed data packet to connection: ", out, end);
                } else {
                    have = take_batch(p_.to_peer_control,
                                      "Failed to feed control packet to connection: ", out, end);
                }
            }
            if (end) {
                co_return;
            }
            if (!have && out.empty()) {
                // Both empty: sleep until a packet is queued.
                if (!go_idle()) {
                    continue;
                }
                if (!co_await p_.wake_writer.async_receive()) {
                    co_return;
                }
                continue;
            }
            // The flush: nothing more is taken off the queues until it completes.
            flush_started_ = std::chrono::steady_clock::now();
            auto flushed = co_await p_.connection->async_write(asio::buffer(out));
            flush_started_.reset();
            if (!flushed) {
                if (co_await cancelled()) {
                    co_return;
                }
                log::error("Failed to flush peer connection: {}", flushed.error().message());
                co_return;
            }
        }
    }

    asio::awaitable<void> wait_for_death() {
        // Also ends when every sender is gone, which cannot happen while this task holds the
        // peer; either way the link is over.
        co_await p_.death_notifier.async_receive();
    }

    // Ends the link once one flush has been pending for the stall limit: the remote takes none
    // of its traffic (its control traffic included), and the queues in front of it stay full.
    asio::awaitable<void> watch_flushes() {
        const auto limit = p_.watch.write_stall_timeout;
        if (limit <= std::chrono::steady_clock::duration::zero()) {
            // Never returns of itself: it waits for the cancellation of the other branches.
            asio::steady_timer forever(co_await asio::this_coro::executor,
                                       asio::steady_timer::time_point::max());
            (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        // Looked at four times per limit, so a stall is seen at most a quarter late.
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (;;) {
            tick.expires_after(limit / 4);
            auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            if (flush_started_ && std::chrono::steady_clock::now() - *flush_started_ >= limit) {
                log::warn("Peer {} has taken none of its traffic for {:.1f} s, closing the link",
                          p_.peer.identifier(), std::chrono::duration<double>(limit).count());
                if (p_.watch.metrics) {
                    p_.watch.metrics->peer_manager_stalled_link_closed();
                }
                co_return;
            }
        }
    }

    PeerTaskParts p_;
    // When the pending flush began; none while no flush is pending.
    std::optional<std::chrono::steady_clock::time_point> flush_started_;
    bool proven_ = false;
    // Until the first valid frame (with a first-frame limit).
    std::optional<asio::steady_timer> deadline_;
    std::minstd_rand rng_{std::random_device{}()};
    std::uniform_int_distribution<int> coin_{0, 1};
};

}  // namespace

Result<void, std::string> feed_frame(const DataPacket& packet, std::vector<std::uint8_t>& out) {
    if (packet.raw_data.size() > kMaxDataPayload) {
        return unexpected("data packet payload of " + std::to_string(packet.raw_data.size()) +
                          " bytes does not fit a frame");
    }
    encode_frame(packet, out);
    return {};
}

Result<void, std::string> feed_frame(const Tlv& tlv, std::vector<std::uint8_t>& out) {
    encode_frame(ControlPacket{tlv}, out);
    return {};
}

void start_peer_task(PeerTaskParts parts) {
    auto strand = asio::make_strand(parts.connection->get_executor());
    auto task = std::make_shared<PeerTask>(std::move(parts));
    auto body = [task]() -> asio::awaitable<void> { co_await task->run(); };
    asio::co_spawn(strand, std::move(body), asio::detached);
}

}  // namespace ravelnet::detail
