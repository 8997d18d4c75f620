#pragma once

// A small graph with every kind of piece the generator uses: a multicast
// with a relay, a transfer into a staging buffer that an addition reads,
// and two outputs.

#include "kez/exchange/topology.hpp"
#include "kez/runtime/executable_graph.hpp"

namespace kez::random_graphs::test {

inline runtime::ExecutableGraph small_graph() {
  using compiler::Allocation;
  using compiler::AllocationKind;
  using compiler::TensorId;
  const auto home = [](std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t size) {
    return Allocation{AllocationKind::home(),      TensorId{tensor}, tile, address, size, 0,
                      compiler::kUnboundedLifetime};
  };
  const auto staging = [](std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                          std::uint32_t size, std::size_t until) {
    return Allocation{AllocationKind::staging(0), TensorId{tensor}, tile, address, size, 0, until};
  };
  runtime::ExecutableGraph graph;
  auto& schedule = graph.schedule;
  schedule.tile_count = 1472;
  // Tensor 0 goes from tile 3 to 5 and 9, and 9 forwards it to 12; tensor 1
  // goes from 5 to 3, where tile 3 adds it to tensor 2.
  schedule.phases.push_back(compiler::Phase{compiler::Phase::Exchange{{
      {TensorId{0}, 8, 3, 5},
      {TensorId{0}, 8, 3, 9},
      {TensorId{0}, 8, 9, 12},
      {TensorId{1}, 4, 5, 3},
  }}});
  schedule.phases.push_back(compiler::Phase{compiler::Phase::Compute{
      compiler::OpId{1},
      {compiler::KernelCommand{
          3, {TensorId{2}, TensorId{1}}, TensorId{2}, {}, {"add_u32", {1}, "sum", 4, 1}, {}}}}});
  schedule.allocations = {
      home(0, 3, 0x60000, 8),        staging(0, 5, 0x50000, 8, 1), staging(0, 9, 0x50000, 8, 1),
      staging(0, 12, 0x50100, 8, 1), home(1, 5, 0x60100, 4),       staging(1, 3, 0x50040, 4, 1),
      home(2, 3, 0x60200, 4),
  };
  graph.initial_buffers = {
      {3, 0x60000, {0x11111111, 0x22222222}},
      {5, 0x60100, {5}},
      {3, 0x60200, {40}},
      {12, 0x50100, {0xDEAD0000, 0xDEAD0001}},
  };
  const auto physical = [](std::uint16_t tile) {
    return static_cast<std::uint32_t>(exchange::k910_logical_to_physical(tile));
  };
  graph.outputs = {
      {"relayed", "u32", {2}, {{0, 8, physical(12), 0x50100}}},
      {"sum", "u32", {1}, {{0, 4, physical(3), 0x60200}}},
  };
  return graph;
}

}  // namespace kez::random_graphs::test
