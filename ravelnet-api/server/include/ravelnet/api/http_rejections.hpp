#pragma once
// The server's own answers for requests whose path, query or JSON body cannot be read. REST
// handlers answer with these before they touch the node; `detail` is the reader's message.
#include <optional>
#include <string>
#include <string_view>

#include "ravelnet/api/http_server.hpp"

namespace ravelnet::api {

inline HttpResponse path_rejection(std::string_view detail) {
    return HttpResponse::text(400, "Invalid URL: " + std::string(detail));
}

inline HttpResponse query_rejection(std::string_view detail) {
    return HttpResponse::text(400, "Failed to deserialize query string: " + std::string(detail));
}

inline HttpResponse missing_json_content_type() {
    return HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
}

inline HttpResponse json_syntax_rejection(std::string_view detail) {
    return HttpResponse::text(400,
                              "Failed to parse the request body as JSON: " + std::string(detail));
}

// JSON of the wrong shape; `detail` names the path of the failing field and the reader's
// message.
inline HttpResponse json_data_rejection(std::string_view detail) {
    return HttpResponse::text(
        422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

// The checks that come before reading a JSON body into a record: the content type, then the
// syntax. Nothing: the body is JSON.
std::optional<HttpResponse> json_body_rejection(const HttpRequest& request);

}  // namespace ravelnet::api
