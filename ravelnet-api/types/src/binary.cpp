/*
 * Carries byte vectors through JSON as base64 strings, with the optional form writing an absent
 * value as null. Reading goes from the JSON type check to base64::decode, and a failure at either
 * step comes back as a JsonError made by the value itself.
 */
#include "ravelnet/api/binary.hpp"

#include "ravelnet/api/base64.hpp"

namespace ravelnet::api {

OrderedJson binary::serialize(std::span<const std::uint8_t> bytes) {
    return base64::encode(bytes);
}

Result<std::vector<std::uint8_t>, JsonError> binary::deserialize(const JsonValue& v) {
    if (!v.is_string()) {
        return unexpected<JsonError>(v.invalid_type("a string"));
    }
    auto bytes = base64::decode(v.as_string());
    // The decoder's offsets count within the string, not the document, so they stay in the message
    // text.
    if (!bytes) {
        return unexpected<JsonError>(v.custom(bytes.error().to_string()));
    }
    return std::move(*bytes);
}

OrderedJson optional_binary::serialize(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) {
        return nullptr;
    }
    return binary::serialize(*bytes);
}

Result<std::optional<std::vector<std::uint8_t>>, JsonError> optional_binary::deserialize(
    const JsonValue& v) {
    if (v.is_null()) {
        return std::optional<std::vector<std::uint8_t>>();
    }
    auto bytes = binary::deserialize(v);
    if (!bytes) {
        return unexpected<JsonError>(std::move(bytes.error()));
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

}  // namespace ravelnet::api
