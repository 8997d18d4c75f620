/*
 * Assembles the harness's help text from fixed paragraphs around two generated entries: the
 * KEZ_GRAPH_TEST entry, listing the registry's case names, and the KEZ_SIM_FAULTS entry, listing
 * the syntax of each fault the simulated card describes. Both generated entries go through
 * variable_lines, which wraps their words under the description column that the hand-written
 * entries use, so the environment list reads as one table.
 */
#include "help.hpp"

#include "kez/sim/card.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

namespace kez::hardware_e2e {

namespace {

constexpr std::string_view kBeforeCases = R"(Usage: kez-hardware-e2e

Builds the device kernels with the SDK, packages one acceptance case over the
1472 tiles of a k910 card, loads and runs it on the card and compares every
word read back. Progress is reported as log events on standard output; a
failure is one message on standard error.

Environment:
  SORVEL_SDK_ENABLED  SDK root: bin/sovc, bin/sov-objdump (required)
  KEZ_CONFIG          captured device configuration file (required)
  KEZ_BOOTLOADER      tile bootloader file (default: bin/kez/tile_bootloader_kez2.elf
                      under the SDK root)
  KEZ_DEVICE          device file (default: /dev/kez0); sim:k910 is the simulated card
)";

constexpr std::string_view kAfterFaults =
    R"(  KEZ_SIM_TRACE       file the simulated card writes a trace of the run to (trace-event
                      JSON for Perfetto or chrome://tracing; see its README)
  KEZ_SIM_TRACE_TILES tiles the trace follows, e.g. 0-3,17,1400-1471 or all (default:
                      the tiles of the case's outputs and the tiles that send to them)
  SPDLOG_LEVEL        log filter, e.g. info,kez_runtime=debug (default: info)
  KEZ_LOG_FORMAT      json for one JSON object per line
  KEZ_REPORT          write a JUnit XML report of the run to this file (empty: none)

A passing run ends with the log line "acceptance case passed" (the case, the
outputs and words compared, the wall time).

Exit status:
  0  passed
  1  the card answered and a result differs
  2  usage or environment: an argument, variable, file or work directory, or a
     KEZ_REPORT file that cannot be written
  3  a kernel build or the packaging failed, or the runtime refused the
     application before running it
  4  the device failed: open, load, timeout, a run that never completes
)";

// Each wrapped line starts with this indent, so its width is the column the wrapped words start
// at.
constexpr std::string_view kIndent = "                      ";
// A word that would carry a line past 88 characters starts a new line.
constexpr std::size_t kWidth = 88;

// A variable's description: `words` after its name, wrapped under the
// descriptions' column.
std::string variable_lines(std::string_view variable, const std::vector<std::string>& words) {
  // The name is padded to 20 columns after a two-space margin; a longer name is not cut and pushes
  // its first word right.
  std::string text = fmt::format("  {:<20}", variable);
  std::size_t line = text.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Greedy wrapping: a later word stays on the line if a space and the word keep it within
    // kWidth, else moves to a new indented line; the first word never wraps. At column 85 a
    // 3-letter word needs 85 + 1 + 3 = 89 > 88 and moves down.
    if (i != 0 && line + 1 + words[i].size() > kWidth) {
      text += "\n";
      text += kIndent;
      line = kIndent.size();
    } else if (i != 0) {
      text += " ";
      ++line;
    }
    text += words[i];
    line += words[i].size();
  }
  return text + "\n";
}

// The case names, "all (default)" first and "or" before the last.
std::string case_lines(const acceptance::CaseRegistry& cases) {
  std::vector<std::string> words;
  const auto names = cases.names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string word(names[i]);
    if (names[i] == "all") {
      word += " (default)";
    }
    // For names a, all, b this gives "a,", "all (default) or" and "b": commas before the last two,
    // " or" on the one before last, nothing on the last; a single name gets neither.
    if (i + 2 < names.size()) {
      word += ",";
    } else if (i + 2 == names.size()) {
      word += " or";
    }
    words.push_back(std::move(word));
  }
  return variable_lines("KEZ_GRAPH_TEST", words);
}

// The faults the simulated card injects, as its own table writes them.
std::string fault_lines() {
  std::vector<std::string> words{"faults",          "the",  "simulated", "card",    "injects,",
                                 "comma-separated", "(see", "its",       "README):"};
  const auto faults = sim::fault_descriptions();
  for (std::size_t i = 0; i < faults.size(); ++i) {
    // Each fault's syntax, with a comma after all but the last.
    words.push_back(faults[i].syntax + (i + 1 < faults.size() ? "," : ""));
  }
  return variable_lines("KEZ_SIM_FAULTS", words);
}

}  // namespace

std::string help_text(const acceptance::CaseRegistry& cases) {
  // The generated entries sit between KEZ_DEVICE and KEZ_SIM_TRACE, in that order.
  return fmt::format("{}{}{}{}", kBeforeCases, case_lines(cases), fault_lines(), kAfterFaults);
}

}  // namespace kez::hardware_e2e
