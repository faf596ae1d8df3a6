#pragma once
// Filters that a received route update must pass before the router considers it. Filters look
// only at the update, keep no state and are called from several update workers at once.
#include <cstdint>
#include <memory>
#include <vector>

#include "ravelnet/babel/tlv.hpp"
#include "ravelnet/subnet.hpp"

namespace ravelnet {

class RouteUpdateFilter {
  public:
    virtual ~RouteUpdateFilter() = default;
    // True when the update may pass this filter.
    virtual bool allow(const Update& update) const = 0;
};

// The router's list, offered each update in order; the first refusal drops it.
using RouteUpdateFilters = std::vector<std::unique_ptr<const RouteUpdateFilter>>;

// Passes subnets of prefix length N or longer (so no subnet larger than a /N).
template <std::uint8_t N>
class MaxSubnetSize final : public RouteUpdateFilter {
  public:
    bool allow(const Update& update) const override { return update.subnet.prefix_len() >= N; }
};

// Passes subnets that lie inside one allowed subnet (of the same family).
class AllowedSubnet final : public RouteUpdateFilter {
  public:
    explicit AllowedSubnet(Subnet subnet) : subnet_(std::move(subnet)) {}
    bool allow(const Update& update) const override;

  private:
    Subnet subnet_;
};

// Passes retractions, and updates whose subnet holds the overlay address of the public key in
// their router id: a node can announce only subnets around its own address.
class RouterIdOwnsSubnet final : public RouteUpdateFilter {
  public:
    bool allow(const Update& update) const override;
};

}  // namespace ravelnet
