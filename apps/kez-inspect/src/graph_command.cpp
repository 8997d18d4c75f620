/*
 * Implements `graph`: it makes the named case from the Output's registry, counts its schedule's
 * phases, exchange phases, allocations and initial buffers, and lists its outputs. The result is
 * one JSON line or a few text lines. The option values sit in shared pointers captured by the
 * callback, so they outlive register_graph_command; CLI11 fills them before the callback runs. A
 * case that cannot be made writes its error line, sets exit code 1 and prints nothing on out.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "commands.hpp"
#include "kez/acceptance/acceptance.hpp"
#include "options.hpp"

namespace kez::inspect {
namespace {

void run_graph(const std::string& name, bool json, Output& output) {
  const auto made = output.cases.make(name);
  if (!made) {
    output.err << made.error().message << '\n';
    output.exit_code = 1;
    return;
  }
  const auto& graph = made->graph;
  std::size_t exchange_phases = 0;
  for (const auto& phase : graph.schedule.phases) {
    // For example, three phases of which one has an exchange print as "3 phases (1 exchange)".
    exchange_phases += phase.exchange() != nullptr ? 1U : 0U;
  }
  nlohmann::json outputs = nlohmann::json::array();
  for (const auto& binding : graph.outputs) {
    outputs.push_back(binding.name);
  }

  // The JSON carries output names only, while the text also gives each output's slice count.
  if (json) {
    output.out << nlohmann::json{{"tile_count", graph.schedule.tile_count},
                                 {"phases", graph.schedule.phases.size()},
                                 {"exchange_phases", exchange_phases},
                                 {"allocations", graph.schedule.allocations.size()},
                                 {"initial_buffers", graph.initial_buffers.size()},
                                 {"outputs", outputs}}
                      .dump()
               << '\n';
    return;
  }
  output.out << fmt::format(
      "case {}: {} tiles, {} phases ({} exchange), {} allocations, {} initial buffers\n", name,
      graph.schedule.tile_count, graph.schedule.phases.size(), exchange_phases,
      graph.schedule.allocations.size(), graph.initial_buffers.size());
  output.out << "outputs:\n";
  for (const auto& binding : graph.outputs) {
    output.out << fmt::format("  {} ({} slices)\n", binding.name, binding.slices.size());
  }
}

}  // namespace

void register_graph_command(CLI::App& app, Output& output) {
  auto* command = app.add_subcommand("graph", "Summary of an acceptance case's executable graph");
  auto name = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  add_case_option(*command, *name, output.cases);
  command->add_flag("--json", *json, "Print JSON");
  command->callback([name, json, &output] { run_graph(*name, *json, output); });
}

}  // namespace kez::inspect
