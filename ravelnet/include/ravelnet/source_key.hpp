/*
 * Joins a subnet and the router id that advertised it into one value that can be compared, hashed
 * and formatted, so that it can key a hash container and be passed straight to fmt.
 */
#pragma once
// The pair that feasibility distances are kept for.
#include <cstddef>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "ravelnet/router_id.hpp"
#include "ravelnet/subnet.hpp"

namespace ravelnet {

struct SourceKey {
    Subnet subnet;
    RouterId router_id;

    // "{subnet} advertised by {router id}".
    std::string to_string() const {
        return subnet.to_string() + " advertised by " + router_id.to_string();
    }
    friend bool operator==(const SourceKey&, const SourceKey&) = default;
};

}  // namespace ravelnet

template <>
struct std::hash<ravelnet::SourceKey> {
    std::size_t operator()(const ravelnet::SourceKey& k) const noexcept {
        // Multiplication binds tighter than ^, so the subnet's hash is scaled first and then
        // combined.
        return k.subnet.hash() * 31 ^ k.router_id.hash();
    }
};

template <>
struct fmt::formatter<ravelnet::SourceKey> : fmt::formatter<std::string> {
    auto format(const ravelnet::SourceKey& k, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(k.to_string(), ctx);
    }
};
