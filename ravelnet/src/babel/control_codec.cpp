/*
 * Frames TLVs for a byte stream: magic, version and a 16-bit body length, then a body of type
 * byte, length byte and fields. Decoding is resumable: a parsed header waits in pending_ until its
 * whole body has arrived, so one codec object must serve one stream. A complete frame is consumed
 * whether or not its body decodes, which leaves the buffer at the next header after a drop.
 */
#include "ravelnet/babel/control_codec.hpp"

#include <span>

#include "ravelnet/packet/byte_reader.hpp"

namespace ravelnet {
namespace {

template <class T>
ControlCodec::Outcome to_outcome(Result<T, DropReason> decoded) {
    if (!decoded) {
        return ControlCodec::Dropped{decoded.error()};
    }
    return Tlv(std::move(*decoded));
}

// The packet is complete here; `body` is exactly its declared body, so no TLV decoder can read
// into the next frame.
ControlCodec::Outcome decode_body(std::uint8_t magic, std::uint8_t version,
                                  std::span<const std::uint8_t> body) {
    if (magic != ControlCodec::kMagic) {
        return ControlCodec::Dropped{DropReason::kBadMagic};
    }
    if (version != ControlCodec::kVersion) {
        return ControlCodec::Dropped{DropReason::kBadVersion};
    }
    // The type and length bytes must both be there before body[0] and subspan(2) are used.
    if (body.size() < 2) {
        return ControlCodec::Dropped{DropReason::kShortBody};
    }
    // The TLV length byte (body[1]) is not checked: each type reads the fields it calls for
    // from what the declared body holds.
    auto tlv_body = body.subspan(2);
    switch (body[0]) {
        case tlv_type::kHello:
            return to_outcome(Hello::from_bytes(tlv_body));
        case tlv_type::kIhu:
            return to_outcome(Ihu::from_bytes(tlv_body));
        case tlv_type::kUpdate:
            return to_outcome(Update::from_bytes(tlv_body));
        case tlv_type::kRouteRequest:
            return to_outcome(RouteRequest::from_bytes(tlv_body));
        case tlv_type::kSeqNoRequest:
            return to_outcome(SeqNoRequest::from_bytes(tlv_body));
        default:
            return ControlCodec::Dropped{DropReason::kUnknownType};
    }
}

}  // namespace

std::size_t ControlCodec::encoded_size(const Tlv& tlv) noexcept {
    return kHeaderSize + 2 + tlv_length(tlv);
}

void ControlCodec::encode(const Tlv& tlv, std::vector<std::uint8_t>& out) {
    std::size_t length = tlv_length(tlv);
    RAVELNET_EXPECT(length < 256, "Every TLV body fits its one-byte length; qed");
    reserve_more(out, kHeaderSize + 2 + length);
    append_u8(out, kMagic);
    append_u8(out, kVersion);
    // The frame's length also counts the TLV's type and length bytes: an Ihu without an address
    // has 6 field bytes, so 8 goes here and 6 into the TLV length.
    append_u16(out, static_cast<std::uint16_t>(length + 2));
    append_u8(out, tlv_type_of(tlv));
    append_u8(out, static_cast<std::uint8_t>(length));
    write_bytes(tlv, out);
}

ControlCodec::Outcome ControlCodec::decode(ByteBuffer& in) {
    // A pending header was already taken out of the buffer by an earlier call; reading one again
    // would take body bytes for a header.
    if (!pending_) {
        if (in.size() < kHeaderSize) {
            return Incomplete{};
        }
        ByteReader r(in.data());
        auto magic = r.u8();
        auto version = r.u8();
        auto body_length = r.u16();
        pending_ = Header{*magic, *version, *body_length};
        in.consume(kHeaderSize);
    }
    if (in.size() < pending_->body_length) {
        return Incomplete{};
    }
    Header header = *pending_;
    pending_.reset();
    // The body is a view into the buffer, so it is consumed only after decoding.
    auto outcome = decode_body(header.magic, header.version, in.data().first(header.body_length));
    in.consume(header.body_length);
    return outcome;
}

}  // namespace ravelnet
