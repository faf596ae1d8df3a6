#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "client/request.hpp"
#include "ravelnet/cli/client.hpp"

namespace ravelnet::cli {

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Code points, not bytes: a continuation byte adds no width.
std::size_t text_width(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) {
            ++n;
        }
    }
    return n;
}

void separator(std::string& out, const std::vector<std::size_t>& widths, char fill) {
    out += '+';
    for (auto w : widths) {
        out.append(w + 2, fill);
        out += '+';
    }
    out += '\n';
}

void row(std::string& out, const std::vector<std::size_t>& widths,
         const std::vector<std::string>& cells) {
    out += '|';
    for (std::size_t i = 0; i < widths.size(); ++i) {
        const std::string_view cell = i < cells.size() ? std::string_view(cells[i]) : "";
        out += ' ';
        out += cell;
        out.append(widths[i] - text_width(cell) + 1, ' ');
        out += '|';
    }
    out += '\n';
}

}  // namespace

std::string api_base_url(const SocketAddr& api_addr) {
    return "http://" + api_addr.to_string();
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (is_unreserved(u)) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    widths.reserve(header.size());
    for (const auto& h : header) {
        widths.push_back(text_width(h));
    }
    for (const auto& r : rows) {
        for (std::size_t i = 0; i < widths.size() && i < r.size(); ++i) {
            widths[i] = std::max(widths[i], text_width(r[i]));
        }
    }
    std::string out;
    separator(out, widths, '-');
    row(out, widths, header);
    separator(out, widths, '=');
    for (std::size_t i = 0; i < rows.size(); ++i) {
        row(out, widths, rows[i]);
        if (i + 1 < rows.size()) {
            separator(out, widths, '-');
        }
    }
    separator(out, widths, '-');
    return out;
}

}  // namespace ravelnet::cli

namespace ravelnet::detail {

RequestLimits waiting_limits(std::uint64_t seconds) {
    RequestLimits limits;
    // Ten years: far beyond any wait the daemon grants, far below the overflow of the sum.
    constexpr std::uint64_t kLongest = 10ULL * 366 * 24 * 3600;
    if (seconds > kLongest) {
        limits.answer = std::chrono::milliseconds(0);
    } else {
        limits.answer += std::chrono::seconds(seconds);
    }
    return limits;
}

Result<api::HttpClientResponse, Error> api_request(std::string_view method, const std::string& url,
                                                   const std::optional<std::string>& json_body,
                                                   RequestLimits limits) {
    auto response = api::http_request(method, url, json_body, limits.answer, limits.connect);
    if (!response) {
        return fail(
            fmt::format("error sending request for url ({}): {}", url, response.error().message));
    }
    return response;
}

Error status_error(unsigned status, const std::string& url, std::string_view body) {
    const auto reason = reason_phrase(status);
    auto message = fmt::format("HTTP status {} error ({}{}{}) for url ({})",
                               status >= 500 ? "server" : "client", status,
                               reason.empty() ? "" : " ", reason, url);
    // Trailing line breaks only: the text is shown on one line after ours.
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
        body.remove_suffix(1);
    }
    if (!body.empty()) {
        message += ": ";
        message += body;
    }
    return Error{std::move(message)};
}

std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return {};
    }
}

std::string os_error_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

}  // namespace ravelnet::detail
