#pragma once
// One HTTP exchange with the daemon's REST API, with the error texts the subcommands report.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ravelnet/api/http_client.hpp"
#include "ravelnet/result.hpp"

namespace ravelnet::detail {

// How long one exchange may take: the connection set-up, and the whole exchange (zero: no
// limit). A port that accepts but never answers (a stuck daemon, another program) ends the
// command with an error naming the URL instead of a wait for ever.
struct RequestLimits {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds answer{15000};
};

// A request that the daemon holds on purpose for up to `seconds` (a receive, a send that waits
// for its reply): the same connect limit, and the wait plus the ordinary answer limit. A wait
// too long to count in milliseconds has no answer limit.
RequestLimits waiting_limits(std::uint64_t seconds);

// Sends one request within `limits`. Any status is an answer; a transport failure (a
// time-out included) reads "error sending request for url (<url>): <cause>".
Result<api::HttpClientResponse, Error> api_request(std::string_view method, const std::string& url,
                                                   const std::optional<std::string>& json_body,
                                                   RequestLimits limits = {});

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
