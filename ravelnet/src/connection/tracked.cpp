/*
 * Wraps another connection and counts the bytes that pass through it, forwarding every call to the
 * inner one. Results and errors are handed back unchanged.
 */
#include "ravelnet/connection/tracked.hpp"

#include <utility>

namespace ravelnet {

namespace asio = boost::asio;

// A null counter is replaced by a fresh one, so the methods can add to both without checking.
Tracked::Tracked(std::unique_ptr<Connection> inner, ByteCounter read, ByteCounter written)
    : inner_(std::move(inner)),
      read_(read ? std::move(read) : make_byte_counter()),
      written_(written ? std::move(written) : make_byte_counter()) {
    RAVELNET_EXPECT(inner_ != nullptr, "a tracked connection wraps a connection");
}

asio::any_io_executor Tracked::get_executor() {
    return inner_->get_executor();
}

asio::awaitable<IoResult<std::size_t>> Tracked::async_read_some(asio::mutable_buffer buffer) {
    auto n = co_await inner_->async_read_some(buffer);
    if (n) {
        // Relaxed order is enough for a running total, as the counter publishes no other data.
        read_->fetch_add(*n, std::memory_order_relaxed);
    }
    co_return n;
}

asio::awaitable<IoResult<void>> Tracked::async_wait_readable() {
    return inner_->async_wait_readable();
}

asio::awaitable<IoResult<void>> Tracked::async_write(asio::const_buffer buffer) {
    auto written = co_await inner_->async_write(buffer);
    // Counts the full buffer on success; a failed write adds nothing, even if part of it was sent.
    if (written) {
        written_->fetch_add(buffer.size(), std::memory_order_relaxed);
    }
    co_return written;
}

std::optional<std::size_t> Tracked::try_write_now(std::span<const std::uint8_t> bytes) {
    auto taken = inner_->try_write_now(bytes);
    // Only the bytes taken are counted, and nullopt adds nothing.
    if (taken) {
        written_->fetch_add(*taken, std::memory_order_relaxed);
    }
    return taken;
}

IoResult<void> Tracked::close() {
    return inner_->close();
}

IoResult<std::string> Tracked::identifier() const {
    return inner_->identifier();
}

IoResult<std::uint16_t> Tracked::static_link_cost() const {
    return inner_->static_link_cost();
}

}  // namespace ravelnet
