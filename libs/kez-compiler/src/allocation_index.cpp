/*
 * Implements the allocation index and the per-phase exchange checks. The constructor stable-sorts
 * pointers to the schedule's allocations by (tensor, tile) and keeps a parallel array of keys, so
 * at() can binary-search a key and return that key's allocations still in schedule order. Every
 * address rule is then a first-match scan over that span with its own predicate: home regions,
 * staging buffers of the current phase, or staging buffers of an earlier phase that are still
 * live. The index holds pointers into the vector it was built from, so that vector must not change
 * or be destroyed while the index is in use.
 */
#include "kez/compiler/allocation_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace kez::compiler {

namespace {

// Compares an optional phase with a plain phase: a home region has no staging phase and never
// matches.
bool is_staging_of(const Allocation& allocation, std::size_t phase) {
  return allocation.kind.staging_phase() == phase;
}

// A staging buffer of an earlier phase that still holds its data at `phase`.
bool is_earlier_live_staging(const Allocation& allocation, std::size_t phase) {
  const auto staging = allocation.kind.staging_phase();
  // Strictly earlier, so buffers this phase writes are excluded; live_at then checks the buffer
  // has not expired, e.g. a buffer of phase 2 live from 3 until 5 counts at phase 4 but not at 5.
  return staging && *staging < phase && allocation.live_at(phase);
}

template <class Predicate>
const Allocation* first_matching(std::span<const Allocation* const> candidates,
                                 Predicate predicate) {
  // Returns the first match in span order, which within one key is schedule order; null when the
  // span is empty or nothing matches.
  const auto found =
      std::find_if(candidates.begin(), candidates.end(),
                   [&](const Allocation* allocation) { return predicate(*allocation); });
  return found == candidates.end() ? nullptr : *found;
}

}  // namespace

AllocationIndex::AllocationIndex(const std::vector<Allocation>& allocations) {
  std::vector<const Allocation*> ordered;
  ordered.reserve(allocations.size());
  for (const auto& allocation : allocations) {
    ordered.push_back(&allocation);
  }
  // Stable, so each key's allocations keep their schedule order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Allocation* a, const Allocation* b) {
    // Tensor first, then tile: the same order operator< gives, which at() needs for equal_range to
    // find each key's run.
    return TensorTile{a->tensor, a->tile} < TensorTile{b->tensor, b->tile};
  });
  // keys_[i] is the key of by_location_[i]; the two arrays keep the same length and order.
  keys_.reserve(ordered.size());
  for (const auto* allocation : ordered) {
    keys_.push_back(TensorTile{allocation->tensor, allocation->tile});
  }
  by_location_ = std::move(ordered);
}

std::span<const Allocation* const> AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  // An absent key yields an empty range, so callers get an empty span rather than an error.
  const auto [first, last] = std::equal_range(keys_.begin(), keys_.end(), TensorTile{tensor, tile});
  // The run's offsets in keys_ are the same positions in by_location_.
  return std::span<const Allocation* const>(by_location_)
      .subspan(static_cast<std::size_t>(first - keys_.begin()),
               static_cast<std::size_t>(last - first));
}

tl::expected<std::uint32_t, CompileError> AllocationIndex::home_address(TensorId tensor,
                                                                        std::uint16_t tile) const {
  const auto* home =
      first_matching(at(tensor, tile), [](const Allocation& a) { return a.kind.is_home(); });
  if (home == nullptr) {
    return tl::unexpected(CompileError::memory(
        fmt::format("missing home allocation for tensor {} on tile {}", tensor, tile)));
  }
  return home->address;
}

tl::expected<std::uint32_t, CompileError> AllocationIndex::compute_input_address(
    TensorId tensor, std::uint16_t tile, std::size_t compute_phase) const {
  // Any staging buffer whose life ends exactly at this compute phase wins, whichever exchange
  // phase filled it; e.g. a buffer live until 7 is read by compute phase 7.
  const auto* staging = first_matching(at(tensor, tile), [&](const Allocation& a) {
    return a.kind.staging_phase().has_value() && a.live_until == compute_phase;
  });
  if (staging != nullptr) {
    return staging->address;
  }
  // Without such a buffer the home region is used, and its absence becomes the error.
  return home_address(tensor, tile);
}

bool AllocationIndex::available_before(TensorId tensor, std::uint16_t tile,
                                       std::size_t phase) const {
  // Any home region counts whatever its live range, since its lifetime is not checked; otherwise
  // only an earlier staging buffer still live at `phase` counts.
  return first_matching(at(tensor, tile), [&](const Allocation& a) {
           return a.kind.is_home() || is_earlier_live_staging(a, phase);
         }) != nullptr;
}

