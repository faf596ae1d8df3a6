#pragma once
// The one error type of the desktop client. Its display text is what the page shows, so every
// text here is fixed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace ravelnet::desktop {

class AppError {
  public:
    enum class Kind : std::uint8_t {
        DaemonNotRunning,
        DaemonAlreadyRunning,
        HealthCheckTimeout,
        SidecarNotFound,
        UnexpectedExit,
        PkexecCancelled,
        Io,
        Http,
        DaemonHttpStatus,
        Shell,
        ShellPath,
        InvalidArgument,
        Other,
    };

    static AppError daemon_not_running() { return AppError(Kind::DaemonNotRunning); }
    static AppError daemon_already_running() { return AppError(Kind::DaemonAlreadyRunning); }
    static AppError health_check_timeout(std::uint64_t seconds);
    static AppError sidecar_not_found(std::vector<std::filesystem::path> tried);
    static AppError unexpected_exit(std::string text);
    static AppError pkexec_cancelled() { return AppError(Kind::PkexecCancelled); }
    // An operating-system error, rendered as its description and number.
    static AppError io(std::error_code code);
    static AppError io_errno(int error_number);
    // An error of the HTTP client, already rendered as text.
    static AppError http(std::string text);
    static AppError daemon_http_status(std::uint16_t status, std::string body);
    static AppError shell(std::string text);
    static AppError shell_path(std::string text);
    static AppError invalid_argument(std::string text);
    static AppError other(std::string text);

    Kind kind() const noexcept { return kind_; }
    // The payload text (Io, Http, Shell, ShellPath, UnexpectedExit, InvalidArgument, Other and
    // the body of DaemonHttpStatus).
    const std::string& text() const noexcept { return text_; }
    std::uint16_t status() const noexcept { return status_; }
    std::uint64_t seconds() const noexcept { return seconds_; }
    const std::vector<std::filesystem::path>& paths() const noexcept { return paths_; }

    std::string to_string() const;

    friend bool operator==(const AppError&, const AppError&) = default;

  private:
    explicit AppError(Kind kind) : kind_(kind) {}
    AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::uint16_t status_ = 0;
    std::uint64_t seconds_ = 0;
    std::vector<std::filesystem::path> paths_;
};

// An AppError crosses to the page as a JSON string holding its display text.
void to_json(nlohmann::ordered_json& j, const AppError& e);
void to_json(nlohmann::json& j, const AppError& e);

template <class T>
using AppResult = tl::expected<T, AppError>;

inline tl::unexpected<AppError> app_fail(AppError e) {
    return tl::unexpected<AppError>(std::move(e));
}

// A path in display form: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& p);

}  // namespace ravelnet::desktop
