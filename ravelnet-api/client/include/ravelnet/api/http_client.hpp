#pragma once
// A blocking HTTP client for the command-line client and the desktop, which talk to the
// daemon's REST API on loopback.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ravelnet/result.hpp"

namespace ravelnet::api {

struct HttpClientResponse {
    unsigned status = 0;
    std::string body;
};

// Sends one request (`method` such as "GET", "POST", "PUT" or "DELETE") to an http:// URL;
// `json_body`, when given, is sent with Content-Type application/json. The whole exchange must
// end within `timeout`. Any status counts as an answer; the error is the transport failure's
// text (refused connection, time-out, bad URL). `connect_timeout`, when not zero, bounds the
// TCP connection set-up on its own.
Result<HttpClientResponse, Error> http_request(std::string_view method, const std::string& url,
                                               const std::optional<std::string>& json_body,
                                               std::chrono::milliseconds timeout,
                                               std::chrono::milliseconds connect_timeout = {});

}  // namespace ravelnet::api
