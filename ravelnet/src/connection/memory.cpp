/*
 * Links two in-process connections through a pair of unbounded channels, so that what one end
 * writes the other reads. Each write travels as one Chunk, and a read drains the chunk left from
 * earlier reads before it awaits the next. Once close() has run, new reads and writes on that end
 * fail with bad_descriptor.
 */
#include "ravelnet/connection/memory.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace ravelnet {

namespace asio = boost::asio;

MemoryConnection::MemoryConnection(asio::any_io_executor executor, Options options,
                                   Sender<Chunk> tx, Receiver<Chunk> rx)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      tx_(std::move(tx)),
      rx_(std::move(rx)) {}

asio::awaitable<IoResult<std::size_t>> MemoryConnection::async_read_some(
    asio::mutable_buffer buffer) {
    if (closed_) {
        co_return unexpected(boost::system::error_code(asio::error::bad_descriptor));
    }
    if (pending_offset_ == pending_.size()) {
        std::optional<Chunk> chunk;
        try {
            chunk = co_await rx_.async_receive();
        } catch (const boost::system::system_error& e) {
            co_return unexpected(e.code());
        }
        // A receive that yields no chunk is reported as end of stream.
        if (!chunk) {
            co_return unexpected(boost::system::error_code(asio::error::eof));
        }
        pending_ = std::move(*chunk);
        pending_offset_ = 0;
    }
    // A read never spans two chunks: a 10-byte chunk read through a 4-byte buffer arrives as 4, 4
    // and 2 bytes.
    const std::size_t n = std::min(buffer.size(), pending_.size() - pending_offset_);
    std::memcpy(buffer.data(), pending_.data() + pending_offset_, n);
    pending_offset_ += n;
    co_return n;
}

asio::awaitable<IoResult<void>> MemoryConnection::async_write(asio::const_buffer buffer) {
    if (closed_) {
        co_return unexpected(boost::system::error_code(asio::error::bad_descriptor));
    }
    // An empty chunk would make the peer's read complete with 0 bytes, so nothing is sent.
    if (buffer.size() == 0) {
        co_return IoResult<void>{};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
    // The bytes are copied into the chunk, so the caller may reuse its buffer once the write
    // completes.
    if (!tx_.try_send(Chunk(bytes, bytes + buffer.size()))) {
        co_return unexpected(boost::system::error_code(asio::error::broken_pipe));
    }
    co_return IoResult<void>{};
}

IoResult<void> MemoryConnection::close() {
    closed_ = true;
    tx_.reset();
    rx_.reset();
    return {};
}

std::pair<std::unique_ptr<MemoryConnection>, std::unique_ptr<MemoryConnection>> make_memory_pair(
    asio::any_io_executor executor, MemoryConnection::Options first,
    MemoryConnection::Options second) {
    // The halves are crossed: a_tx feeds b_rx, and b_tx feeds a_rx.
    auto [a_tx, b_rx] = Channel<MemoryConnection::Chunk>::unbounded();
    auto [b_tx, a_rx] = Channel<MemoryConnection::Chunk>::unbounded();
    std::unique_ptr<MemoryConnection> a(
        new MemoryConnection(executor, std::move(first), std::move(a_tx), std::move(a_rx)));
    std::unique_ptr<MemoryConnection> b(
        new MemoryConnection(executor, std::move(second), std::move(b_tx), std::move(b_rx)));
    return {std::move(a), std::move(b)};
}

}  // namespace ravelnet
