#include "params.hpp"

#include <vector>

#include <fmt/format.h>

namespace ravelnet::detail {

using api::JsonDocument;
using api::JsonError;
using api::RpcError;

namespace {

Result<void, JsonError> read_positional(const api::JsonValue& array,
                                        std::span<const ParamSpec> specs, const ParamReader& read) {
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (i >= array.size()) {
            if (specs[i].optional) {
                continue;
            }
            return unexpected<JsonError>(array.at_end(
                fmt::format("invalid length {}, expected struct ParamsObject with {} element{}", i,
                            specs.size(), specs.size() == 1 ? "" : "s")));
        }
        if (auto r = read(i, array.element(i)); !r) {
            return r;
        }
    }
    return {};
}

}  // namespace

Result<void, RpcError> read_params(const api::RpcParams& params, std::span<const ParamSpec> specs,
                                   const ParamReader& read) {
    auto doc = JsonDocument::parse(params.raw);
    if (!doc) {
        return unexpected<RpcError>(RpcError::invalid_params(doc.error().to_string()));
    }
    const auto root = doc->root();
    Result<void, JsonError> r;
    if (root.is_object()) {
        std::vector<api::FieldSpec> fields;
        fields.reserve(specs.size());
        for (const auto& param : specs) {
            fields.push_back(
                {param.name,
                 param.optional ? api::Presence::OptionalInObject : api::Presence::Required,
                 param.alias});
        }
        r = api::read_record(root, "ParamsObject", fields, read);
    } else if (root.is_array()) {
        r = read_positional(root, specs, read);
    } else {
        r = unexpected<JsonError>(root.invalid_type("struct ParamsObject"));
    }
    if (!r) {
        return unexpected<RpcError>(RpcError::invalid_params(r.error().to_string()));
    }
    return {};
}

}  // namespace ravelnet::detail
