#pragma once
// One HTTP exchange with the daemon's REST API, with the error texts the subcommands report.
#include <optional>
#include <string>
#include <string_view>

#include "ravelnet/api/http_client.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet::detail {

// Sends one request without a time limit of its own: the daemon bounds its waits by the
// seconds in the query. Any status is an answer; a transport failure reads
// "error sending request for url (<url>): <cause>".
Result<api::HttpClientResponse, Error> api_request(std::string_view method, const std::string& url,
                                                   const std::optional<std::string>& json_body);

// "HTTP status client error (409 Conflict) for url (<url>)"; "server error" from 500 on.
// The daemon says why it refused in the body: a body text is added after ": ".
Error status_error(unsigned status, const std::string& url, std::string_view body = {});

// A failure is printed once, by the entry ("Error: ..."): the context that the command's texts
// give ("Failed to add peer: ") goes in front of the error instead of into a log line of its
// own.
inline Error with_context(std::string_view context, Error error) {
    error.message.insert(0, context);
    return error;
}

// A status of 400 or more: the daemon refused or failed the request. Every subcommand ends
// with a failure on such an answer, so that a script sees the error in the exit status.
inline bool is_error_status(unsigned status) {
    return status >= 400;
}

// The standard reason phrase of a status, empty for an unknown one.
std::string_view reason_phrase(unsigned status);

// The standard text of an operating-system error number.
std::string os_error_text(int err);

}  // namespace ravelnet::detail
