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
    // The link the packet came in on (Peer::id() of that peer); null for the host's own
    // packets. Only an identity, never dereferenced: route requests the packet causes are
    // charged to that neighbour and never sent back to it. Not part of the packet's value.
    const void* link = nullptr;

    friend bool operator==(const DataPacket& a, const DataPacket& b) {
        return a.raw_data == b.raw_data && a.src_ip == b.src_ip && a.dst_ip == b.dst_ip &&
               a.hop_limit == b.hop_limit;
    }
};

struct ControlPacket {
    Tlv tlv;

    friend bool operator==(const ControlPacket&, const ControlPacket&) = default;
};

using Packet = std::variant<DataPacket, ControlPacket>;

}  // namespace ravelnet
