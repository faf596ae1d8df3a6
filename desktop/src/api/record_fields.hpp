#pragma once
// Records read and written member by member: one table of keys (or field specs) and members
// instead of a function body per record.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "ravelnet/api/json.hpp"
#include "ravelnet/desktop/bridge.hpp"

namespace ravelnet::desktop {

// Writes the members as an object, under `keys` in their order.
template <class T, class... M>
void write_fields(Json& j, const T& v, const std::array<std::string_view, sizeof...(M)>& keys,
                  M T::*... members) {
    j = Json::object();
    std::size_t k = 0;
    ((j[std::string(keys[k++])] = v.*members), ...);
}

// Reads a record into the members, one for each of `fields`, in their order.
template <class T, std::size_t N, class... M>
Result<T, api::JsonError> read_fields(const api::JsonValue& v, std::string_view name,
                                      const std::array<api::FieldSpec, N>& fields,
                                      M T::*... members) {
    static_assert(N == sizeof...(M));
    T out;
    auto r = api::read_record(v, name, fields, [&](std::size_t i, const api::JsonValue& x) {
        Result<void, api::JsonError> field;
        std::size_t k = 0;
        ((k++ == i ? (void)(field = api::read_into(out.*members, x)) : (void)0), ...);
        return field;
    });
    if (!r) {
        return unexpected<api::JsonError>(std::move(r.error()));
    }
    return out;
}

}  // namespace ravelnet::desktop
