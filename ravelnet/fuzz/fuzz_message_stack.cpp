// Feeds a sequence of message packets from three nodes into one message stack and checks that
// the receiver stays within its bounds. Input records: one control byte (bits 0-1: the source
// node, bits 2-7: seconds that pass before the packet), a 16-bit big-endian length, then that
// many payload bytes (cut at the end of the input).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "ravelnet/log.hpp"
#include "ravelnet/message/message_stack.hpp"

namespace {

namespace asio = boost::asio;

class NullTransport final : public ravelnet::MessageTransport {
  public:
    explicit NullTransport(const std::array<ravelnet::PublicKey, 3>& keys) : keys_(keys) {}
    void send(const asio::ip::address_v6&, const asio::ip::address_v6&, std::uint8_t,
              ravelnet::PacketBuffer) override {}
    std::optional<ravelnet::PublicKey> get_pubkey(const asio::ip::address& a) const override {
        for (const auto& k : keys_) {
            if (asio::ip::address(k.address()) == a) {
                return k;
            }
        }
        return std::nullopt;
    }

  private:
    std::array<ravelnet::PublicKey, 3> keys_;
};

ravelnet::PublicKey key(std::uint8_t seed) {
    ravelnet::PublicKey::Bytes b{};
    b.fill(seed);
    return ravelnet::PublicKey(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::array<ravelnet::PublicKey, 3> peers{key(1), key(2), key(3)};
    static const ravelnet::PublicKey self = key(4);
    static const bool quiet = [] {
        ravelnet::log::install(
            ravelnet::log::Filter(ravelnet::log::LevelFilter::off),
            ravelnet::log::make_stdout_sink(ravelnet::log::OutputFormat::compact));
        return true;
    }();
    (void)quiet;

    ravelnet::MessageLimits limits;
    limits.max_message_size = 64 << 10;
    limits.max_reassemblies = 8;
    limits.max_reassembly_bytes = 256 << 10;
    asio::io_context io;  // never run: only the receive path is exercised
    auto [tx, rx] = ravelnet::Channel<ravelnet::IncomingMessagePacket>::unbounded();
    auto stack =
        ravelnet::MessageStack::create(io.get_executor(), std::make_shared<NullTransport>(peers),
                                       self, std::move(rx), std::nullopt, {}, limits);
    auto now = ravelnet::MessageClock::now();
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t control = data[at];
        std::size_t len = static_cast<std::size_t>(data[at + 1] << 8 | data[at + 2]);
        at += 3;
        len = std::min({len, size - at, ravelnet::PacketBuffer::kPayloadRoom});
        std::vector<std::uint8_t> raw(4 + len + ravelnet::PacketBuffer::kTrailerSize);
        std::copy(data + at, data + at + len, raw.begin() + 4);
        at += len;
        now += std::chrono::seconds(control >> 2);
        const auto& from = peers[(control & 3) % 3];
        stack.handle_packet(
            ravelnet::IncomingMessagePacket{ravelnet::PacketBuffer(std::move(raw), 4 + len),
                                            from.address(), self.address()},
            now);
        if (stack.pending_reassemblies() > limits.max_reassemblies) {
            std::abort();
        }
    }
    // Whatever was delivered can be read.
    while (stack.try_message(true, std::nullopt)) {
    }
    return 0;
}
