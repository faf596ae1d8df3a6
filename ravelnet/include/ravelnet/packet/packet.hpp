#pragma once
// What crosses a peer link: an end-to-end encrypted data packet or a control packet with one
// routing TLV.
#include <cstdint>
#include <variant>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "ravelnet/babel/tlv.hpp"

namespace ravelnet {

struct DataPacket {
    std::vector<std::uint8_t> raw_data;  // the ciphertext
    boost::asio::ip::address_v6 src_ip;
    boost::asio::ip::address_v6 dst_ip;
    std::uint8_t hop_limit = 0;

    friend bool operator==(const DataPacket&, const DataPacket&) = default;
};

struct ControlPacket {
    Tlv tlv;

    friend bool operator==(const ControlPacket&, const ControlPacket&) = default;
};

using Packet = std::variant<DataPacket, ControlPacket>;

}  // namespace ravelnet
