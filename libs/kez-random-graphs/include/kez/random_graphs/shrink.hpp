#pragma once

// Cuts a failing graph down while it still fails the same way: phases,
// transfers, commands, outputs, whole tiles, allocations and initial buffers
// are dropped, and payloads shortened, one piece or one half at a time.

#include <cstddef>
#include <functional>

#include "kez/runtime/executable_graph.hpp"

namespace kez::random_graphs {

using StillFails = std::function<bool(const runtime::ExecutableGraph&)>;

struct ShrinkResult {
  runtime::ExecutableGraph graph;
  std::size_t checks = 0;  // graphs tried
};

// `still_fails` is asked at most `budget` times.
[[nodiscard]] ShrinkResult shrink(runtime::ExecutableGraph graph, const StillFails& still_fails,
                                  std::size_t budget);

// The graph without phase `phase`: later phases move down by one, with the
// staging buffers and lifetimes that name them; the phase's own staging
// buffers go.
[[nodiscard]] runtime::ExecutableGraph without_phase(const runtime::ExecutableGraph& graph,
                                                     std::size_t phase);

}  // namespace kez::random_graphs
