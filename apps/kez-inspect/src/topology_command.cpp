/*
 * Implements the "topology" subcommand, which prints the k910 logical-to-physical tile map. It
 * prints either JSON with the map under "tiles" or a table with one line per logical tile.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "kez/base/hex.hpp"
#include "kez/exchange/topology.hpp"

namespace kez::inspect {
namespace {

void run_topology(bool json, Output& output) {
  const auto topology = kez::exchange::Topology::k910();
  if (json) {
    output.out << nlohmann::json{{"tiles", topology.logical_to_physical}}.dump() << '\n';
    return;
  }
  output.out << fmt::format("k910: {} tiles\nlogical  physical\n", topology.tile_count());
  for (std::size_t logical = 0; logical < topology.tile_count(); ++logical) {
    const std::uint16_t physical = topology.logical_to_physical[logical];
    // Each physical tile appears both in decimal and in hex.
    output.out << fmt::format("{:>7}  {:>8}  ({})\n", logical, physical, kez::base::hex(physical));
  }
}

}  // namespace

void register_topology_command(CLI::App& app, Output& output) {
  auto* command = app.add_subcommand("topology", "Physical tile of every logical tile of k910");
  auto json = std::make_shared<bool>(false);
  // The flag is held in a shared_ptr so the callback can still read it after registration returns.
  command->add_flag("--json", *json, "Print JSON");
  command->callback([json, &output] { run_topology(*json, output); });
}

}  // namespace kez::inspect
