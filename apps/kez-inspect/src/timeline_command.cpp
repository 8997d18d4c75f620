/*
 * Implements the "timeline" subcommand, which draws one exchange phase of a case as SVG.
 * Registration stores the case, --phase, --tiles and --output values in a shared TimelineArgs, and
 * the callback runs run_timeline after parsing. run_timeline builds the named case and checks the
 * phase against the schedule's exchange phases. It then lowers every tile's program for the k910
 * topology, collects each tile's epoch-0 exchange row for that phase and passes the rows to
 * build_timeline. draw_timeline turns the result into SVG, which goes to standard output or a
 * file. Failures after parsing go to output.err with exit code 1, while bad option values throw
 * CLI validation errors.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "commands.hpp"
#include "kez/acceptance/acceptance.hpp"
#include "kez/base/file_io.hpp"
#include "options.hpp"
#include "timeline.hpp"
#include "timeline_picture.hpp"

namespace kez::inspect {
namespace {

using compiler::LoweredTileStep;

// Filled in by the CLI. An absent `tiles` means drawing the tiles that take part, and an absent
// `output_path` means standard output.
struct TimelineArgs {
  std::string name;
  std::string phase;
  std::optional<std::vector<std::uint16_t>> tiles;
  std::optional<std::string> output_path;
};

// Reports a failure found after parsing; callers return right after it so nothing is printed to
// output.out.
void fail(const std::string& message, Output& output) {
  output.err << message << '\n';
  output.exit_code = 1;
}

// "N" or "A-B", comma-separated, tiles 0..1471; repeats keep their first place.
std::vector<std::uint16_t> parse_tiles(const std::vector<std::string>& items) {
  // Every bad item throws this error quoting the item; an empty quote is used when the items name
  // no tile at all.
  const auto mistake = [](const std::string& text) {
    return CLI::ValidationError(fmt::format(
        "--tiles must be logical tiles from 0 to {} or ranges A-B of them, comma-separated "
        "(got '{}')",
        kLastTile, text));
  };
  std::vector<std::uint16_t> tiles;
  std::set<std::uint16_t> seen;
  for (const auto& item : items) {
    // The search starts at position 1, so a leading '-' stays part of the first number instead of
    // being taken as a range. For "5-8" the dash is at 1, giving first 5 and last 8; for "7" there
    // is no dash and last equals first.
    const auto dash = item.find('-', 1);
    const auto first = parse_number<std::uint16_t>(item.substr(0, dash));
    const auto last =
        dash == std::string::npos ? first : parse_number<std::uint16_t>(item.substr(dash + 1));
    // Rejects halves that do not parse, reversed ranges such as "8-5", and any tile above
    // kLastTile. After this check first <= last <= kLastTile holds, so the loop below is bounded.
    if (!first || !last || *first > *last || *last > kLastTile) {
      throw mistake(item);
    }
    // Expands the range in order and keeps only the first appearance of each tile. For "3,1-4" the
    // result is 3, 1, 2, 4, because the second 3 is already in `seen`.
    for (std::uint32_t tile = *first; tile <= *last; ++tile) {
      if (seen.insert(static_cast<std::uint16_t>(tile)).second) {
        tiles.push_back(static_cast<std::uint16_t>(tile));
      }
    }
  }
  // Reached when no item added a tile, for example when no items were given.
  if (tiles.empty()) {
    throw mistake("");
  }
  return tiles;
}

// The exchange phase `text` names in `schedule`, or a usage error listing them.
std::size_t checked_phase(const std::string& text, const std::string& name,
                          const compiler::Schedule& schedule) {
  // Indices of the phases that carry an exchange, in schedule order; the error message lists these
  // indices.
  std::vector<std::size_t> exchanges;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (schedule.phases[p].exchange() != nullptr) {
      exchanges.push_back(p);
    }
  }
  const auto phase = parse_number<std::size_t>(text);
  // A value that is not a number and a number naming a non-exchange phase are rejected alike. With
  // phases 0 and 3 exchanging, "1" fails with "0, 3", and a schedule without exchanges says "it
  // has none".
  if (!phase || std::find(exchanges.begin(), exchanges.end(), *phase) == exchanges.end()) {
    throw CLI::ValidationError(fmt::format(
        "--phase must be an exchange phase of case {}: {} (got '{}')", name,
        exchanges.empty() ? "it has none" : fmt::format("{}", fmt::join(exchanges, ", ")), text));
  }
  return *phase;
}

void run_timeline(const TimelineArgs& args, Output& output) {
  const auto made = output.cases.make(args.name);
  if (!made) {
    fail(made.error().message, output);
    return;
  }
  const auto& schedule = made->graph.schedule;
  // Throws a validation error for a bad phase rather than calling fail, so the error is reported
  // as a usage error.
  const std::size_t phase = checked_phase(args.phase, args.name, schedule);
  const auto topology = exchange::Topology::k910();
  const auto programs = schedule.lower_tile_programs(topology);
  if (!programs) {
    fail(programs.error().message(), output);
    return;
  }
  // A phase lowers to one epoch at most; its rows are the tiles' programs.
  std::map<std::uint16_t, std::vector<std::uint32_t>> rows;
  for (const auto& program : *programs) {
    for (const auto& step : program.steps) {
      const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.kind);
      // Only epoch 0 of the chosen phase is taken. If a tile had several matching steps, the last
      // one's row would stand, since each match overwrites rows[tile].
      if (exchange != nullptr && exchange->phase == phase && exchange->epoch == 0) {
        rows[program.tile] = exchange->row;
      }
    }
  }
  const Timeline timeline = build_timeline(rows, topology);

  // Counts the tiles that take part, not the tiles drawn, and says "tile" only when exactly one
  // takes part.
  const std::string heading =
      fmt::format("Case {}, exchange phase {}: {} tile{} take part", args.name, phase,
                  timeline.active.size(), timeline.active.size() == 1 ? "" : "s");
  // By default the active tiles are drawn in ascending order. draw_timeline keeps only the first
  // kTimelineRowLimit tiles and notes how many were cut.
  const std::string svg =
      draw_timeline(timeline, args.tiles.value_or(timeline.active), topology, heading);

  if (!args.output_path) {
    output.out << svg;
    return;
  }
  // Views the SVG text as bytes for write_file without copying. A write error is reported through
  // fail, and nothing goes to standard output.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(svg.data());
  if (auto written = base::write_file(*args.output_path, {bytes, svg.size()}); !written) {
    fail(written.error(), output);
  }
}

}  // namespace

// The options are kept in a shared_ptr because the --tiles function and the callback both use them
// after this function returns.
void register_timeline_command(CLI::App& app, Output& output) {
  auto* command = app.add_subcommand(
      "timeline", "Draw one exchange phase of a case as an SVG timeline, a row per tile");
  auto args = std::make_shared<TimelineArgs>();
  add_case_option(*command, args->name, output.cases);
  command->add_option("--phase", args->phase, "Exchange phase (its index among the case's phases)")
      ->type_name("NUMBER")
      ->required();
  // The ',' delimiter splits "1,3-5" into "1" and "3-5" before parse_tiles sees them. A
  // ValidationError thrown inside the option function fails parsing before run_timeline runs.
  command
      ->add_option_function<std::vector<std::string>>(
          "--tiles",
          [args](const std::vector<std::string>& items) { args->tiles = parse_tiles(items); },
          fmt::format("Logical tiles to draw, in order: N or A-B, comma-separated, 0..{} "
                      "(default: the tiles taking part); the first {} are drawn",
                      kLastTile, kTimelineRowLimit))
      ->delimiter(',')
      ->type_name("LIST");
  command
      ->add_option("-o,--output", args->output_path,
                   "Write the SVG to FILE (default: standard output)")
      ->type_name("FILE");
  // Captures `output` by reference, so the Output must outlive the app that runs the callback.
  command->callback([args, &output] { run_timeline(*args, output); });
}

}  // namespace kez::inspect
