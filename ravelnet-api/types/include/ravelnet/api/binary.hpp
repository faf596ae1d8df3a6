#pragma once
// The two base64 field codecs that binary JSON fields use: `binary` (a required byte string)
// and `optional_binary` (a byte string or null).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ravelnet/api/json.hpp"

namespace ravelnet::api {

namespace binary {
// A JSON string with the padded standard base64 text.
OrderedJson serialize(std::span<const std::uint8_t> bytes);
// A JSON string, strictly decoded; a decode error becomes the reader's error with its text.
Result<std::vector<std::uint8_t>, JsonError> deserialize(const JsonValue& v);
}  // namespace binary

namespace optional_binary {
// null when there is no value.
OrderedJson serialize(const std::optional<std::vector<std::uint8_t>>& bytes);
// null gives no value; a string is decoded as for `binary`.
Result<std::optional<std::vector<std::uint8_t>>, JsonError> deserialize(const JsonValue& v);
}  // namespace optional_binary

}  // namespace ravelnet::api
