#pragma once
// Framing of a peer link: a 4-byte frame header (version 1, type 0 data or 1 control, two
// reserved bytes) followed by a data packet body or a control packet.
//
// Reading, in the link task:
//     ByteBuffer in;  FrameDecoder decoder;
//     loop: auto room = in.prepare(128 * 1024);
//           in.commit(co_await stream.async_read_some(buffer(room.data(), room.size()), ...));
//           while (true) {
//               auto packet = decoder.decode(in);
//               if (!packet) -> log packet.error().message, end the link;
//               if (!*packet) break;  // need more bytes
//               handle(std::move(**packet));
//           }
// Writing: encode_frame(packet, out) appends to a std::vector that is written and cleared
// once per batch.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ravelnet/babel/control_codec.hpp"
#include "ravelnet/packet/byte_buffer.hpp"
#include "ravelnet/packet/packet.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet {

inline constexpr std::string_view kUnknownProtocolVersion = "Unknown protocol version";
inline constexpr std::string_view kInvalidPacketType = "Invalid packet type";

namespace frame {
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kTypeData = 0;
inline constexpr std::uint8_t kTypeControl = 1;
inline constexpr std::size_t kHeaderSize = 4;
// Payload length, hop limit, source and destination.
inline constexpr std::size_t kDataHeaderSize = 36;
}  // namespace frame

// Appends one whole frame. A data payload must fit 16 bits (it is at most a few kilobytes).
void encode_frame(const DataPacket& packet, std::vector<std::uint8_t>& out);
void encode_frame(const ControlPacket& packet, std::vector<std::uint8_t>& out);
void encode_frame(const Packet& packet, std::vector<std::uint8_t>& out);
// Bytes encode_frame appends for this packet.
std::size_t frame_size(const Packet& packet) noexcept;

// Incremental decoder of one link's frames; keeps the frame being read between calls.
class FrameDecoder {
  public:
    // Consumes from the front of `in` and returns the next packet, nothing when more bytes
    // are needed (what arrived so far is kept, in `in` or in the decoder), or an error of the
    // stream (bad frame version or type) after which the link must end. Control packets that
    // are malformed are skipped silently.
    Result<std::optional<Packet>, Error> decode(ByteBuffer& in);

  private:
    enum class Pending : std::uint8_t { kNone, kData, kControl };

    struct DataHeader {
        std::uint16_t length;
        std::uint8_t hop_limit;
    };

    std::optional<Packet> decode_data(ByteBuffer& in);

    Pending pending_ = Pending::kNone;
    ControlCodec control_;
    // Parts of a data packet read so far.
    std::optional<DataHeader> data_header_;
    std::optional<boost::asio::ip::address_v6> data_src_;
    std::optional<boost::asio::ip::address_v6> data_dst_;
};

}  // namespace ravelnet
