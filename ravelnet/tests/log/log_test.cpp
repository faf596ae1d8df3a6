#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravelnet/log.hpp"

namespace ravelnet::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

struct FilterCase {
    const char* name;
    const char* directives;
    LevelFilter fallback;
    Level level;
    const char* target;
    bool enabled;
};

TEST(LogFilter, DirectivesDecidePerTarget) {
    const FilterCase cases[] = {
        {"empty uses fallback", "", LevelFilter::info, Level::info, "ravelnet::router", true},
        {"empty fallback hides debug", "", LevelFilter::info, Level::debug, "ravelnet", false},
        {"only commas use fallback", ",,", LevelFilter::error, Level::warn, "x", false},
        {"bare level", "debug", LevelFilter::error, Level::debug, "ravelnet::router", true},
        {"bare level replaces fallback", "warn", LevelFilter::debug, Level::info, "a", false},
        {"level names ignore case", "DeBuG", LevelFilter::off, Level::debug, "a", true},
        {"digit level", "4", LevelFilter::off, Level::debug, "a", true},
        {"digit zero is off", "0", LevelFilter::trace, Level::error, "a", false},
        {"off", "off", LevelFilter::trace, Level::error, "a", false},
        {"target prefix matches", "ravelnet=debug", LevelFilter::off, Level::debug,
         "ravelnet::router", true},
        {"other target is off without global directive", "ravelnet::router=trace",
         LevelFilter::info, Level::error, "ravelnet_api", false},
        {"bare target means trace", "ravelnet::router", LevelFilter::off, Level::trace,
         "ravelnet::router", true},
        {"empty level means trace", "ravelnet=", LevelFilter::off, Level::trace, "ravelnet", true},
        {"most specific wins (quieter)", "ravelnet=debug,ravelnet::router=warn", LevelFilter::off,
         Level::info, "ravelnet::router", false},
        {"most specific wins regardless of order", "ravelnet::router=warn,ravelnet=debug",
         LevelFilter::off, Level::debug, "ravelnet::peer", true},
        {"later directive for same target wins", "ravelnet=error,ravelnet=trace", LevelFilter::off,
         Level::trace, "ravelnet", true},
        {"global and specific", "warn,ravelnet_api::rpc=debug", LevelFilter::off, Level::debug,
         "ravelnet_api::rpc", true},
        {"global and specific, other target", "warn,ravelnet_api::rpc=debug", LevelFilter::off,
         Level::info, "ravelnet_api", false},
        {"prefix is a plain string prefix", "ravelnet_api=info", LevelFilter::off, Level::info,
         "ravelnet_api::message", true},
        {"span directive never matches", "ravelnet[conn]=trace", LevelFilter::info, Level::error,
         "ravelnet", false},
        {"hyphen in target", "my-crate=info", LevelFilter::off, Level::info, "my-crate::x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto filter = Filter::parse(c.directives, c.fallback);
        ASSERT_TRUE(filter.has_value()) << filter.error().message;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled);
    }
}

TEST(LogFilter, InvalidDirectivesAreRefused) {
    for (const char* text : {"ravelnet=verbose", "=info", "a=b=c", "foo bar", "ravelnet::x=6",
                             "debug,ravelnet=loud", "a[b", "a[b]c=info", "a.b=info"}) {
        SCOPED_TRACE(text);
        auto filter = Filter::parse(text, LevelFilter::info);
        ASSERT_FALSE(filter.has_value());
        EXPECT_THAT(filter.error().message, HasSubstr("invalid filter directive"));
    }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
    EXPECT_EQ(Filter::parse("warn,ravelnet::router=trace", LevelFilter::info)->max_level(),
              LevelFilter::trace);
    EXPECT_EQ(Filter::parse("", LevelFilter::error)->max_level(), LevelFilter::error);
    EXPECT_EQ(Filter::parse("off", LevelFilter::info)->max_level(), LevelFilter::off);
}

