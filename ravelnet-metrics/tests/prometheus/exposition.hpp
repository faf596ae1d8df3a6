/*
 * Splits exposition text line by line into a map from family name to help, type and samples,
 * keeping values as strings so that tests can compare them without rounding.
 */
#pragma once
// A small reader of the Prometheus text exposition, enough to check what the exporter shows.
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace ravelnet::testing {

struct ShownFamily {
    std::string help;
    std::string type;
    // Sample key: the label part as written ("" or `{name="value"}`), value as written.
    std::map<std::string, std::string> samples;
};

using Exposition = std::map<std::string, ShownFamily>;

inline Exposition parse_exposition(const std::string& text) {
    Exposition out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            const auto rest = line.substr(7);
            // A HELP line without text has no space after the name; the name is then the whole
            // rest and the help stays empty.
            const auto space = rest.find(' ');
            out[rest.substr(0, space)].help =
                space == std::string::npos ? "" : rest.substr(space + 1);
        } else if (line.rfind("# TYPE ", 0) == 0) {
            const auto rest = line.substr(7);
            const auto space = rest.find(' ');
            out[rest.substr(0, space)].type = rest.substr(space + 1);
        } else if (!line.empty()) {
            // Splits at the last space, because a label value may contain spaces: `x{a="b c"} 5`
            // gives the series `x{a="b c"}` and the value `5`.
            const auto value_at = line.rfind(' ');
            const auto series = line.substr(0, value_at);
            const auto brace = series.find('{');
            const auto name = series.substr(0, brace);
            const auto labels = brace == std::string::npos ? "" : series.substr(brace);
            auto& family = out[name];
            // The map would silently overwrite a repeated series, so a duplicate is reported
            // before it is stored.
            EXPECT_EQ(family.samples.count(labels), 0u) << "sample shown twice: " << line;
            family.samples[labels] = line.substr(value_at + 1);
        }
    }
    return out;
}

}  // namespace ravelnet::testing
