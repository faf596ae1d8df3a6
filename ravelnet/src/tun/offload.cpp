/*
 * Converts between the kernel's large offloaded packets and packets that fit the MTU.
 * split_offloaded cuts one packet read from the device into PacketBuffers with complete headers
 * and checksums. SegmentCoalescer::plan goes the other way: it chains consecutive TCP segments of
 * a flow within a batch, and finish rewrites the first one's headers to describe the merged
 * packet. The plan holds pointers into the batch and into its own writes, so both must stay in
 * place until the data is written.
 */
#include "ravelnet/tun/offload.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ravelnet/data/ipv6.hpp"

namespace ravelnet::tun {
namespace {

constexpr std::size_t kIpv6 = ipv6::kHeaderSize;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;
// Has the same value as kCwr but belongs to gso_type, not to the TCP flags.
constexpr std::uint8_t kGsoEcn = 0x80;
// Open runs per batch; a batch seldom carries more flows than this.
constexpr std::size_t kMaxRuns = 8;
// Marks the end of a chain in next_.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

std::uint16_t read16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t read32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
// Keeps the low 16 bits only, so callers must make sure that the value fits.
void write16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void write32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::span<const std::uint8_t, 16> source_of(const std::uint8_t* packet) {
    return std::span<const std::uint8_t, 16>(packet + 8, 16);
}
std::span<const std::uint8_t, 16> destination_of(const std::uint8_t* packet) {
    return std::span<const std::uint8_t, 16>(packet + 24, 16);
}

// The checksum of the upper-layer message at `offset` of an IPv6 packet, whose checksum field
// already holds what it must hold for the sum (zero, or the pseudo-header sum).
std::uint16_t upper_layer_checksum(std::span<const std::uint8_t> packet, std::size_t offset,
                                   std::uint8_t next_header) {
    // Serves two uses. With the field zeroed, the result is the value to store, as in
    // split_offloaded; over a packet with its checksum filled in, 0 means that it is correct, as
    // in classify.
    auto message = packet.subspan(offset);
    auto pseudo = ipv6::pseudo_header_sum(source_of(packet.data()), destination_of(packet.data()),
                                          static_cast<std::uint32_t>(message.size()), next_header);
    return static_cast<std::uint16_t>(~ipv6::ones_complement_sum(message, pseudo));
}

Result<void, Error> complete_checksum(const OffloadHeader& header, std::span<std::uint8_t> packet) {
    const std::size_t start = header.checksum_start;
    const std::size_t field = start + header.checksum_offset;
    // For TCP without extension headers start is 40 and the offset 16, so the field is at 56 and
    // the packet needs 58 bytes. The test also keeps start inside the packet for the subspan
    // below.
    if (packet.size() < kIpv6 || field + 2 > packet.size()) {
        return fail("checksum offload outside the packet");
    }
    // The field holds the pseudo-header sum, so the sum from `start` on is the whole one.
    auto sum = static_cast<std::uint16_t>(~ipv6::ones_complement_sum(packet.subspan(start)));
    if (sum == 0 && packet[6] == kUdp) {
        sum = 0xFFFF;  // zero means "no checksum", which IPv6 does not allow for UDP
    }
    write16(packet.data() + field, sum);
    return {};
}

// A TCP segment of an IPv6 packet without extension headers, as the coalescer sees it.
struct Segment {
    std::size_t header_bytes = 0;  // IPv6 and TCP
    std::size_t payload = 0;
    std::uint32_t sequence = 0;
    std::uint8_t flags = 0;
};

enum class Kind { other, tcp, segment };

// `segment` when the packet may join a run; `tcp` for the other TCP packets (their flow's run
// must be written before them); `other` for the rest.
Kind classify(std::span<const std::uint8_t> p, Segment& s) {
    if (p.size() < kIpv6 + 20 || p[0] >> 4 != 6 || p[6] != kTcp) {
        return Kind::other;
    }
    // The upper nibble counts 32-bit words: 5 gives the minimum header of 20 bytes.
    const std::size_t tcp_header = static_cast<std::size_t>(p[kIpv6 + 12] >> 4) * 4;
    // The >= also sorts out segments without payload, such as bare ACKs. They cannot join a run,
    // but still end their flow's run.
    if (read16(p.data() + 4) != p.size() - kIpv6 || tcp_header < 20 ||
        kIpv6 + tcp_header >= p.size()) {
        return Kind::tcp;
    }
    s.header_bytes = kIpv6 + tcp_header;
    s.payload = p.size() - s.header_bytes;
    s.sequence = read32(p.data() + kIpv6 + 4);
    s.flags = p[kIpv6 + 13];
    // Only ACK, with or without PSH, may be merged. A segment with a bad checksum stays alone,
    // because the merged packet gets a new checksum that would hide the damage.
    if ((s.flags & ~kPsh) != kAck || upper_layer_checksum(p, kIpv6, kTcp) != 0) {
        return Kind::tcp;
    }
    return Kind::segment;
}

bool same_flow(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Source, destination and both ports.
    return std::memcmp(a.data() + 8, b.data() + 8, 36) == 0;
}

}  // namespace

// Appends to out and leaves it unchanged on failure, since the checks come before the first
// push_back. May write the checksum into packet itself.
Result<void, Error> split_offloaded(const OffloadHeader& header, std::span<std::uint8_t> packet,
                                    std::vector<PacketBuffer>& out) {
    if (header.gso_type == kGsoNone) {
        if (header.flags & kNeedsChecksum) {
            if (auto done = complete_checksum(header, packet); !done) {
                return done;
            }
        }
        PacketBuffer buffer;
        auto room = buffer.buffer_mut();
        if (packet.size() > room.size()) {
            return fail("packet larger than the MTU");
        }
        std::copy(packet.begin(), packet.end(), room.begin());
        buffer.set_size(packet.size());
        out.push_back(std::move(buffer));
        return {};
    }
    // The ECN bit may accompany the type and is masked out. A checksum start of 40 means that TCP
    // directly follows the IPv6 header.
    if ((header.gso_type & ~kGsoEcn) != kGsoTcpV6 || header.checksum_start != kIpv6 ||
        packet.size() < kIpv6 + 20 || packet[0] >> 4 != 6 || packet[6] != kTcp) {
        return fail("segmentation offload for a packet that is not TCP over IPv6");
    }
    const std::size_t tcp_header = static_cast<std::size_t>(packet[kIpv6 + 12] >> 4) * 4;
    const std::size_t headers = kIpv6 + tcp_header;
    const std::size_t mss = header.segment_size;
    if (tcp_header < 20 || headers > packet.size() || mss == 0) {
        return fail("segmentation offload with a malformed TCP header");
    }
    // This bound is what makes the copies in the loop fit into a PacketBuffer.
    if (headers + mss > PacketBuffer::kPayloadRoom) {
        return fail("segment larger than the MTU");
    }
    auto payload = packet.subspan(headers);
    // Rounds up: 3000 bytes at an mss of 1400 give 4399 / 1400 = 3 segments of 1400, 1400 and 200
    // bytes, at sequence offsets 0, 1400 and 2800. An empty payload still yields one segment.
    const std::size_t count = std::max<std::size_t>(1, (payload.size() + mss - 1) / mss);
    const std::uint32_t sequence = read32(packet.data() + kIpv6 + 4);
    const std::uint8_t flags = packet[kIpv6 + 13];
    out.reserve(out.size() + count);
    for (std::size_t k = 0; k < count; ++k) {
        auto chunk = payload.subspan(std::min(k * mss, payload.size()));
        chunk = chunk.first(std::min(chunk.size(), mss));
        PacketBuffer buffer;
        std::uint8_t* p = buffer.buffer_mut().data();
        std::memcpy(p, packet.data(), headers);
        std::memcpy(p + headers, chunk.data(), chunk.size());
        const std::size_t size = headers + chunk.size();
        write16(p + 4, static_cast<std::uint32_t>(size - kIpv6));
        // Unsigned arithmetic wraps at 2^32, just as TCP sequence numbers do.
        write32(p + kIpv6 + 4, sequence + static_cast<std::uint32_t>(k * mss));
        std::uint8_t f = flags;
        // FIN and PSH apply to the end of the data, so only the last segment keeps them; CWR must
        // be signalled once, so only the first does.
        if (k + 1 != count) {
            f &= static_cast<std::uint8_t>(~(kFin | kPsh));
        }
        if (k != 0) {
            f &= static_cast<std::uint8_t>(~kCwr);
        }
        p[kIpv6 + 13] = f;
        // The copied field still holds the large packet's value and must be zero before the sum is
        // taken.
        write16(p + kIpv6 + 16, 0);
        write16(p + kIpv6 + 16,
                upper_layer_checksum(std::span<const std::uint8_t>(p, size), kIpv6, kTcp));
        buffer.set_size(size);
        out.push_back(std::move(buffer));
    }
    return {};
}

void SegmentCoalescer::finish(std::span<PacketBuffer> batch, const Run& run) {
    auto& w = writes_[run.write];
    // A lone segment keeps its empty offload header and is written unchanged.
    if (run.segments < 2) {
        return;
    }
    std::uint8_t* p = batch[w.head].buffer_mut().data();
    // Three segments with 32-byte TCP headers and 1400, 1400 and 200 bytes of payload give 72 - 40
    // + 3000 = 3032. The limit checked in plan keeps this within 16 bits.
    const std::size_t tcp_length = w.headers - kIpv6 + run.payload;
    write16(p + 4, static_cast<std::uint32_t>(tcp_length));
    // If the last segment was pushed, the merged packet must be as well.
    p[kIpv6 + 13] |= batch[run.last].payload()[kIpv6 + 13] & kPsh;
    // The kernel finishes a super-packet's checksum: the field holds the pseudo-header sum.
    write16(p + kIpv6 + 16, ipv6::pseudo_header_sum(source_of(p), destination_of(p),
                                                    static_cast<std::uint32_t>(tcp_length), kTcp));
    w.header = OffloadHeader{kNeedsChecksum,
                             kGsoTcpV6,
                             static_cast<std::uint16_t>(w.headers),
                             static_cast<std::uint16_t>(run.segment_size),
                             static_cast<std::uint16_t>(kIpv6),
                             16};
}

// Works in two passes: the first assigns packets to writes and chains, the second lays out the
// iovecs. Calling it again discards the previous plan.
void SegmentCoalescer::plan(std::span<PacketBuffer> batch) {
    runs_.clear();
    writes_.clear();
    next_.assign(batch.size(), kNone);
    // Erasing shifts the later runs down, so r and references to runs are stale afterwards.
    auto close_at = [&](std::size_t r) {
        finish(batch, runs_[r]);
        runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r));
    };
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto p = batch[i].payload();
        Segment s;
        const Kind kind = classify(p, s);
        std::size_t r = 0;
        if (kind != Kind::other) {
            // Ends with r at the open run of this flow, or at runs_.size() if there is none.
            while (r < runs_.size() &&
                   !same_flow(batch[writes_[runs_[r].write].head].payload(), p)) {
                ++r;
            }
        }
        if (kind == Kind::segment && r < runs_.size()) {
            Run& run = runs_[r];
            auto head = batch[writes_[run.write].head].payload();
            // Merged segments share one header, so the fields that differ by segment are limited
            // to length, sequence, PSH and checksum. The first test covers version, traffic class
            // and flow label, byte 7 is the hop limit. Header sizes are compared before the
            // options, so that memcmp stays inside both packets.
            const bool joins =
                std::memcmp(head.data(), p.data(), 4) == 0 && head[7] == p[7] &&
                writes_[run.write].headers == s.header_bytes &&
                std::memcmp(head.data() + kIpv6 + 8, p.data() + kIpv6 + 8, 4) == 0 &&    // ack
                std::memcmp(head.data() + kIpv6 + 14, p.data() + kIpv6 + 14, 2) == 0 &&  // window
                std::memcmp(head.data() + kIpv6 + 20, p.data() + kIpv6 + 20,
                            s.header_bytes - kIpv6 - 20) == 0 &&  // options
                s.sequence == run.next_sequence &&
                s.payload <= run.segment_size &&
                s.header_bytes - kIpv6 + run.payload + s.payload <= 0xFFFF;
            if (joins) {
                // Appends to the chain: packets 0, 2 and 5 of one flow give next_[0] = 2 and
                // next_[2] = 5, while next_[5] stays kNone.
                next_[run.last] = i;
                run.last = i;
                run.next_sequence += static_cast<std::uint32_t>(s.payload);
                run.payload += s.payload;
                ++run.segments;
                // A pushed or short segment ends its run.
                if ((s.flags & kPsh) != 0 || s.payload < run.segment_size) {
                    close_at(r);
                }
                continue;
            }
        }
        // The flow's run cannot take this packet. Closing it keeps later segments from joining a
        // write that precedes this one, which would reorder the flow.
        if (kind != Kind::other && r < runs_.size()) {
            close_at(r);
        }
        writes_.push_back(PlannedWrite{{}, i, kind == Kind::segment ? s.header_bytes : 0, 0, 0});
        // A pushed segment would end its run at once, so none is opened for it.
        if (kind == Kind::segment && (s.flags & kPsh) == 0) {
            if (runs_.size() == kMaxRuns) {
                // New runs are added at the back, so index 0 is the oldest one.
                close_at(0);
            }
            runs_.push_back(Run{writes_.size() - 1, i,
                                s.sequence + static_cast<std::uint32_t>(s.payload), s.payload,
                                s.payload, 1});
        }
    }
    while (!runs_.empty()) {
        close_at(runs_.size() - 1);
    }
    // Starts only when writes_ is complete, because the iovecs point at the headers stored in it
    // and growth could move them.
    iovecs_.clear();
    for (auto& w : writes_) {
        // Kept as an index, since iovecs_ may still reallocate.
        w.first = iovecs_.size();
        iovecs_.push_back(iovec{&w.header, kOffloadHeaderSize});
        auto head = batch[w.head].payload();
        iovecs_.push_back(iovec{const_cast<std::uint8_t*>(head.data()), head.size()});
        // The first packet goes out whole; later ones add only their payload, as their headers
        // equal the first one's in size.
        for (std::size_t m = next_[w.head]; m != kNone; m = next_[m]) {
            auto tail = batch[m].payload().subspan(w.headers);
            iovecs_.push_back(iovec{const_cast<std::uint8_t*>(tail.data()), tail.size()});
        }
        w.count = iovecs_.size() - w.first;
    }
}

}  // namespace ravelnet::tun
