#pragma once

// Seeded executable graphs over the k910 tiles: permutations, multicasts
// with relays, gathers and scatters, forwarding from earlier phases and
// reduction trees with add_u32, their tensors placed at random in the
// memory the runtime leaves free. A seed names one graph.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kez/runtime/executable_graph.hpp"

namespace kez::random_graphs {

struct GeneratorOptions {
  // Upper bound of the graph's phases, exchange and compute together.
  std::size_t max_phases = 16;
  // Upper bound of the words the outputs read back.
  std::size_t max_output_words = 2048;
  // Out of 100 graphs, how many carry one defect the stack must refuse.
  unsigned invalid_percent = 15;
};

struct GeneratedGraph {
  std::uint64_t seed = 0;
  // What went into the graph, for reports ("permutation(12 tiles, 3 words) ...").
  std::string recipe;
  // Set when the graph carries a defect on purpose.
  std::string defect;
  runtime::ExecutableGraph graph;
};

// A graph whose outputs the graph alone fixes and which the stack must run
// (or, for a defective one, refuse with its documented error).
[[nodiscard]] GeneratedGraph generate_graph(std::uint64_t seed,
                                            const GeneratorOptions& options = {});

}  // namespace kez::random_graphs
