// Command-line checks for the line options, with messages that say what is taken.
#pragma once

#include <CLI/CLI.hpp>

#include <charconv>
#include <string>

#include "common/line_names.h"

namespace tools {

// A rate the driver takes; with `zeroAllowed`, 0 too.
inline CLI::Validator DriverBaud(bool zeroAllowed = false) {
    return CLI::Validator(
        [zeroAllowed](std::string &text) -> std::string {
            unsigned baud = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), baud);
            if (text.empty() || ec != std::errc() || end != text.data() + text.size())
                return "\"" + text + "\" is not a rate";
            return zeroAllowed && baud == 0 ? "" : CheckDriverBaud(baud);
        },
        "");
}

inline CLI::Validator ParityName() {
    return CLI::Validator(
        [](std::string &text) -> std::string { return CheckParityName(text); },
        "");
}

inline CLI::Validator StopBitsName() {
    return CLI::Validator(
        [](std::string &text) -> std::string { return CheckStopBitsName(text); },
        "");
}

// Parses the command line; a wrong one exits with `usageExit`, --help and --version with 0.
// Returns -1 when the program goes on.
inline int Parse(CLI::App &app, int argc, char **argv, int usageExit) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error) == 0 ? 0 : usageExit;
    }
    return -1;
}

} // namespace tools
