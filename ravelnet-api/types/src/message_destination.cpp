// Apart from the readers and writers: only callers that send need the key's overlay address.
#include "ravelnet/api/message.hpp"

namespace ravelnet::api {

boost::asio::ip::address MessageDestination::ip() const {
    if (const auto* ip = std::get_if<boost::asio::ip::address>(&value)) {
        return *ip;
    }
    return std::get<PublicKey>(value).address();
}

}  // namespace ravelnet::api
