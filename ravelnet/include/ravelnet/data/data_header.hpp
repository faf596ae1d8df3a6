#pragma once
// The data header: the 4 bytes in front of every end-to-end payload, inside the encryption, in
// the header room of a PacketBuffer. Version 1, the payload's type, two bytes written 0.
#include <cstdint>
#include <optional>
#include <span>

#include "ravelnet/crypto/keys.hpp"

namespace ravelnet {

// The data header's type byte.
enum class DataType : std::uint8_t { Ipv6 = 0, Message = 1, OobIcmp = 2 };

inline constexpr std::uint8_t kDataHeaderVersion = 1;

// Writes the header of a payload of `type` into the packet's header room.
inline void write_data_header(PacketBuffer& packet, DataType type) noexcept {
    auto header = packet.header_mut();
    header[0] = kDataHeaderVersion;
    header[1] = static_cast<std::uint8_t>(type);
    header[2] = 0;
    header[3] = 0;
}

// The payload's type; none for another version or a type this node does not know, which are
// dropped. The two last bytes are not looked at.
inline std::optional<DataType> read_data_header(std::span<const std::uint8_t, 4> header) noexcept {
    if (header[0] != kDataHeaderVersion ||
        header[1] > static_cast<std::uint8_t>(DataType::OobIcmp)) {
        return std::nullopt;
    }
    return static_cast<DataType>(header[1]);
}

}  // namespace ravelnet
