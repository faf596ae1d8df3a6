#pragma once
// The web front-end, built into the executable. Each file is stored brotli-compressed (the
// build compresses it, see embed_assets.cpp) and inflated when the web view asks for it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ravelnet/result.hpp"

namespace ravelnet::desktop::shell {

struct Asset {
    std::string_view path;                     // "/index.html", "/main.js", ...
    std::span<const std::uint8_t> compressed;  // brotli stream
    std::size_t size;                          // length once inflated
};

// The table generated at build time; sorted by path.
std::span<const Asset> embedded_assets() noexcept;

// The asset a request path names in `table`: "/" and "" mean "/index.html"; a query or
// fragment is ignored. Paths are compared exactly (no "." or ".." resolution, so nothing
// outside the table can be named).
const Asset* find_asset(std::span<const Asset> table, std::string_view request_path) noexcept;

// The bytes of an asset. Fails when the stream is corrupt or its length differs from `size`.
Result<std::string, Error> inflate(const Asset& asset);

// Whether `uri` is a document of the embedded front-end ("app://localhost/..."). The web view
// goes nowhere else, and only such a page may call commands.
bool is_app_uri(std::string_view uri) noexcept;

// The Content-Type served for a path, by its extension.
std::string_view mime_type_for(std::string_view path) noexcept;

}  // namespace ravelnet::desktop::shell
