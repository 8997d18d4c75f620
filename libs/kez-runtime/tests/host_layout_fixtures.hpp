/*
 * Builds the small inputs that the host layout tests share: bindings and region slices,
 * allocations placed by physical tile on the K910 topology, a 1472-tile schedule wrapped in an
 * ExecutableGraph with host inputs and outputs, and StaticHostTransfer records. layout runs
 * layout_tile_host_plans and marks the test failed on error. written_region then writes those
 * plans into a byte buffer that starts at kPlanRegionBase, and words_at reads little-endian words
 * back out of it by device address. Tests therefore lay out first and write second, giving both
 * steps the same transfers and tile.
 */
#pragma once

// Graphs, transfers and plan-region readers shared by the host layout tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kez/exchange/error.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/runtime/plan_bytes.hpp"
#include "kez/runtime/static_host_layout.hpp"

namespace kez::runtime::host_layout_fixtures {

using package::Binding;
using package::HostSlice;
using package::RegionSlice;

inline constexpr auto kIn = HostDirection::ToTile;
inline constexpr auto kOut = HostDirection::ToHost;
// The expected text for a host packet that cannot be encoded is taken from ExchangeError itself,
// so tests do not spell the message out.
inline const std::string kHostPacketMessage =
    exchange::ExchangeError{exchange::ExchangeError::HostPacket{}}.message();

inline Binding binding(std::vector<RegionSlice> slices) {
  return Binding{"tensor", "u32", {1}, std::move(slices)};
}

inline RegionSlice slice(std::uint64_t file_offset, std::uint64_t size, std::uint32_t tile,
                         std::uint32_t tile_address) {
  return RegionSlice{file_offset, size, tile, tile_address};
}

// Finds the logical index by searching the K910 logical_to_physical table; a physical tile missing
// from the table yields the table size, one past the last logical tile.
inline std::uint16_t logical_of(std::uint16_t physical) {
  const auto topology = exchange::Topology::k910();
  const auto& tiles = topology.logical_to_physical;
  return static_cast<std::uint16_t>(std::ranges::find(tiles, physical) - tiles.begin());
}

inline compiler::Allocation allocation(compiler::AllocationKind kind, std::uint16_t physical,
                                       std::uint32_t address, std::uint32_t size) {
  // Every fixture allocation belongs to tensor 1, with a lifetime from 0 that never ends, so only
  // kind, tile and address range vary between them.
  return compiler::Allocation{
      kind, compiler::TensorId{1},       logical_of(physical), address, size,
      0,    compiler::kUnboundedLifetime};
}

inline compiler::Schedule schedule_with(std::vector<compiler::Allocation> allocations) {
  compiler::Schedule schedule;
  schedule.tile_count = 1472;
  schedule.allocations = std::move(allocations);
  return schedule;
}

inline ExecutableGraph host_graph(std::vector<Binding> inputs, std::vector<Binding> outputs,
                                  std::vector<compiler::Allocation> allocations = {}) {
  ExecutableGraph graph;
  graph.schedule = schedule_with(std::move(allocations));
  graph.host_inputs = std::move(inputs);
  graph.host_outputs = std::move(outputs);
  return graph;
}

inline StaticHostTransfer transfer(HostDirection direction, std::uint16_t tile,
                                   std::uint32_t tile_address, std::uint32_t host_offset,
                                   std::uint32_t bytes,
                                   std::optional<std::uint32_t> copy_destination = std::nullopt) {
  return StaticHostTransfer{direction, tile, tile_address, host_offset, bytes, copy_destination};
}

// The tile's plan region as package_graph builds it: from 0x58000 to the
// host plans' end, then written.
inline std::vector<std::uint8_t> written_region(std::uint16_t tile,
                                                std::span<const StaticHostTransfer> transfers,
                                                const TileHostPlans& plans) {
  // The buffer spans kPlanRegionBase up to plans.end, so plans.end must not lie below the base;
  // for example, an end 0x24 bytes past the base gives a 0x24-byte region.
  std::vector<std::uint8_t> region(plans.end - kPlanRegionBase);
  const auto written = write_static_host_plans(
      tile, {transfers, plans.addresses, plans.packet_copies, plans.run_tables}, region);
  EXPECT_TRUE(written) << written.error().message;
  return region;
}

inline std::vector<std::uint32_t> words_at(const std::vector<std::uint8_t>& region,
                                           std::uint32_t address, std::size_t count) {
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i < count; ++i) {
    // Turns a device address into a buffer index. The address must be at or above kPlanRegionBase,
    // and all count words must fit inside region, because operator[] does no bounds check.
    const std::size_t at = address - kPlanRegionBase + 4 * i;
    // The top byte is widened to uint32 before the shift by 24, so a byte of 0x80 or more cannot
    // shift into the sign bit of int.
    words.push_back(region[at] | region[at + 1] << 8 | region[at + 2] << 16 |
                    static_cast<std::uint32_t>(region[at + 3]) << 24);
  }
  return words;
}

inline TileHostPlans layout(std::uint16_t tile, std::span<const StaticHostTransfer> transfers,
                            std::size_t inputs, std::uint32_t plan_end = kPlanRegionBase) {
  // The default plan_end puts the first plan at the very start of the region.
  auto plans = layout_tile_host_plans(tile, plan_end, transfers, inputs);
  EXPECT_TRUE(plans) << plans.error().message;
  // After a failure the test is already marked failed, and an empty TileHostPlans is returned so
  // the caller can go on without a value check.
  return plans.value_or(TileHostPlans{});
}

}  // namespace kez::runtime::host_layout_fixtures
