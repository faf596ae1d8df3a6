#include "ravelnet/filters.hpp"

namespace ravelnet {

bool AllowedSubnet::allow(const Update& update) const {
    return subnet_.contains_subnet(update.subnet);
}

bool RouterIdOwnsSubnet::allow(const Update& update) const {
    if (update.metric.is_infinite()) {
        return true;
    }
    // Only the key part of the router id counts; its zone and random bytes do not.
    return update.subnet.contains_ip(update.router_id.public_key().address());
}

}  // namespace ravelnet
