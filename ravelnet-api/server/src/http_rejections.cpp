#include "ravelnet/api/http_rejections.hpp"

#include "ravelnet/api/json.hpp"

namespace ravelnet::api {

std::optional<HttpResponse> json_body_rejection(const HttpRequest& request) {
    if (!request.has_json_content_type()) {
        return missing_json_content_type();
    }
    // The JSON layer's own parse, so that a syntax error reads like every other reader error
    // ("EOF while parsing a value at line 1 column 0") rather than the parser library's text.
    if (auto doc = JsonDocument::parse(request.body); !doc) {
        return json_syntax_rejection(doc.error().to_string());
    }
    return std::nullopt;
}

}  // namespace ravelnet::api
