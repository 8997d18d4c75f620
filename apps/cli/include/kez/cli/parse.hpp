#pragma once

// How every program of the stack answers its command line: help goes to
// standard output with status 0; a mistake is one line on standard error,
// "{program}: {what is wrong}; see '{command} --help'", with status 2.

#include <CLI/CLI.hpp>

#include <optional>
#include <ostream>
#include <string>

namespace kez::cli {

inline constexpr int kExitUsage = 2;

// The one line for a command-line mistake (without its line break).
[[nodiscard]] std::string usage_line(const std::string& program, const std::string& message,
                                     const std::string& command);

// Parses the command line into `app`. Nothing when the program should go on;
// otherwise the exit status after help went to `out` (0) or a mistake to
// `err` (kExitUsage).
[[nodiscard]] std::optional<int> parse(CLI::App& app, int argc, char** argv, std::ostream& out,
                                       std::ostream& err);

}  // namespace kez::cli
