/*
 * Computes the route direction and the send-to-multiplexer delay between two physical tiles from
 * bit fields of their tile numbers alone, with no shared state. The helpers pull out a tile's
 * column (bits 2..5) and row (bits 6..10). route_displacement combines folded columns with the
 * destination's two low bits, route_direction looks only at its sign, and time_to_mux adds the
 * displacement's magnitude to column, half and row terms.
 */
#include "fabric_timing.hpp"

namespace kez::sim {
namespace {

// Bits 2..5 of a physical tile number: the tile's column of four, where
// columns 8..15 are the mirrored half of the array.
std::int32_t raw_column(std::uint32_t tile) { return static_cast<std::int32_t>((tile >> 2) & 0xF); }

// The column folded onto the first half.
std::int32_t folded_column(std::int32_t raw) { return raw <= 7 ? raw : raw ^ 0xF; }

// The column as an edge position, mirrored on the second half.
std::int32_t edge(std::int32_t raw) { return raw <= 7 ? raw * 4 : (raw * 4) ^ 0x3C; }

// Bits 6..10, a row of 64 tile positions; tiles below kTileCount give rows 0..22.
std::int32_t row_of(std::uint32_t tile) { return static_cast<std::int32_t>((tile >> 6) & 0x1F); }

}  // namespace

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  // Adds 1 to the folded column when the tile's half (bit 3 of the column) differs from its bit 0.
  const std::int32_t source_mux =
      folded_column(source_raw) + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1));
  // Six steps per folded column. For tile 0 to tile 4: the source mux is 0, the destination's
  // folded column is 1, so the base is 6.
  const std::int32_t base = (folded_column(destination_raw) - source_mux) * 6;
  const auto lane = static_cast<std::int32_t>(destination & 3);
  const std::int32_t half = destination_raw >> 3;
  // The offsets 1, 5, 2 and 4 never make a multiple of 6, so the displacement is never 0. For tile
  // 0 to tile 4: lane 0 and half 0 give 6 + 1 = 7.
  if (lane <= 1) {
    return half == lane ? base + 1 : base + 5;
  }
  return half == static_cast<std::int32_t>(destination & 1) ? base + 2 : base + 4;
}

std::uint32_t route_direction(std::uint32_t source, std::uint32_t destination) {
  // The displacement is never 0, so 2 always means a negative one.
  return route_displacement(source, destination) >= 1 ? 1 : 2;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  const auto source_low = static_cast<std::int32_t>((source >> 2) & 7);
  const std::int32_t displacement = route_displacement(source, destination);
  const auto local = static_cast<std::int32_t>(((source >> 2) & 8) | ((source >> 3) & 3));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source ^ destination) & 0x20) == 0;
  // The source's column within its half (0..7) gives 1..8 when both tiles share bit 5, and 9..16
  // when they do not.
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t row_delta = 2 * (row_of(source) - row_of(destination));
  const std::int32_t distance = displacement < 0 ? -displacement : displacement;
  // For tile 0 to tile 4: 2 + 0 + 1 - 4 + 0 + 7 - 34 = -28, a negative delay for a neighbour.
  return crossing + edge(source_raw) + turn - edge(destination_raw) + row_delta + distance - 34;
}

}  // namespace kez::sim
