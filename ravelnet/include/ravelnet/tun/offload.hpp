#pragma once
// TCP segmentation and receive coalescing for the TUN device. The device is opened with the
// kernel's virtio-net header in front of every packet, which lets the kernel hand us TCP
// super-packets of up to 64 KiB (we cut them into segments that fit the overlay MTU) and
// lets us hand it runs of consecutive segments of one TCP flow as one super-packet. Both
// save the per-packet cost of the device and of the kernel's TCP stack; on the overlay every
// packet is still an ordinary IPv6 packet of at most 1400 bytes with its checksum complete.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ravelnet/crypto/keys.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet::tun {

// The per-packet header of the device (the kernel's `struct virtio_net_hdr`, host byte order).
struct OffloadHeader {
    std::uint8_t flags = 0;
    std::uint8_t gso_type = 0;
    std::uint16_t header_length = 0;  // IPv6 + TCP header bytes of a super-packet
    std::uint16_t segment_size = 0;   // payload bytes per segment
    std::uint16_t checksum_start = 0;
    std::uint16_t checksum_offset = 0;
};
static_assert(sizeof(OffloadHeader) == 10);

inline constexpr std::size_t kOffloadHeaderSize = sizeof(OffloadHeader);
inline constexpr std::uint8_t kNeedsChecksum = 1;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV6 = 4;
// The largest packet the device hands over or takes: an IPv6 packet with a 16-bit length.
inline constexpr std::size_t kMaxSuperPacket = 40 + 0xFFFF;

// Turns one packet read from the device into the overlay packets it stands for, appended to
// `out`: a checksum the kernel left to us is completed, and a TCP super-packet is cut into
// segments. Fails, appending nothing, when the header does not describe the packet or a
// segment would not fit a packet buffer.
Result<void, Error> split_offloaded(const OffloadHeader& header, std::span<std::uint8_t> packet,
                                    std::vector<PacketBuffer>& out);

// One write to the device: its header (also the first piece) and the pieces in order.
struct DeviceWrite {
    OffloadHeader header;
    std::span<const iovec> pieces;
};

// Gathers the consecutive TCP segments of each flow in a batch of packets bound for the
// device into super-packets; everything else is written as it is. Each flow's packets keep
// their order; packets of different flows may be written in another order than they came.
// A segment joins only when its checksum is right (the kernel trusts a super-packet's), it
// carries data and no flags but ACK (PSH ends a run), and it continues the run exactly: same
// addresses, ports, IPv6 header fields, TCP options, acknowledgement and window.
class SegmentCoalescer {
  public:
    // Writes `batch` through `write`, called once per device write with pieces that stay
    // valid during the call. The first packet of a run is changed in place into the headers
    // of the super-packet.
    template <class Write>
    void coalesce(std::span<PacketBuffer> batch, Write&& write) {
        plan(batch);
        for (const auto& w : writes_) {
            write(DeviceWrite{w.header, std::span<const iovec>(iovecs_).subspan(w.first, w.count)});
        }
    }

  private:
    struct PlannedWrite {
        OffloadHeader header;
        std::size_t head = 0;  // index into the batch
        std::size_t headers = 0;
        std::size_t first = 0;  // into iovecs_
        std::size_t count = 0;
    };
    // A run that more segments may still join.
    struct Run {
        std::size_t write = 0;
        std::size_t last = 0;
        std::uint32_t next_sequence = 0;
        std::size_t segment_size = 0;
        std::size_t payload = 0;
        std::size_t segments = 1;
    };

    void plan(std::span<PacketBuffer> batch);
    void finish(std::span<PacketBuffer> batch, const Run& run);

    std::vector<Run> runs_;
    std::vector<PlannedWrite> writes_;
    std::vector<std::size_t> next_;  // per packet of the batch: the next segment of its run
    std::vector<iovec> iovecs_;
};

}  // namespace ravelnet::tun
