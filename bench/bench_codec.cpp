// Frame encode and decode throughput of the peer link codec.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "ravelnet/packet/byte_buffer.hpp"
#include "ravelnet/packet/frame_codec.hpp"

namespace {

using namespace ravelnet;

constexpr int kBatch = 50;  // packets per flush in the link task

Packet data_packet() {
    DataPacket p;
    p.raw_data.assign(1400, 0x5a);
    p.src_ip = boost::asio::ip::make_address_v6("400:1::1");
    p.dst_ip = boost::asio::ip::make_address_v6("5ff:2::2");
    p.hop_limit = 64;
    return p;
}

Packet control_packet() {
    RouterId::Bytes rid{};
    rid[0] = 1;
    Update u;
    u.subnet = Subnet::parse("400:a:b:c::/64").value();
    u.interval = 30000;
    u.seqno = SeqNo(7);
    u.metric = Metric(100);
    u.router_id = RouterId(rid);
    return ControlPacket{u};
}

void encode(benchmark::State& state, const Packet& packet) {
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        out.clear();
        for (int i = 0; i < kBatch; ++i) {
            encode_frame(packet, out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch *
                            static_cast<std::int64_t>(frame_size(packet)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}

// Decodes a batch out of reads of up to 128 KiB, as the link task does.
void decode(benchmark::State& state, const Packet& packet) {
    std::vector<std::uint8_t> wire;
    for (int i = 0; i < kBatch; ++i) {
        encode_frame(packet, wire);
    }
    FrameDecoder decoder;
    ByteBuffer in(128 * 1024);
    for (auto _ : state) {
        in.append(wire);
        int n = 0;
        while (true) {
            auto r = decoder.decode(in);
            if (!r || !*r) {
                break;
            }
            benchmark::DoNotOptimize(**r);
            ++n;
        }
        if (n != kBatch) {
            state.SkipWithError("decoded the wrong number of packets");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(wire.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}

void BM_EncodeData1400(benchmark::State& state) {
    encode(state, data_packet());
}
void BM_DecodeData1400(benchmark::State& state) {
    decode(state, data_packet());
}
void BM_EncodeControlUpdate(benchmark::State& state) {
    encode(state, control_packet());
}
void BM_DecodeControlUpdate(benchmark::State& state) {
    decode(state, control_packet());
}
void BM_EncodeControlHello(benchmark::State& state) {
    encode(state, ControlPacket{Hello{0x8000, SeqNo(5), 2000}});
}
void BM_DecodeControlHello(benchmark::State& state) {
    decode(state, ControlPacket{Hello{0x8000, SeqNo(5), 2000}});
}

BENCHMARK(BM_EncodeData1400);
BENCHMARK(BM_DecodeData1400);
BENCHMARK(BM_EncodeControlUpdate);
BENCHMARK(BM_DecodeControlUpdate);
BENCHMARK(BM_EncodeControlHello);
BENCHMARK(BM_DecodeControlHello);

}  // namespace

BENCHMARK_MAIN();
