#pragma once

// One defect put into a good graph, of a kind the compiler or the packaging
// must refuse with its documented error.

#include <optional>
#include <string>

#include "kez/random_graphs/rng.hpp"
#include "kez/runtime/executable_graph.hpp"

namespace kez::random_graphs::detail {

// The defect's name, or nothing when the graph offers no place for the one
// drawn.
[[nodiscard]] std::optional<std::string> add_defect(runtime::ExecutableGraph& graph, Rng& rng);

}  // namespace kez::random_graphs::detail
