#pragma once
// The OpenRPC description of the JSON-RPC interface, built into the program.
#include <string_view>

#include <nlohmann/json.hpp>

#include "ravelnet/api/json_rpc.hpp"

namespace ravelnet::api {

// The document's text as built in.
std::string_view openrpc_document_text();
// The document parsed anew; objects list their members in ascending key order.
nlohmann::json openrpc_document();
// The "rpc.discover" method: answers the document whatever params it is given.
RpcMethod rpc_discover_method();

}  // namespace ravelnet::api
