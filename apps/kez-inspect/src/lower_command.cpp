/*
 * Implements `lower`: it makes a case and lowers its schedule against the k910 topology. It prints
 * either every exchange phase (cost, then epochs of per-tile word rows) or one logical tile's step
 * list, as text or as one JSON line. LowerArgs lives in a shared pointer that CLI11 fills and the
 * callback reads. Every failure goes through fail, which writes one line to err and sets exit code
 * 1, and then nothing is printed on out.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "commands.hpp"
#include "kez/acceptance/acceptance.hpp"
#include "kez/base/hex.hpp"
#include "options.hpp"

namespace kez::inspect {
namespace {

using compiler::LoweredExchangePhase;
using compiler::LoweredTileStep;

struct LowerArgs {
  std::string name;
  // Empty when --tile is not given, which selects the all-phases view.
  std::optional<std::uint16_t> tile;
  bool json = false;
};

void fail(const std::string& message, Output& output) {
  output.err << message << '\n';
  output.exit_code = 1;
}

// Each word is printed with a leading space as 0x and eight hex digits. For example, {1, 255}
// gives " 0x00000001 0x000000ff", because the width of 10 includes the "0x".
std::string words_text(const std::vector<std::uint32_t>& words) {
  std::string text;
  for (const auto word : words) {
    text += fmt::format(" {:#010x}", word);
  }
  return text;
}

void print_phases(const std::vector<LoweredExchangePhase>& phases, bool json, Output& output) {
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& phase : phases) {
      nlohmann::json epochs = nlohmann::json::array();
      for (const auto& epoch : phase.epochs) {
        nlohmann::json rows = nlohmann::json::object();
        for (const auto& [tile, words] : epoch.tile_rows) {
          // JSON object keys must be strings, so tile numbers are stringified. nlohmann::json
          // objects then order the keys as strings, so "10" comes before "9".
          rows[std::to_string(tile)] = words;
        }
        epochs.push_back({{"tile_rows", rows}});
      }
      list.push_back({{"phase", phase.phase},
                      {"cost",
                       {{"estimated_cycles", phase.cost.estimated_cycles},
                        {"payload_words", phase.cost.payload_words},
                        {"launches", phase.cost.launches}}},
                      {"epochs", epochs}});
    }
    output.out << nlohmann::json{{"exchange_phases", list}}.dump() << '\n';
    return;
  }
  for (const auto& phase : phases) {
    output.out << fmt::format("phase {}: {} cycles, {} payload words, {} launches, {} epochs\n",
                              phase.phase, phase.cost.estimated_cycles, phase.cost.payload_words,
                              phase.cost.launches, phase.epochs.size());
    // The text view numbers epochs by position, while the JSON gives only their order.
    for (std::size_t e = 0; e < phase.epochs.size(); ++e) {
      output.out << fmt::format("  epoch {}: {} groups, {} tiles\n", e,
                                phase.epochs[e].groups.size(), phase.epochs[e].tile_rows.size());
      for (const auto& [tile, words] : phase.epochs[e].tile_rows) {
        output.out << fmt::format("    tile {}:{}\n", tile, words_text(words));
      }
    }
  }
}

nlohmann::json step_json(const LoweredTileStep& step) {
  if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.kind)) {
    return {{"kind", "exchange"},
            {"phase", exchange->phase},
            {"epoch", exchange->epoch},
            {"row", exchange->row}};
  }
  if (const auto* idle = std::get_if<LoweredTileStep::IdleCompute>(&step.kind)) {
    return {{"kind", "idle_compute"}, {"phase", idle->phase}, {"op", idle->op.value}};
  }
  // Steps that are neither Exchange nor IdleCompute are read as Compute.
  const auto& command = std::get<LoweredTileStep::Compute>(step.kind);
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto input : command.inputs) {
    inputs.push_back(input.value);
  }
  return {{"kind", "compute"},
          {"phase", command.phase},
          {"op", command.op.value},
          {"operation", command.specialization.operation},
          {"role", command.specialization.role},
          {"output", command.output.value},
          {"output_address", command.output_address},
          {"inputs", inputs},
          {"input_addresses", command.input_addresses},
          {"arguments", command.arguments}};
}

std::string step_text(const LoweredTileStep& step) {
  if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.kind)) {
    return fmt::format("exchange phase {} epoch {}:{}", exchange->phase, exchange->epoch,
                       words_text(exchange->row));
  }
  if (const auto* idle = std::get_if<LoweredTileStep::IdleCompute>(&step.kind)) {
    return fmt::format("idle compute phase {} op {}", idle->phase, idle->op.value);
  }
  const auto& command = std::get<LoweredTileStep::Compute>(step.kind);
  std::string inputs;
  for (std::size_t i = 0; i < command.inputs.size(); ++i) {
    // Each input is paired with its address by index. For example, inputs 3 and 4 print as "3@A,
    // 4@B", where A and B are their addresses in base::hex form.
    inputs += fmt::format("{}{}@{}", i == 0 ? "" : ", ", command.inputs[i].value,
                          base::hex(command.input_addresses[i]));
  }
  return fmt::format("compute phase {} op {}: {} ({}) -> {}@{}", command.phase, command.op.value,
                     command.specialization.operation, inputs, command.output.value,
                     base::hex(command.output_address));
}

void run_lower(const LowerArgs& args, Output& output) {
  const auto made = output.cases.make(args.name);
  if (!made) {
    fail(made.error().message, output);
    return;
  }
  const auto& schedule = made->graph.schedule;
  const auto topology = exchange::Topology::k910();

  if (!args.tile) {
    const auto lowered = schedule.lower_exchanges(topology);
    if (!lowered) {
      fail(lowered.error().message(), output);
      return;
    }
    print_phases(*lowered, args.json, output);
    return;
  }

  const auto tile = *args.tile;
  // The schedule's tile count is checked before lowering, so an out-of-range tile fails without
  // lowering every tile. This is the only check before (*programs)[tile].
  if (tile >= schedule.tile_count) {
    fail(fmt::format("tile {} is outside the schedule's {} tiles", tile, schedule.tile_count),
         output);
    return;
  }
  const auto programs = schedule.lower_tile_programs(topology);
  if (!programs) {
    fail(programs.error().message(), output);
    return;
  }
  const auto& program = (*programs)[tile];
  if (args.json) {
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& step : program.steps) {
      steps.push_back(step_json(step));
    }
    output.out << nlohmann::json{{"tile", program.tile}, {"steps", steps}}.dump() << '\n';
    return;
  }
  output.out << fmt::format("tile {}: {} steps\n", program.tile, program.steps.size());
  for (const auto& step : program.steps) {
    output.out << "  " << step_text(step) << '\n';
  }
}

}  // namespace

void register_lower_command(CLI::App& app, Output& output) {
  auto* command =
      app.add_subcommand("lower", "Lowered exchange programs or one tile's step list of a case");
  auto args = std::make_shared<LowerArgs>();
  add_case_option(*command, args->name, output.cases);
  // The parse step limits --tile to the range 0 to kLastTile. The case's own tile count is only
  // known in run_lower, which checks it there.
  add_number_option<std::uint16_t>(*command, "--tile", args->tile, 0, kLastTile,
                                   "Logical tile whose step list to print");
  command->add_flag("--json", args->json, "Print JSON");
  // `output` is captured by reference, so it must outlive the app's parse.
  command->callback([args, &output] { run_lower(*args, output); });
}

}  // namespace kez::inspect
