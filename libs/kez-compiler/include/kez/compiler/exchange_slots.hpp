#pragma once

// The first half of lowering one exchange phase: group its transfers, colour
// conflicting groups into different time slots and order the slots so that a
// tile forwards data only after it has received it.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kez/compiler/allocation_index.hpp"
#include "kez/compiler/error.hpp"
#include "kez/compiler/model.hpp"

namespace kez::compiler {

// One source tile sending one tensor region to one or more tiles.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  std::vector<std::uint16_t> destinations;  // ascending, no repeats
  bool operator==(const PendingGroup&) const = default;
};

// Transfers with the same source, tensor and size form one group, in order of
// first appearance.
[[nodiscard]] std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers);

// Saturation-first greedy colouring of the groups' conflict graph: colour i
// belongs to group i. Colours are 0, 1, 2, ... with no gaps.
[[nodiscard]] tl::expected<std::vector<std::uint32_t>, CompileError> colour_groups(
    std::span<const PendingGroup> groups);

// Groups per slot (slot c = the groups of colour c, in group order), slots in
// execution order for exchange phase `phase`.
[[nodiscard]] tl::expected<std::vector<std::vector<std::size_t>>, CompileError> order_slots(
    std::span<const PendingGroup> groups, std::span<const std::uint32_t> colours,
    const AllocationIndex& index, std::size_t phase);

}  // namespace kez::compiler
