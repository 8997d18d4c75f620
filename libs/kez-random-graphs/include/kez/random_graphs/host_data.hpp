#pragma once

// The host's side of a graph with host bindings: the words the host hands
// each host input, drawn from the binding's name so that a graph file
// replays them exactly, and the host outputs to read back.

#include <cstdint>
#include <vector>

#include "kez/package/binding.hpp"
#include "kez/runtime/diagnostic.hpp"
#include "kez/runtime/executable_graph.hpp"

namespace kez::random_graphs {

// Whether the graph moves data to or from the host.
[[nodiscard]] bool has_host_bindings(const runtime::ExecutableGraph& graph);

// The bytes of a binding's flat data: up to the end of its furthest slice.
[[nodiscard]] std::uint64_t flat_bytes(const package::Binding& binding);

// The flat words of a host input binding (as many as its flat data holds).
[[nodiscard]] std::vector<std::uint32_t> host_input_words(const package::Binding& binding);

// The host data of a run of `graph`.
[[nodiscard]] runtime::HostData host_data_of(const runtime::ExecutableGraph& graph);

}  // namespace kez::random_graphs
