#pragma once
// What the data plane hands to the message stack: one decrypted message packet (its payload is
// the message packet) with the overlay addresses it travelled between.
#include <boost/asio/ip/address_v6.hpp>

#include "ravelnet/crypto/keys.hpp"

namespace ravelnet {

struct IncomingMessagePacket {
    PacketBuffer packet;
    boost::asio::ip::address_v6 src;
    boost::asio::ip::address_v6 dst;
};

}  // namespace ravelnet
