#pragma once
// An in-memory duplex byte stream pair, for tests that link two nodes (or a node and a test)
// inside one process. What one end writes, the other reads; closing or destroying an end is
// seen by the other as the end of the stream, and its writes then fail with broken_pipe.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ravelnet/channel.hpp"
#include "ravelnet/connection/connection.hpp"

namespace ravelnet {

class MemoryConnection final : public Connection {
  public:
    struct Options {
        std::string identifier = "Memory";
        std::uint16_t static_link_cost = 10;
    };

    boost::asio::any_io_executor get_executor() override { return executor_; }
    boost::asio::awaitable<IoResult<std::size_t>> async_read_some(
        boost::asio::mutable_buffer buffer) override;
    boost::asio::awaitable<IoResult<void>> async_write(boost::asio::const_buffer buffer) override;
    IoResult<void> close() override;
    IoResult<std::string> identifier() const override { return options_.identifier; }
    IoResult<std::uint16_t> static_link_cost() const override { return options_.static_link_cost; }

    // Whether close() was called on this end.
    bool closed() const noexcept { return closed_; }

  private:
    friend std::pair<std::unique_ptr<MemoryConnection>, std::unique_ptr<MemoryConnection>>
        make_memory_pair(boost::asio::any_io_executor, MemoryConnection::Options,
                         MemoryConnection::Options);

    using Chunk = std::vector<std::uint8_t>;
    MemoryConnection(boost::asio::any_io_executor executor, Options options, Sender<Chunk> tx,
                     Receiver<Chunk> rx);

    boost::asio::any_io_executor executor_;
    Options options_;
    Sender<Chunk> tx_;
    Receiver<Chunk> rx_;
    Chunk pending_;  // the part of the last received chunk not read yet
    std::size_t pending_offset_ = 0;
    bool closed_ = false;
};

// Both ends complete their operations on `executor`.
std::pair<std::unique_ptr<MemoryConnection>, std::unique_ptr<MemoryConnection>> make_memory_pair(
    boost::asio::any_io_executor executor, MemoryConnection::Options first = {},
    MemoryConnection::Options second = {});

}  // namespace ravelnet
