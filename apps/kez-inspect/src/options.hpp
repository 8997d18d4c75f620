#pragma once

// The options of kez-inspect's commands. A value outside its option's range is
// a usage error (CLI::ValidationError) naming the option and what it accepts,
// raised while the command line is parsed, before any command runs.

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kez/acceptance/acceptance.hpp"
#include "kez/acceptance/cases.hpp"
#include "kez/cli/numbers.hpp"

namespace kez::inspect {

// Logical and physical tiles of k910 both run from 0 to this.
inline constexpr std::uint16_t kLastTile = kez::acceptance::kTileCount - 1;

using cli::add_number_list_option;
using cli::add_number_option;
using cli::parse_number;

// The required `--case NAME`, one of the cases of `cases`.
inline CLI::Option* add_case_option(CLI::App& command, std::string& name,
                                    const acceptance::CaseRegistry& cases) {
  const std::string names = fmt::format("{}", fmt::join(cases.names(), ", "));
  return command
      .add_option_function<std::string>(
          "--case",
          [&name, &cases, names](const std::string& text) {
            if (!cases.contains(text)) {
              throw CLI::ValidationError(
                  fmt::format("--case must be one of: {} (got '{}')", names, text));
            }
            name = text;
          },
          "Acceptance case: " + names)
      ->type_name("CASE")
      ->required();
}

}  // namespace kez::inspect
