/*
 * Turns packets into frames and a byte stream back into packets. A frame starts with a version
 * byte, a type byte and two zero bytes, followed by a data or control body. The encoders append to
 * the vector they are given, so frames can be gathered in one. FrameDecoder keeps its progress
 * between calls, so one decoder must stay with one stream and be called again when more bytes have
 * arrived.
 */
#include "ravelnet/packet/frame_codec.hpp"

#include <cstring>

#include "ravelnet/packet/byte_reader.hpp"

namespace ravelnet {
namespace {

using boost::asio::ip::address_v6;

// The caller must have checked that 16 bytes are there; the copy does not look at the span's size.
address_v6 read_address(std::span<const std::uint8_t> bytes) {
    address_v6::bytes_type raw;
    std::memcpy(raw.data(), bytes.data(), raw.size());
    return address_v6(raw);
}

void append_address(std::vector<std::uint8_t>& out, const address_v6& addr) {
    auto raw = addr.to_bytes();
    append_bytes(out, raw);
}

}  // namespace

void encode_frame(const DataPacket& packet, std::vector<std::uint8_t>& out) {
    std::size_t length = packet.raw_data.size();
    // The header word has room for 24 bits of length, but readers take only 16.
    RAVELNET_EXPECT(length <= 0xFFFF, "Data packet payloads fit 16 bits; qed");
    reserve_more(out, frame::kHeaderSize + frame::kDataHeaderSize + length);
    append_u8(out, frame::kVersion);
    append_u8(out, frame::kTypeData);
    append_u16(out, 0);
    // Length sits above the hop limit: 1400 bytes with hop limit 64 give 0x00057840, which
    // decode_data() splits back into 0x0578 and 0x40.
    append_u32(out, static_cast<std::uint32_t>(length) << 8 | packet.hop_limit);
    append_address(out, packet.src_ip);
    append_address(out, packet.dst_ip);
    append_bytes(out, packet.raw_data);
}

void encode_frame(const ControlPacket& packet, std::vector<std::uint8_t>& out) {
    reserve_more(out, frame::kHeaderSize + ControlCodec::encoded_size(packet.tlv));
    append_u8(out, frame::kVersion);
    append_u8(out, frame::kTypeControl);
    append_u16(out, 0);
    ControlCodec::encode(packet.tlv, out);
}

void encode_frame(const Packet& packet, std::vector<std::uint8_t>& out) {
    std::visit([&out](const auto& p) { encode_frame(p, out); }, packet);
}

// Has to match what encode_frame() appends, so a change to either layout belongs in both.
std::size_t frame_size(const Packet& packet) noexcept {
    if (const auto* data = std::get_if<DataPacket>(&packet)) {
        return frame::kHeaderSize + frame::kDataHeaderSize + data->raw_data.size();
    }
    return frame::kHeaderSize + ControlCodec::encoded_size(std::get<ControlPacket>(packet).tlv);
}

Result<std::optional<Packet>, Error> FrameDecoder::decode(ByteBuffer& in) {
    while (true) {
        if (pending_ == Pending::kNone) {
            // The header stays in the buffer until a body byte is there too.
            if (in.size() < frame::kHeaderSize + 1) {
                return std::nullopt;
            }
            auto header = in.data();
            // On an error the header stays unread and pending_ stays kNone, so calling again with
            // the same buffer fails the same way.
            if (header[0] != frame::kVersion) {
                return fail(std::string(kUnknownProtocolVersion));
            }
            if (header[1] > frame::kTypeControl) {
                return fail(std::string(kInvalidPacketType));
            }
            // The header is consumed once, and pending_ carries its type into later calls while
            // the body is still arriving.
            pending_ = header[1] == frame::kTypeData ? Pending::kData : Pending::kControl;
            in.consume(frame::kHeaderSize);
        }

        if (pending_ == Pending::kData) {
            auto packet = decode_data(in);
            if (packet) {
                pending_ = Pending::kNone;
            }
            return packet;
        }

        auto outcome = control_.decode(in);
        if (std::holds_alternative<ControlCodec::Incomplete>(outcome)) {
            return std::nullopt;
        }
        pending_ = Pending::kNone;
        if (auto* tlv = std::get_if<Tlv>(&outcome)) {
            return Packet(ControlPacket{std::move(*tlv)});
        }
        // A dropped control packet ends its frame; go on with the next one.
    }
}

// Each field is consumed once complete and kept in a member, so a call that runs short resumes at
// the first field still missing.
std::optional<Packet> FrameDecoder::decode_data(ByteBuffer& in) {
    if (!data_header_) {
        ByteReader r(in.data());
        auto word = r.u32();
        if (!word) {
            return std::nullopt;
        }
        // Byte 0 of the word is ignored: lengths are 16 bits on the wire in practice.
        data_header_ =
            DataHeader{static_cast<std::uint16_t>(*word >> 8), static_cast<std::uint8_t>(*word)};
        in.consume(4);
    }
    if (!data_src_) {
        if (in.size() < 16) {
            return std::nullopt;
        }
        data_src_ = read_address(in.data());
        in.consume(16);
    }
    if (!data_dst_) {
        if (in.size() < 16) {
            return std::nullopt;
        }
        data_dst_ = read_address(in.data());
        in.consume(16);
    }
    // The payload is taken whole or not at all. A length of zero passes at once and yields a
    // packet with an empty payload.
    std::size_t length = data_header_->length;
    if (in.size() < length) {
        return std::nullopt;
    }
    auto payload = in.data().first(length);
    DataPacket packet{std::vector<std::uint8_t>(payload.begin(), payload.end()), *data_src_,
                      *data_dst_, data_header_->hop_limit};
    in.consume(length);
    // Left set, these would make the next frame skip its own header and addresses.
    data_header_.reset();
    data_src_.reset();
    data_dst_.reset();
    return Packet(std::move(packet));
}

}  // namespace ravelnet
