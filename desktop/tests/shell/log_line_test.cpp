/*
 * Formats sample log records and checks the resulting text: time stamp first, then level, message
 * and fields, on a single line.
 */
#include <gtest/gtest.h>

#include "app.hpp"

namespace ravelnet::desktop::shell {
namespace {

// The client's log lines carry time and level but not the emitting module.
TEST(LogLine, CompactWithoutTheTarget) {
    struct Case {
        log::Level level;
        const char* message;
        std::vector<std::pair<std::string_view, std::string>> fields;
        // The level is right-aligned to five characters after one space, which gives two spaces
        // before INFO and one before ERROR.
        const char* tail;  // the line after the time stamp
    };
    const Case cases[] = {
        {log::Level::info,
         "Daemon started",
         {{"api", "http://127.0.0.1:8989"}},
         "  INFO Daemon started api=http://127.0.0.1:8989"},
        {log::Level::warn, "a : b", {}, "  WARN a : b"},
        {log::Level::error, "line\nbreak", {}, " ERROR line\\nbreak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The clock's epoch as the time gives a stamp that is known in advance.
        log::Record record{c.level, "ravelnet_desktop::sidecar", c.message, c.fields,
                           std::chrono::system_clock::time_point{}};
        auto line = format_log_line(record);
        EXPECT_EQ(line.find("ravelnet_desktop"), std::string::npos) << line;
        ASSERT_TRUE(line.starts_with("1970-01-01T00:00:00")) << line;
        EXPECT_TRUE(line.ends_with(c.tail)) << line;
        // A line break in the message must come out as backslash and n, or one record would spread
        // over two lines.
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace ravelnet::desktop::shell
