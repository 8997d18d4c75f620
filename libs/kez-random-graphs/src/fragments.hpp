#pragma once

// The pieces a random graph is made of. Each adds its transfers to one
// exchange phase (or its commands to one compute phase), its tensors and
// buffers, and the regions worth reading back.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "graph_builder.hpp"

namespace kez::random_graphs::detail {

// Tiles pass one-word sums up a tree of random shape, one level per
// exchange and compute phase pair.
struct Reduction {
  std::vector<std::uint16_t> active;
  std::map<std::uint16_t, Held> partial;  // each tile's running sum
};

void add_permutation(GraphBuilder& builder, std::size_t phase, unsigned scale);
void add_multicast(GraphBuilder& builder, std::size_t phase, unsigned scale);
void add_gather(GraphBuilder& builder, std::size_t phase, unsigned scale);
void add_scatter(GraphBuilder& builder, std::size_t phase, unsigned scale);
// Sends on what a tile received in an earlier phase and still holds.
void add_forward(GraphBuilder& builder, std::size_t phase, unsigned scale);
// Additions on tiles' homes and on staging buffers whose life ends here.
void add_compute(GraphBuilder& builder, std::size_t phase);

// Host inputs and outputs on a few tiles whose receive window the host
// exchange may use (theirs and their xreq tiles'): inputs staged into homes
// or read straight into the window, outputs from homes and from what the
// inputs delivered. Added last, once every fragment has placed its memory.
void add_host_bindings(GraphBuilder& builder);

Reduction start_reduction(GraphBuilder& builder);
void add_reduction_level(GraphBuilder& builder, Reduction& reduction, std::size_t exchange,
                         std::size_t compute);

}  // namespace kez::random_graphs::detail
