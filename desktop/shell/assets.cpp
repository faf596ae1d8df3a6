/*
 * Finds the embedded files and unpacks them. A request path goes to find_asset, the entry found
 * goes to inflate for its bytes and its path to mime_type_for; is_app_uri judges addresses apart
 * from the table.
 */
#include "assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace ravelnet::desktop::shell {

const Asset* find_asset(std::span<const Asset> table, std::string_view request_path) noexcept {
    // "/main.js?v=2" becomes "/main.js"; with neither mark, npos keeps the whole path.
    auto path = request_path.substr(0, request_path.find_first_of("?#"));
    if (path.empty() || path == "/") {
        path = "/index.html";
    }
    auto it =
        std::find_if(table.begin(), table.end(), [&](const Asset& a) { return a.path == path; });
    return it == table.end() ? nullptr : &*it;
}

Result<std::string, Error> inflate(const Asset& asset) {
    // One extra byte of room tells a stream that is longer than recorded from an exact fit.
    std::string out(asset.size + 1, '\0');
    // Goes in as the room and comes out as the length. With a size of 100 the room is 101: a
    // stream of 101 bytes fails the length check, a longer one fails to decode.
    std::size_t decoded = out.size();
    auto rc = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                      reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS) {
        return fail("asset " + std::string(asset.path) + " cannot be decompressed");
    }
    if (decoded != asset.size) {
        return fail("asset " + std::string(asset.path) + " has the wrong length");
    }
    out.resize(decoded);
    return out;
}

bool is_app_uri(std::string_view uri) noexcept {
    constexpr std::string_view kPrefix = "app://localhost/";
    // The slash in the prefix keeps out hosts such as "localhost.example".
    return uri.starts_with(kPrefix) || uri == kPrefix.substr(0, kPrefix.size() - 1);
}

std::string_view mime_type_for(std::string_view path) noexcept {
    struct Entry {
        std::string_view ext;
        std::string_view mime;
    };
    static constexpr Entry kTypes[] = {
        {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},  {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
    };
    for (const auto& e : kTypes) {
        // A path that is nothing but an extension does not match.
        if (path.size() > e.ext.size() && path.ends_with(e.ext)) {
            return e.mime;
        }
    }
    return "application/octet-stream";
}

}  // namespace ravelnet::desktop::shell
