#pragma once
// The quoted "debug form" of paths and texts used in error and log messages: double quotes,
// with backslash, quote and control characters escaped.
#include <filesystem>
#include <string>
#include <string_view>

namespace ravelnet::daemon {

std::string debug_form(std::string_view text);
inline std::string debug_form(const std::filesystem::path& path) {
    return debug_form(std::string_view(path.native()));
}

}  // namespace ravelnet::daemon
