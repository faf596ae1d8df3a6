#pragma once
// Reading the params of a JSON-RPC call into a method's parameters, by name or by position.
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "ravelnet/api/json.hpp"
#include "ravelnet/api/json_rpc.hpp"

namespace ravelnet::detail {

struct ParamSpec {
    std::string_view name;
    // An optional parameter may be left out (or given as null): its reader then keeps its
    // default.
    bool optional = false;
    // The lowerCamelCase spelling of a two-word name, accepted beside the snake_case one.
    std::string_view alias = {};
};

using ParamReader = std::function<Result<void, api::JsonError>(std::size_t, const api::JsonValue&)>;

// params as an object: members by name (unknown ones skipped, one given twice refused); as an
// array: elements in the order of `specs`, surplus elements ignored. `read` is called for every
// parameter that is given. A failure is the invalid-params error with the reader's text.
Result<void, api::RpcError> read_params(const api::RpcParams& params,
                                        std::span<const ParamSpec> specs, const ParamReader& read);

}  // namespace ravelnet::detail