TEST(LogFilter, FromEnvironment) {
    ::setenv("RAVELNET_TEST_FILTER", "ravelnet=debug", 1);
    auto filter = Filter::from_env(LevelFilter::error, "RAVELNET_TEST_FILTER");
    ASSERT_TRUE(filter.has_value());
    EXPECT_TRUE(filter->enabled(Level::debug, "ravelnet::router"));
    ::setenv("RAVELNET_TEST_FILTER", "ravelnet=nope", 1);
    EXPECT_FALSE(Filter::from_env(LevelFilter::error, "RAVELNET_TEST_FILTER").has_value());
    ::unsetenv("RAVELNET_TEST_FILTER");
    filter = Filter::from_env(LevelFilter::error, "RAVELNET_TEST_FILTER");
    ASSERT_TRUE(filter.has_value());
    EXPECT_TRUE(filter->enabled(Level::error, "x"));
    EXPECT_FALSE(filter->enabled(Level::warn, "x"));
}

TEST(LogTarget, DerivedFromTheSourceFile) {
    // target_of_file is consteval; check it through constant expressions.
    constexpr auto router = detail::target_of_file("/w/ravelnet/src/router/router.cpp");
    constexpr auto api = detail::target_of_file("/w/ravelnet-api/server/src/rpc/methods.cpp");
    constexpr auto api_root = detail::target_of_file("/w/ravelnet-api/server/src/lib.cpp");
    constexpr auto cli = detail::target_of_file("/w/ravelnet-cli/src/peer.cpp");
    constexpr auto other = detail::target_of_file("/w/src/daemon/start.cpp");
    EXPECT_EQ(router.to_string(), "ravelnet::router");
    EXPECT_EQ(api.to_string(), "ravelnet_api::rpc");
    EXPECT_EQ(api_root.to_string(), "ravelnet_api");
    EXPECT_EQ(cli.to_string(), "ravelnet_cli");
    EXPECT_EQ(other.to_string(), "ravelnet");
    EXPECT_TRUE(router.starts_with("ravelnet::r"));
    EXPECT_TRUE(router.starts_with("ravelnet::router"));
    EXPECT_FALSE(router.starts_with("ravelnet::router2"));
    EXPECT_FALSE(router.starts_with("ravelnet_"));
}

struct Counted {
    int* count;
    std::string to_string() const {
        ++*count;
        return "counted";
    }
};

TEST(LogCalls, DisabledLevelFormatsNothing) {
    Capture capture{Filter(LevelFilter::info)};
    int formatted = 0;
    Counted value{&formatted};
    debug({{"value", value}}, "not written");
    EXPECT_EQ(formatted, 0);
    info({{"value", value}}, "written");
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].field("value"), "counted");
}

TEST(LogCalls, MessageFieldsLevelAndTarget) {
    Capture capture;
    const std::string endpoint = "tcp://[::1]:9651";
    info("Stream to {} is closed", 42);
    debug({{"peer.endpoint", endpoint}, {"message.len", 12}}, "Adding peer {}", "x");
    constexpr Logger rpc{"ravelnet_api::rpc"};
    rpc.warn("Attempting to add peer via RPC");

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].level, Level::info);
    EXPECT_EQ(events[0].message, "Stream to 42 is closed");
    EXPECT_EQ(events[0].target, "ravelnet");  // this file is not under a library's src/
    EXPECT_TRUE(events[0].fields.empty());
    EXPECT_EQ(events[1].level, Level::debug);
    EXPECT_EQ(events[1].message, "Adding peer x");
    EXPECT_EQ(events[1].field("peer.endpoint"), endpoint);
    EXPECT_EQ(events[1].field("message.len"), "12");
    EXPECT_EQ(events[2].target, "ravelnet_api::rpc");
    EXPECT_EQ(events[2].level, Level::warn);
}

TEST(LogCalls, TargetFilterAppliesToLoggers) {
    Capture capture(*Filter::parse("warn,ravelnet_api::rpc=debug", LevelFilter::off));
    constexpr Logger rpc{"ravelnet_api::rpc"};
    constexpr Logger message{"ravelnet_api::message"};
    rpc.debug("a");
    message.debug("b");
    message.warn("c");
    debug("d");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "a");
    EXPECT_EQ(events[1].message, "c");
}

TEST(LogCalls, CaptureRestoresPrevious) {
    Capture outer;
    {
        Capture inner{Filter(LevelFilter::off)};
        error("hidden");
    }
    error("seen");
    ASSERT_EQ(outer.events().size(), 1u);
    EXPECT_EQ(outer.events()[0].message, "seen");
}

