#pragma once
// Daemon command lines for tests: the words after the program name.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "daemon/cli.hpp"

namespace ravelnet::daemon::testing {

inline std::vector<std::string> argv_of(std::initializer_list<const char*> words) {
    std::vector<std::string> args{"ravelnet-private"};
    args.insert(args.end(), words.begin(), words.end());
    return args;
}

// A command line that must parse.
inline Cli parse_ok(std::initializer_list<const char*> words) {
    auto cli = Cli::try_parse(argv_of(words));
    EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().err);
    return cli ? std::move(*cli) : Cli{};
}

}  // namespace ravelnet::daemon::testing
