// Message stack throughput: reassembling and checking a received message, and a sender's walk
// over its chunks, packet by packet through the synchronous protocol steps.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "ravelnet/crypto/blake3.hpp"
#include "ravelnet/message/message_stack.hpp"

namespace {

using namespace ravelnet;
namespace asio = boost::asio;

PublicKey key(std::uint8_t seed) {
    PublicKey::Bytes b{};
    b.fill(seed);
    return PublicKey(b);
}

class CountingTransport final : public MessageTransport {
  public:
    void send(const asio::ip::address_v6&, const asio::ip::address_v6&, std::uint8_t,
              PacketBuffer packet) override {
        bytes += packet.size();
    }
    std::optional<PublicKey> get_pubkey(const asio::ip::address&) const override { return key(1); }
    std::size_t bytes = 0;
};

PacketBuffer copy(const MessagePacket& p) {
    std::vector<std::uint8_t> raw(4 + p.len() + PacketBuffer::kTrailerSize);
    std::copy(p.bytes().begin(), p.bytes().end(), raw.begin() + 4);
    return PacketBuffer(std::move(raw), 4 + p.len());
}

MessagePacket with_id(const MessageId& id) {
    MessagePacket p;
    p.set_message_id(id);
    return p;
}

void BM_ReceiveMessage(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> data(size, 0x5a);
    const MessageId id = MessageId::random();
    std::vector<PacketBuffer> packets;
    MessageInit init(with_id(id));
    init.set_length(size);
    packets.push_back(copy(init));
    std::uint64_t count = 0;
    for (std::size_t off = 0; off < size; off += 1300, ++count) {
        MessageChunk c(with_id(id));
        c.set_chunk_idx(count);
        c.set_chunk_offset(off);
        (void)c.set_chunk_data(
            std::span(data).subspan(off, std::min<std::size_t>(1300, size - off)));
        packets.push_back(copy(c));
    }
    MessageDone done(with_id(id));
    done.set_chunk_count(count);
    done.set_checksum(blake3_hash(data));
    packets.push_back(copy(done));

    const auto src = key(1).address();
    const auto dst = key(2).address();
    for (auto _ : state) {
        state.PauseTiming();
        asio::io_context io;
        auto [tx, rx] = Channel<IncomingMessagePacket>::unbounded();
        auto stack = MessageStack::create(io.get_executor(), std::make_shared<CountingTransport>(),
                                          key(2), std::move(rx), std::nullopt);
        auto batch = packets;
        const auto now = MessageClock::now();
        state.ResumeTiming();
        for (auto& p : batch) {
            stack.handle_packet(IncomingMessagePacket{std::move(p), src, dst}, now);
        }
        benchmark::DoNotOptimize(stack.try_message(true, std::nullopt));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReceiveMessage)->Arg(1300)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20);

void BM_SendChunks(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    asio::io_context io;
    auto transport = std::make_shared<CountingTransport>();
    auto [tx, rx] = Channel<IncomingMessagePacket>::unbounded();
    auto stack =
        MessageStack::create(io.get_executor(), transport, key(2), std::move(rx), std::nullopt);
    const auto peer = key(1).address();
    const auto self = key(2).address();
    for (auto _ : state) {
        state.PauseTiming();
        auto pushed = stack.push_message(asio::ip::address(peer), std::vector<std::uint8_t>(size),
                                         {}, std::chrono::seconds(300), false);
        MessageInit ack(with_id(pushed->id));
        ack.add_flags(Flags::kAck);
        stack.handle_packet(IncomingMessagePacket{copy(ack), peer, self}, MessageClock::now());
        state.ResumeTiming();
        // The first send tick walks every chunk.
        stack.sender_tick(pushed->id, MessageClock::now());
        state.PauseTiming();
        stack.remove_outbound(pushed->id);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SendChunks)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20);

}  // namespace

BENCHMARK_MAIN();
