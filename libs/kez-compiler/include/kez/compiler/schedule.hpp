#pragma once

// A schedule: the phases of one program run on the tile array and the tensor
// regions they use, with the lowering into per-tile programs.

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <vector>

#include "kez/compiler/error.hpp"
#include "kez/compiler/lowered.hpp"
#include "kez/compiler/model.hpp"
#include "kez/exchange/topology.hpp"

namespace kez::compiler {

struct Schedule {
  std::vector<Layout> layouts;                       // carried through
  std::vector<Phase> phases;                         // execution order; position = phase index
  std::vector<Allocation> allocations;               // order matters: lookups take the first match
  std::map<std::uint16_t, std::uint32_t> peak_sram;  // carried through
  std::uint16_t tile_count = 0;

  // One lowered phase per exchange phase, in phase order.
  [[nodiscard]] tl::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
      const exchange::Topology& topology) const;

  // One step list per logical tile 0 .. tile_count - 1.
  [[nodiscard]] tl::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
      const exchange::Topology& topology) const;

  bool operator==(const Schedule&) const = default;
};

}  // namespace kez::compiler
