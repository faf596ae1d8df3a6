/*
 * Builds error values through named factories and later turns them into the text shown to people
 * and written to JSON. A factory fixes the kind and fills the fields that belong to it: seconds, a
 * path list, a status with its body, or a plain text. to_string() switches on the kind and reads
 * those same fields back, so a factory and its case must agree on which field carries the data.
 * Both to_json overloads go through to_string(), and display_path() also serves other code that
 * prints paths.
 */
#include "ravelnet/desktop/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "ravelnet/api/json.hpp"
#include "ravelnet/text.hpp"

namespace ravelnet::desktop {

AppError AppError::health_check_timeout(std::uint64_t seconds) {
    AppError e(Kind::HealthCheckTimeout);
    e.seconds_ = seconds;
    return e;
}

AppError AppError::sidecar_not_found(std::vector<std::filesystem::path> tried) {
    AppError e(Kind::SidecarNotFound);
    e.paths_ = std::move(tried);
    return e;
}

AppError AppError::unexpected_exit(std::string text) {
    return AppError(Kind::UnexpectedExit, std::move(text));
}

AppError AppError::io(std::error_code code) {
    AppError e(Kind::Io);
    // In these two categories the value is an errno number, so strerror can name it; errno 2
    // becomes "No such file or directory (os error 2)". A code from another category has its own
    // numbering, and strerror would give it an unrelated text, so its category supplies the
    // message.
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        e.text_ = fmt::format("{} (os error {})", std::strerror(code.value()), code.value());
    } else {
        e.text_ = code.message();
    }
    return e;
}

AppError AppError::io_errno(int error_number) {
    return io(std::error_code(error_number, std::system_category()));
}

AppError AppError::http(std::string text) {
    return AppError(Kind::Http, std::move(text));
}

AppError AppError::daemon_http_status(std::uint16_t status, std::string body) {
    AppError e(Kind::DaemonHttpStatus);
    e.status_ = status;
    e.text_ = std::move(body);
    return e;
}

AppError AppError::shell(std::string text) {
    return AppError(Kind::Shell, std::move(text));
}

AppError AppError::shell_path(std::string text) {
    return AppError(Kind::ShellPath, std::move(text));
}

AppError AppError::invalid_argument(std::string text) {
    return AppError(Kind::InvalidArgument, std::move(text));
}

AppError AppError::other(std::string text) {
    return AppError(Kind::Other, std::move(text));
}

std::string AppError::to_string() const {
    switch (kind_) {
        case Kind::DaemonNotRunning:
            return "daemon not running";
        case Kind::DaemonAlreadyRunning:
            return "daemon already running";
        case Kind::HealthCheckTimeout:
            return fmt::format("daemon health-check timed out after {}s", seconds_);
        case Kind::SidecarNotFound: {
            std::string list = "[";
            // Two tried paths /a and /b come out as a bracketed, comma-separated list of quoted
            // names; with no paths the list is just "[]".
            for (std::size_t i = 0; i < paths_.size(); ++i) {
                if (i > 0) {
                    list += ", ";
                }
                list += debug_quoted(display_path(paths_[i]));
            }
            list += "]";
            return fmt::format("could not locate ravelnet sidecar binary (looked for {})", list);
        }
        case Kind::UnexpectedExit:
            return "sidecar exited unexpectedly: " + text_;
        case Kind::PkexecCancelled:
            return "pkexec authentication was cancelled or failed";
        case Kind::Io:
            return "io error: " + text_;
        case Kind::Http:
            return "http error: " + text_;
        case Kind::DaemonHttpStatus:
            return fmt::format("daemon returned status {}: {}", status_, text_);
        case Kind::Shell:
            return "shell error: " + text_;
        case Kind::ShellPath:
            return "shell path error: " + text_;
        case Kind::InvalidArgument:
            return "invalid argument: " + text_;
        case Kind::Other:
            // This kind adds no prefix, so whoever builds it supplies the complete sentence.
            return text_;
    }
    // Reached when kind_ holds a value that matches no case, so the function still returns a
    // string.
    return text_;
}

// The error is serialized as a bare JSON string, not an object, so a reader gets the message but
// neither the kind nor the status as separate fields.
void to_json(nlohmann::ordered_json& j, const AppError& e) {
    j = e.to_string();
}
void to_json(nlohmann::json& j, const AppError& e) {
    j = e.to_string();
}

std::string display_path(const std::filesystem::path& p) {
    // to_json_text replaces bytes that are not UTF-8; reuse it through a JSON string.
    const auto text = api::to_json_text(api::OrderedJson(p.native()));
    // Parsing undoes the quotes and escapes that serializing added, which leaves just the cleaned
    // text.
    return api::OrderedJson::parse(text).get<std::string>();
}

}  // namespace ravelnet::desktop
