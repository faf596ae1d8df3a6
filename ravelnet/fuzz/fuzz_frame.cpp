// Feeds the input to the frame decoder in pieces of pseudo-random sizes (seeded from the input
// itself, so every run of one input is the same) until it needs more bytes or fails, and checks
// that the result does not depend on the split and that every packet survives re-encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ravelnet/packet/byte_buffer.hpp"
#include "ravelnet/packet/frame_codec.hpp"

namespace {

using ravelnet::ByteBuffer;
using ravelnet::FrameDecoder;
using ravelnet::Packet;

struct Run {
    std::vector<Packet> packets;
    std::optional<std::string> error;
};

void drain(FrameDecoder& decoder, ByteBuffer& in, Run& run) {
    while (!run.error) {
        auto r = decoder.decode(in);
        if (!r) {
            run.error = r.error().message;
            return;
        }
        if (!*r) {
            return;
        }
        run.packets.push_back(std::move(**r));
    }
}

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);

    // All at once: an empty buffer given the input grows to exactly its size, so the sanitizer
    // sees any read past it.
    Run whole;
    {
        FrameDecoder decoder;
        ByteBuffer in;
        in.append(input);
        drain(decoder, in, whole);
    }

    // In pieces of 1 to 64 bytes.
    Run split;
    {
        std::uint64_t state = 0x9E3779B97F4A7C15ull ^ size;
        for (std::uint8_t b : input) {
            state = (state ^ b) * 0x100000001B3ull;
        }
        FrameDecoder decoder;
        ByteBuffer in;
        std::size_t pos = 0;
        while (pos < size && !split.error) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            std::size_t n = 1 + (state >> 33) % 64;
            n = n < size - pos ? n : size - pos;
            in.append(input.subspan(pos, n));
            pos += n;
            drain(decoder, in, split);
        }
    }

    check(whole.packets == split.packets);
    check(whole.error == split.error);

    // Whatever decoded encodes back to a frame that decodes to the same packet.
    for (const auto& packet : whole.packets) {
        std::vector<std::uint8_t> wire;
        ravelnet::encode_frame(packet, wire);
        check(wire.size() == ravelnet::frame_size(packet));
        FrameDecoder decoder;
        ByteBuffer in;
        in.append(wire);
        auto again = decoder.decode(in);
        check(again.has_value() && again->has_value() && **again == packet && in.empty());
    }
    return 0;
}
