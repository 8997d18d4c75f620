#pragma once

// Where a tensor lives on a tile, and the checks and address rules of one
// exchange phase. Every rule takes the first matching allocation in schedule
// order, so that order is part of a schedule's meaning.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kez/compiler/error.hpp"
#include "kez/compiler/model.hpp"

namespace kez::compiler {

// A (tensor, logical tile) pair.
struct TensorTile {
  TensorId tensor;
  std::uint16_t tile = 0;
  bool operator==(const TensorTile&) const = default;
};

inline bool operator<(const TensorTile& left, const TensorTile& right) {
  return left.tensor != right.tensor ? left.tensor < right.tensor : left.tile < right.tile;
}

struct TensorTileHash {
  std::size_t operator()(const TensorTile& key) const noexcept {
    return std::hash<std::size_t>{}((key.tensor.value << 16U) ^ key.tile);
  }
};

// Lookup of a schedule's allocations by tensor and tile. It refers to the
// allocations without copying them and must not outlive them.
class AllocationIndex {
 public:
  explicit AllocationIndex(const std::vector<Allocation>& allocations);
  explicit AllocationIndex(std::vector<Allocation>&&) = delete;

  // The allocations of `tensor` on `tile`, in schedule order.
  [[nodiscard]] std::span<const Allocation* const> at(TensorId tensor, std::uint16_t tile) const;

  // Address of the first home region of the tensor on the tile.
  [[nodiscard]] tl::expected<std::uint32_t, CompileError> home_address(TensorId tensor,
                                                                       std::uint16_t tile) const;

  // Address a kernel of compute phase `compute_phase` reads the tensor from: a
  // staging buffer whose life ends at that phase wins over the home region.
  [[nodiscard]] tl::expected<std::uint32_t, CompileError> compute_input_address(
      TensorId tensor, std::uint16_t tile, std::size_t compute_phase) const;

  // Whether the tile holds valid data of the tensor when exchange phase
  // `phase` begins: a home region, or a live staging buffer of an earlier phase.
  [[nodiscard]] bool available_before(TensorId tensor, std::uint16_t tile, std::size_t phase) const;

  // Address a group of exchange phase `phase` sends the tensor from on `source`.
  [[nodiscard]] tl::expected<std::uint32_t, CompileError> source_address(TensorId tensor,
                                                                         std::uint16_t source,
                                                                         std::size_t phase) const;

  // Staging-buffer address of the tensor on every destination, in order.
  [[nodiscard]] tl::expected<std::vector<std::uint32_t>, CompileError> destination_addresses(
      TensorId tensor, std::span<const std::uint16_t> destinations, std::size_t phase) const;

 private:
  // Allocations grouped by (tensor, tile), each group in schedule order: one
  // flat array sorted by key keeps the index cheap to build and to search.
  std::vector<TensorTile> keys_;
  std::vector<const Allocation*> by_location_;
};

// Checks an exchange phase's transfer list: no empty or self transfer, and no
// two transfers delivering one tensor to one tile.
[[nodiscard]] tl::expected<void, CompileError> validate_transfers(
    std::span<const Transfer> transfers);

// Whether two transfer groups need one tile at once (as sender twice, as sender
// and receiver, or as receiver twice).
[[nodiscard]] bool exchange_groups_conflict(std::uint16_t left_source,
                                            std::span<const std::uint16_t> left_destinations,
                                            std::uint16_t right_source,
                                            std::span<const std::uint16_t> right_destinations);

// Number of words a group of `bytes` bytes of `tensor` sends.
[[nodiscard]] tl::expected<std::uint32_t, CompileError> exchange_word_count(TensorId tensor,
                                                                            std::uint32_t bytes);

}  // namespace kez::compiler
