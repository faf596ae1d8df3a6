#include "ravelnet/api/openrpc.hpp"

#include <cstddef>

namespace ravelnet::detail {
// Generated from resources/openrpc.json at build time.
extern const char openrpc_json[];
extern const std::size_t openrpc_json_size;
}  // namespace ravelnet::detail

namespace ravelnet::api {
namespace {

asio::awaitable<RpcOutcome> discover(RpcParams) {
    co_return openrpc_document();
}

}  // namespace

std::string_view openrpc_document_text() {
    return {::ravelnet::detail::openrpc_json, ::ravelnet::detail::openrpc_json_size};
}

nlohmann::json openrpc_document() {
    auto document = nlohmann::json::parse(openrpc_document_text(), nullptr, false);
    RAVELNET_EXPECT(!document.is_discarded(), "The built-in OpenRPC document is valid JSON; qed");
    return document;
}

RpcMethod rpc_discover_method() {
    return discover;
}

}  // namespace ravelnet::api