tl::expected<std::uint32_t, CompileError> AllocationIndex::source_address(TensorId tensor,
                                                                          std::uint16_t source,
                                                                          std::size_t phase) const {
  // All three lookups scan the same span, so each is the first of its kind in schedule order.
  const auto candidates = at(tensor, source);
  const auto* same_phase =
      first_matching(candidates, [&](const Allocation& a) { return is_staging_of(a, phase); });
  const auto* earlier = first_matching(
      candidates, [&](const Allocation& a) { return is_earlier_live_staging(a, phase); });
  const auto* home =
      first_matching(candidates, [](const Allocation& a) { return a.kind.is_home(); });

  // Data the tile already holds is sent from where it lies; otherwise the tile
  // relays what this very phase delivers to it.
  const bool available = earlier != nullptr || home != nullptr;
  const Allocation* picks[3] = {same_phase, earlier, home};
  // When the tile already holds the data, earlier live staging comes first, then home, then
  // same-phase staging; otherwise earlier and home are both null and only the same-phase buffer
  // can be chosen.
  if (available) {
    picks[0] = earlier;
    picks[1] = home;
    picks[2] = same_phase;
  }
  // Returns the first non-null pick; all three null means the tile has no usable region of the
  // tensor.
  for (const auto* pick : picks) {
    if (pick != nullptr) {
      return pick->address;
    }
  }
  return tl::unexpected(CompileError::memory(
      fmt::format("missing source allocation for tensor {} on tile {}", tensor, source)));
}

tl::expected<std::vector<std::uint32_t>, CompileError> AllocationIndex::destination_addresses(
    TensorId tensor, std::span<const std::uint16_t> destinations, std::size_t phase) const {
  std::vector<std::uint32_t> addresses;
  addresses.reserve(destinations.size());
  // One address per tile, in destinations order; the first destination without a staging buffer of
  // this phase fails the whole call.
  for (const auto destination : destinations) {
    const auto* staging = first_matching(
        at(tensor, destination), [&](const Allocation& a) { return is_staging_of(a, phase); });
    if (staging == nullptr) {
      return tl::unexpected(CompileError::memory(
          fmt::format("missing staging allocation for tensor {} on tile {}", tensor, destination)));
    }
    addresses.push_back(staging->address);
  }
  return addresses;
}

tl::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers) {
  // Keyed by (tensor, destination) only, so two transfers of one tensor to one tile clash even
  // when their sources or sizes differ.
  std::unordered_set<TensorTile, TensorTileHash> delivered;
  delivered.reserve(transfers.size());
  for (const auto& transfer : transfers) {
    // A zero-byte transfer or one whose source is its destination fails the whole list at the
    // first such entry.
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return tl::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    // insert reports false in second when the key was already present, i.e. a second delivery.
    if (!delivered.insert(TensorTile{transfer.tensor, transfer.destination_tile}).second) {
      return tl::unexpected(
          CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  return {};
}

bool exchange_groups_conflict(std::uint16_t left_source,
                              std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source,
                              std::span<const std::uint16_t> right_destinations) {
  // Linear search, so the destination spans need not be sorted.
  const auto contains = [](std::span<const std::uint16_t> tiles, std::uint16_t tile) {
    return std::find(tiles.begin(), tiles.end(), tile) != tiles.end();
  };
  // A shared sender, or one group's sender receiving in the other group; failing that, any shared
  // receiver. Example: sources 1 and 2 with destinations {3} and {3,4} conflict on tile 3.
  if (left_source == right_source || contains(left_destinations, right_source) ||
      contains(right_destinations, left_source)) {
    return true;
  }
  return std::any_of(left_destinations.begin(), left_destinations.end(),
                     [&](std::uint16_t tile) { return contains(right_destinations, tile); });
}

tl::expected<std::uint32_t, CompileError> exchange_word_count(TensorId tensor,
                                                              std::uint32_t bytes) {
  // Rejects zero and sizes that are not multiples of four: 12 bytes give 3 words, 10 bytes an
  // error.
  if (bytes == 0 || bytes % 4 != 0) {
    return tl::unexpected(
        CompileError::graph(fmt::format("tensor {} exchange size is not whole words", tensor)));
  }
  return bytes / 4;
}

}  // namespace kez::compiler
