#pragma once
// The quoted "debug form" of paths and texts used in error and log messages.
#include <filesystem>
#include <string>
#include <string_view>

#include "ravelnet/text.hpp"

namespace ravelnet::daemon {

inline std::string debug_form(std::string_view text) {
    return debug_quoted(text);
}
inline std::string debug_form(const std::filesystem::path& path) {
    return debug_quoted(path.native());
}

}  // namespace ravelnet::daemon
