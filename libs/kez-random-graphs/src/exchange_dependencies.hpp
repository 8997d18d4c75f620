#pragma once

// The order in which one exchange phase can move its data, from what the
// schedule means alone: a transfer whose source holds the tensor before the
// phase can go at once; one whose source does not must wait until a
// transfer of the phase has delivered the tensor there. How the compiler
// groups, colours and orders transfers into slots plays no part, so that a
// fault there cannot hide in the answer worked out here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kez/compiler/model.hpp"

namespace kez::random_graphs::detail {

// Whether `tile` holds `tensor` before the phase starts.
using HeldBefore = std::function<bool(compiler::TensorId, std::uint16_t)>;

// The transfers' indices in an order in which every transfer's source holds
// its tensor when it goes (each wave of ready transfers in list order);
// nothing when some transfer waits on data no transfer can deliver.
[[nodiscard]] std::optional<std::vector<std::size_t>> dependency_order(
    const std::vector<compiler::Transfer>& transfers, const HeldBefore& held_before);

}  // namespace kez::random_graphs::detail
