#pragma once

// The map between logical and physical tiles, and the planning of one
// transfer group as nine-word exchange rows (point-to-point or multicast).

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kez/exchange/error.hpp"

namespace kez::exchange {

// Number of words of an exchange row.
inline constexpr std::size_t kRowWords = 9;

// One tile's exchange program fragment for one transfer group: sync word,
// body, return word, zero padding.
using ExchangeRow = std::array<std::uint32_t, kRowWords>;

// The largest word count of one transfer.
inline constexpr std::uint32_t kMaxTransferWords = 4148;

// Point-to-point plan. `receiver` is the raw receiver row: its word 0 is the
// index (after word 0 is dropped) of the word that takes the sender's
// physical tile; see finalize_point_receiver.
struct Plan {
  ExchangeRow sender{};
  ExchangeRow receiver{};
  bool operator==(const Plan&) const = default;
};

// Multicast plan: one complete row per receiver, in the order given.
struct MulticastPlan {
  ExchangeRow sender{};
  std::vector<ExchangeRow> receivers;
  bool operator==(const MulticastPlan&) const = default;
};

// Physical tile of a k910 logical tile (0..1471).
[[nodiscard]] std::uint16_t k910_logical_to_physical(std::uint16_t logical);
// Its inverse: the logical tile of a k910 physical tile, none for a number
// that is not one of the board's 1472 tiles.
[[nodiscard]] std::optional<std::uint16_t> k910_physical_to_logical(std::uint32_t physical);

// Fails with ExchangeError::Count unless 1 <= count <= 4148.
[[nodiscard]] tl::expected<void, ExchangeError> validate_count(std::uint32_t count);

// Logical tiles of the k910 board.
inline constexpr std::uint16_t kK910TileCount = 1472;

struct Topology {
  // Element i is the physical tile of logical tile i.
  std::vector<std::uint16_t> logical_to_physical;

  // The 1472 tiles of the k910 board.
  [[nodiscard]] static Topology k910();

  [[nodiscard]] std::size_t tile_count() const { return logical_to_physical.size(); }

  // Fails with ExchangeError::Tile when `logical` is out of range.
  [[nodiscard]] tl::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  // Rows sending `count` words from one tile to another, timed from the
  // epoch's sync; addresses are 0 until patched.
  [[nodiscard]] tl::expected<Plan, ExchangeError> point_to_point(std::uint16_t sender_logical,
                                                                 std::uint16_t receiver_logical,
                                                                 std::uint32_t count) const;

  // Rows sending `count` words from one tile to every receiver, started
  // `schedule_offset` cycles after the earliest possible start.
  [[nodiscard]] tl::expected<MulticastPlan, ExchangeError> multicast(
      std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
      std::uint32_t count, std::uint32_t schedule_offset) const;

  bool operator==(const Topology&) const = default;
};

}  // namespace kez::exchange
