#pragma once

// Shared between the two lowering passes so that the tile-program lowering
// can reuse its allocation index for the exchange lowering.

#include "kez/compiler/allocation_index.hpp"
#include "kez/compiler/schedule.hpp"

namespace kez::compiler {

// Schedule::lower_exchanges with an index of the schedule's allocations.
[[nodiscard]] tl::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchange_phases(
    const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index);

}  // namespace kez::compiler
