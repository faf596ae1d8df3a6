#include "ravelnet/api/http_rejections.hpp"

#include <nlohmann/json.hpp>

namespace ravelnet::api {
namespace {

// Checks the syntax only and keeps the parser's message (no tree, no exception).
struct SyntaxCheck {
    using json = nlohmann::json;
    std::string error;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(json::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = e.what();
        return false;
    }
};

}  // namespace

std::optional<HttpResponse> json_body_rejection(const HttpRequest& request) {
    if (!request.has_json_content_type())
        return missing_json_content_type();
    SyntaxCheck check;
    if (!nlohmann::json::sax_parse(request.body, &check))
        return json_syntax_rejection(check.error);
    return std::nullopt;
}

}  // namespace ravelnet::api
