#pragma once
// The control packet: magic 42, version 3, a 2-byte body length, then one TLV (type byte,
// length byte, body). One codec per link; it remembers a header whose body has not fully
// arrived yet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "ravelnet/babel/tlv.hpp"
#include "ravelnet/packet/byte_buffer.hpp"

namespace ravelnet {

class ControlCodec {
  public:
    static constexpr std::uint8_t kMagic = 42;
    static constexpr std::uint8_t kVersion = 3;
    static constexpr std::size_t kHeaderSize = 4;

    // More bytes are needed; nothing of a half-arrived body has been consumed.
    struct Incomplete {
        friend bool operator==(Incomplete, Incomplete) = default;
    };
    // A whole control packet was consumed and yielded no TLV.
    struct Dropped {
        DropReason reason;
        friend bool operator==(Dropped, Dropped) = default;
    };
    using Outcome = std::variant<Tlv, Incomplete, Dropped>;

    // Appends one whole control packet; cannot fail.
    static void encode(const Tlv& tlv, std::vector<std::uint8_t>& out);
    // Size of the control packet encode() appends.
    static std::size_t encoded_size(const Tlv& tlv) noexcept;

    // Decodes at most one control packet from the front of `in`. Never fails: a malformed
    // packet is consumed to the end of its declared body and reported as Dropped.
    Outcome decode(ByteBuffer& in);

    bool has_pending_header() const noexcept { return pending_.has_value(); }

  private:
    struct Header {
        std::uint8_t magic;
        std::uint8_t version;
        std::uint16_t body_length;
    };
    std::optional<Header> pending_;
};

}  // namespace ravelnet
