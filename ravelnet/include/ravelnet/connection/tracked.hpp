#pragma once
// A connection that counts the bytes read from and written to it. The counters are shared:
// whoever creates them (the peer manager) keeps a handle for its statistics while the link's
// task owns the connection.
#include <atomic>
#include <cstdint>
#include <memory>

#include "ravelnet/connection/connection.hpp"

namespace ravelnet {

using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

inline ByteCounter make_byte_counter() {
    return std::make_shared<std::atomic<std::uint64_t>>(0);
}

class Tracked final : public Connection {
  public:
    // `inner` must not be null; null counters are replaced by fresh ones.
    Tracked(std::unique_ptr<Connection> inner, ByteCounter read, ByteCounter written);

    const ByteCounter& read_bytes() const noexcept { return read_; }
    const ByteCounter& written_bytes() const noexcept { return written_; }
    Connection& inner() noexcept { return *inner_; }

    boost::asio::any_io_executor get_executor() override;
    boost::asio::awaitable<IoResult<std::size_t>> async_read_some(
        boost::asio::mutable_buffer buffer) override;
    boost::asio::awaitable<IoResult<void>> async_wait_readable() override;
    boost::asio::awaitable<IoResult<void>> async_write(boost::asio::const_buffer buffer) override;
    IoResult<void> close() override;
    IoResult<std::string> identifier() const override;
    IoResult<std::uint16_t> static_link_cost() const override;
    // The inner connection's, counting what it takes.
    std::optional<std::size_t> try_write_now(std::span<const std::uint8_t> bytes) override;

  private:
    std::unique_ptr<Connection> inner_;
    ByteCounter read_;
    ByteCounter written_;
};

}  // namespace ravelnet
