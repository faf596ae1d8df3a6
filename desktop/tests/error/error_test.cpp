#include "ravelnet/desktop/error.hpp"

#include <gtest/gtest.h>

namespace ravelnet::desktop {
namespace {

TEST(AppError, DisplayTexts) {
    struct Case {
        const char* name;
        AppError error;
        std::string text;
    };
    const Case cases[] = {
        {"not running", AppError::daemon_not_running(), "daemon not running"},
        {"already running", AppError::daemon_already_running(), "daemon already running"},
        {"timeout", AppError::health_check_timeout(20), "daemon health-check timed out after 20s"},
        {"timeout zero", AppError::health_check_timeout(0),
         "daemon health-check timed out after 0s"},
        {"not found two", AppError::sidecar_not_found({"/a/ravelnet-private", "/b/x\"y"}),
         R"(could not locate ravelnet sidecar binary (looked for ["/a/ravelnet-private", "/b/x\"y"]))"},
        {"not found none", AppError::sidecar_not_found({}),
         "could not locate ravelnet sidecar binary (looked for [])"},
        {"unexpected exit", AppError::unexpected_exit("exit code 1"),
         "sidecar exited unexpectedly: exit code 1"},
        {"pkexec", AppError::pkexec_cancelled(), "pkexec authentication was cancelled or failed"},
        {"io", AppError::io_errno(ENOENT), "io error: No such file or directory (os error 2)"},
        {"http", AppError::http("connection refused"), "http error: connection refused"},
        {"status", AppError::daemon_http_status(404, "no route"),
         "daemon returned status 404: no route"},
        {"status empty body", AppError::daemon_http_status(500, ""),
         "daemon returned status 500: "},
        {"shell", AppError::shell("broken"), "shell error: broken"},
        {"shell path", AppError::shell_path("no home"), "shell path error: no home"},
        {"invalid", AppError::invalid_argument("x"), "invalid argument: x"},
        {"invalid empty", AppError::invalid_argument(""), "invalid argument: "},
        {"other", AppError::other("a"), "a"},
        {"other empty", AppError::other(""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

TEST(AppError, SerialisesAsItsDisplayText) {
    nlohmann::ordered_json j = AppError::other("a");
    EXPECT_EQ(j.dump(), "\"a\"");
    nlohmann::ordered_json k = AppError::daemon_http_status(404, "no route");
    ASSERT_TRUE(k.is_string());
    EXPECT_EQ(k.get<std::string>(), "daemon returned status 404: no route");
}

TEST(AppError, PathsWithBytesThatAreNotUtf8AreShownWithReplacements) {
    EXPECT_EQ(display_path(std::filesystem::path("/tmp/a\xff"
                                                 "b")),
              "/tmp/a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(display_path(std::filesystem::path("/tmp/é")), "/tmp/é");
}

}  // namespace
}  // namespace ravelnet::desktop