Record sample(std::string_view message, std::vector<std::pair<std::string_view, std::string>> f) {
    // 2026-01-02T03:04:05.000006Z
    const auto time = std::chrono::system_clock::time_point{} + std::chrono::seconds(1767323045) +
                      std::chrono::microseconds(6);
    return Record{Level::info, "ravelnet::router", message, std::move(f), time};
}

TEST(LogFormat, Compact) {
    EXPECT_EQ(format_compact(sample("Router created", {{"peer.endpoint", "tcp://1.2.3.4:5"}})),
              "2026-01-02T03:04:05.000006Z  INFO ravelnet::router: Router created "
              "peer.endpoint=tcp://1.2.3.4:5");
    auto r = sample("x", {});
    r.level = Level::debug;
    EXPECT_THAT(format_compact(r), HasSubstr("Z DEBUG ravelnet::router: x"));
}

TEST(LogFormat, CompactKeepsOneLine) {
    const auto line = format_compact(sample("a\nb\r\tc", {{"err", "x\ny"}}));
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_THAT(line, HasSubstr("a\\nb\\r\\tc err=x\\ny"));
}

TEST(LogFormat, Logfmt) {
    EXPECT_EQ(format_logfmt(sample("Node overlay IP: 400::1", {{"path", "/etc/t.toml"}})),
              "ts=2026-01-02T03:04:05.000006Z level=info target=ravelnet::router "
              "message=\"Node overlay IP: 400::1\" path=/etc/t.toml");
    // Keys that logfmt cannot carry are made safe.
    EXPECT_THAT(format_logfmt(sample("m", {{"a b=c", "1"}, {"", "2"}})),
                HasSubstr("message=m a_b_c=1 _=2"));
}

TEST(LogFormat, LogfmtValueQuoting) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak", "\"line\\nbreak\""},
        {"tab\there", "\"tab\\there\""},
        {"bell\x07", "\"bell\\u{7}\""},
        {"unicode \xc3\xa9", "\"unicode \xc3\xa9\""},
        {"\xc3\xa9", "\xc3\xa9"},
        {"[::1]:8989", "[::1]:8989"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(logfmt_value(c.in), c.out);
    }
}

TEST(LogFormat, TimestampShape) {
    Record r{Level::error, "t", "m", {}, std::chrono::system_clock::now()};
    EXPECT_THAT(format_logfmt(r),
                MatchesRegex("ts=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z "
                             "level=error target=t message=m"));
}

TEST(LogLevels, Names) {
    EXPECT_EQ(to_string(Level::warn), "warn");
    EXPECT_EQ(to_string(LevelFilter::off), "off");
    EXPECT_EQ(parse_level_filter("TRACE"), LevelFilter::trace);
    EXPECT_EQ(parse_level_filter("warning"), std::nullopt);
    EXPECT_THAT(std::string(to_string(Level::error)), StartsWith("err"));
}

}  // namespace
}  // namespace ravelnet::log

namespace ravelnet::log {
namespace {

TEST(LogSink, StdoutWritesOneFlushedLinePerEvent) {
    Capture keep;  // puts the previous sink back afterwards
    install(Filter(LevelFilter::info), make_stdout_sink(OutputFormat::logfmt));
    ::testing::internal::CaptureStdout();
    info({{"path", "a b"}}, "Loaded topic cofig");
    debug("hidden");
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, MatchesRegex("ts=[^ ]+ level=info target=ravelnet "
                                  "message=\"Loaded topic cofig\" path=\"a b\"\n"));
}

// The reader of standard output goes away (a pipe into `head -1`, a supervisor that exits):
// the line is dropped, nothing else happens, and later lines go out again once there is a
// reader.
TEST(LogSink, StdoutLineWithoutReaderIsDropped) {
    Capture keep;
    const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    install(Filter(LevelFilter::info), make_stdout_sink(OutputFormat::compact));
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
    ::close(fds[1]);
    info("nobody reads this");
    info("nor this");
    ASSERT_GE(::dup2(saved, STDOUT_FILENO), 0);
    ::close(saved);
    std::signal(SIGPIPE, old_pipe);

    ::testing::internal::CaptureStdout();
    info("read again");
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("INFO ravelnet: read again\n"));
}

}  // namespace
}  // namespace ravelnet::log
