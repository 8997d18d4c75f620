#pragma once

// The order in which one exchange phase moves its data, as the schedule
// compiler documents it: transfers grouped by (source, tensor, bytes),
// groups that share a tile coloured apart (saturation first), colour classes
// run as slots in the first order in which every slot's sources already hold
// their data; when every slot waits on another, the ready groups of the first
// slot that has any run on their own. Written from that description, apart from the compiler's
// code, so that its verdicts (a cycle, a slot starting too late) can be predicted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kez/compiler/model.hpp"

namespace kez::random_graphs::detail {

struct Group {
  std::uint16_t source = 0;
  compiler::TensorId tensor;
  std::uint32_t bytes = 0;
  std::vector<std::uint16_t> destinations;  // ascending, no repeats
};

[[nodiscard]] std::vector<Group> group_transfers(const std::vector<compiler::Transfer>& transfers);

// The colour of every group.
[[nodiscard]] std::vector<std::uint32_t> colour_groups(const std::vector<Group>& groups);

// Whether `tile` holds `tensor` before the phase starts.
using HeldBefore = std::function<bool(compiler::TensorId, std::uint16_t)>;

// Group indices per slot in execution order; nothing when no group can start
// (the transfers wait on each other in a circle).
[[nodiscard]] std::optional<std::vector<std::vector<std::size_t>>> order_slots(
    const std::vector<Group>& groups, const std::vector<std::uint32_t>& colours,
    const HeldBefore& held_before);

}  // namespace kez::random_graphs::detail
