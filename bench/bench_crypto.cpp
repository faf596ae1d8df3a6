// Packet encryption and BLAKE3 throughput. Compare AES-256-GCM with
// `openssl speed -evp aes-256-gcm -bytes 1400` on the same machine.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "ravelnet/crypto/blake3.hpp"
#include "ravelnet/crypto/keys.hpp"

namespace {

using ravelnet::PacketBuffer;
using ravelnet::SecretKey;
using ravelnet::SharedSecret;

constexpr std::size_t kPacket = 1400;

const SharedSecret& shared() {
    static const SecretKey a;
    static const SecretKey b;
    static const SharedSecret s = a.shared_secret(b.public_key()).value();
    return s;
}

PacketBuffer full_packet() {
    PacketBuffer p;
    auto room = p.buffer_mut();
    for (std::size_t i = 0; i < room.size(); ++i) {
        room[i] = static_cast<std::uint8_t>(i);
    }
    p.set_size(kPacket);
    return p;
}

// One packet encrypted and decrypted again, in its one buffer; bytes count the payload once.
// With several threads they all share one secret, as the data plane's workers do for one peer.
void BM_EncryptDecrypt(benchmark::State& state) {
    const SharedSecret& s = shared();
    PacketBuffer p = full_packet();
    for (auto _ : state) {
        auto opened = s.decrypt(s.encrypt(std::move(p)));
        if (!opened) {
            state.SkipWithError("decryption failed");
            break;
        }
        p = std::move(*opened);
        benchmark::DoNotOptimize(p.raw().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_EncryptDecrypt)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_Encrypt(benchmark::State& state) {
    const SharedSecret& s = shared();
    PacketBuffer p = full_packet();
    for (auto _ : state) {
        std::vector<std::uint8_t> wire = s.encrypt(std::move(p));
        benchmark::DoNotOptimize(wire.data());
        p = PacketBuffer(std::move(wire), kPacket + PacketBuffer::kHeaderSize);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_Encrypt);

void BM_SharedSecret(benchmark::State& state) {
    const SecretKey a;
    const auto b = SecretKey().public_key();
    for (auto _ : state) {
        auto s = a.shared_secret(b);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_SharedSecret);

void BM_Address(benchmark::State& state) {
    const auto key = SecretKey().public_key();
    for (auto _ : state) {
        benchmark::DoNotOptimize(key.address());
    }
}
BENCHMARK(BM_Address);

void BM_Blake3(benchmark::State& state) {
    std::vector<std::uint8_t> input(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<std::uint8_t>(i % 251);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ravelnet::blake3_hash(input));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Blake3)->Arg(1400)->Arg(8 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(10 << 20);

void BM_EncryptDecryptOwnSecret(benchmark::State& state) {
    const SecretKey a;
    const SharedSecret s = a.shared_secret(SecretKey().public_key()).value();
    PacketBuffer p = full_packet();
    for (auto _ : state) {
        auto opened = s.decrypt(s.encrypt(std::move(p)));
        p = std::move(*opened);
        benchmark::DoNotOptimize(p.raw().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_EncryptDecryptOwnSecret)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
