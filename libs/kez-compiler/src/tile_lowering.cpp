// Lowering of a whole schedule into one step list per tile: every tile walks
// the same phases and epochs in lock step.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "kez/compiler/allocation_index.hpp"
#include "kez/compiler/schedule.hpp"
#include "log.hpp"
#include "lowering.hpp"

namespace kez::compiler {

namespace {

// Resolves one kernel command's addresses for phase `phase`: the output always goes to the
// tensor's home allocation on the command's tile, while each input goes through
// compute_input_address, which can choose a staging buffer over the home. The first failed lookup
// is returned as is, and input_addresses[i] belongs to inputs[i].
tl::expected<LoweredComputeCommand, CompileError> lower_command(const AllocationIndex& index,
                                                                const KernelCommand& command,
                                                                OpId op, std::size_t phase) {
  const auto output_address = index.home_address(command.output, command.tile);
  if (!output_address) {
    return tl::unexpected(output_address.error());
  }
  std::vector<std::uint32_t> input_addresses;
  input_addresses.reserve(command.inputs.size());
  for (const auto input : command.inputs) {
    const auto address = index.compute_input_address(input, command.tile, phase);
    if (!address) {
      return tl::unexpected(address.error());
    }
    input_addresses.push_back(*address);
  }
  return LoweredComputeCommand{
      .op = op,
      .phase = phase,
      .output = command.output,
      .output_address = *output_address,
      .inputs = command.inputs,
      .input_addresses = std::move(input_addresses),
      .arguments = command.arguments,
      .specialization = command.specialization,
      .metadata = command.metadata,
  };
}

}  // namespace

// Exchanges are lowered for the whole schedule first, then each tile's steps are built phase by
// phase; any error from either stage returns no programs at all.
tl::expected<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const exchange::Topology& topology) const {
  // One index serves both passes; it is a pure function of the allocations.
  const AllocationIndex index(allocations);
  auto lowered = lower_exchange_phases(*this, topology, index);
  if (!lowered) {
    return tl::unexpected(lowered.error());
  }
  // Keyed by schedule phase index, because the lowered list has entries for exchange phases only,
  // so its positions need not match phase indices.
  std::unordered_map<std::size_t, const LoweredExchangePhase*> by_phase;
  for (const auto& phase : *lowered) {
    by_phase.emplace(phase.phase, &phase);
  }

  // Each compute phase's commands, stably sorted by tile, with a cursor that
  // walks forward as the tiles do; saves scanning every command per tile.
  struct TileCommands {
    std::vector<const KernelCommand*> by_tile;
    std::size_t cursor = 0;
  };
  std::vector<TileCommands> compute_commands(phases.size());
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const auto* compute = phases[p].compute()) {
      auto& sorted = compute_commands[p].by_tile;
      for (const auto& command : compute->commands) {
        sorted.push_back(&command);
      }
      // Stable so that commands for one tile keep the order they have in the phase.
      std::stable_sort(
          sorted.begin(), sorted.end(),
          [](const KernelCommand* a, const KernelCommand* b) { return a->tile < b->tile; });
    }
  }

  std::vector<LoweredTileProgram> programs;
  programs.reserve(tile_count);
  // Tiles go in increasing order, which is what lets each phase's cursor only ever move forward
  // across all tiles.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    std::vector<LoweredTileStep> steps;
    steps.reserve(phases.size());
    for (std::size_t p = 0; p < phases.size(); ++p) {
      if (phases[p].exchange() != nullptr) {
        const auto found = by_phase.find(p);
        if (found == by_phase.end()) {
          return tl::unexpected(
              CompileError::graph(fmt::format("missing lowered exchange phase {}", p)));
        }
        const auto& epochs = found->second->epochs;
        for (std::size_t e = 0; e < epochs.size(); ++e) {
          // Every tile takes one step per epoch, even a tile that no transfer touches, so all
          // tiles stay in step through the exchange.
          steps.push_back(LoweredTileStep{
              LoweredTileStep::Exchange{.phase = p, .epoch = e, .row = epochs[e].row_for(tile)}});
        }
        continue;
      }
      const auto& compute = *phases[p].compute();
      auto& commands = compute_commands[p];
      // Moves past commands of lower tiles so the cursor rests on this tile's first command, if it
      // has one.
      while (commands.cursor < commands.by_tile.size() &&
             commands.by_tile[commands.cursor]->tile < tile) {
        ++commands.cursor;
      }
      bool any = false;
      for (; commands.cursor < commands.by_tile.size() &&
             commands.by_tile[commands.cursor]->tile == tile;
           ++commands.cursor) {
        auto lowered_command =
            lower_command(index, *commands.by_tile[commands.cursor], compute.op, p);
        if (!lowered_command) {
          return tl::unexpected(lowered_command.error());
        }
        steps.push_back(LoweredTileStep{std::move(*lowered_command)});
        any = true;
      }
      // A tile without commands in this phase still gets an IdleCompute step, so each compute
      // phase leaves at least one step on every tile.
      if (!any) {
        steps.push_back(
            LoweredTileStep{LoweredTileStep::IdleCompute{.op = compute.op, .phase = p}});
      }
    }
    programs.push_back(LoweredTileProgram{.tile = tile, .steps = std::move(steps)});
  }

  log.info("lowered per-tile programs", {{"tiles", programs.size()}});
  return programs;
}

}  // namespace kez::compiler
