#include "kez/compiler/exchange_slots.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "kez/base/checked.hpp"

namespace kez::compiler {

namespace {

constexpr std::uint32_t kUncoloured = std::numeric_limits<std::uint32_t>::max();

// Adjacency lists of the conflict graph. Two groups conflict exactly when
// they share a tile (as sender or receiver), so neighbours are found through
// the groups touching each tile instead of by testing every pair; the result
// is the same graph as exchange_groups_conflict over all pairs.
std::vector<std::vector<std::size_t>> conflict_graph(std::span<const PendingGroup> groups) {
  std::size_t tile_limit = 0;
  for (const auto& group : groups) {
    tile_limit = std::max<std::size_t>(tile_limit, group.source + 1U);
    for (const auto tile : group.destinations) {
      tile_limit = std::max<std::size_t>(tile_limit, tile + 1U);
    }
  }
  std::vector<std::vector<std::size_t>> by_tile(tile_limit);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    by_tile[groups[i].source].push_back(i);
    for (const auto tile : groups[i].destinations) {
      by_tile[tile].push_back(i);
    }
  }

  std::vector<std::vector<std::size_t>> adjacency(groups.size());
  std::vector<std::size_t> stamp(groups.size(), std::numeric_limits<std::size_t>::max());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    stamp[i] = i;
    const auto visit = [&](std::uint16_t tile) {
      for (const auto j : by_tile[tile]) {
        if (stamp[j] != i) {
          stamp[j] = i;
          adjacency[i].push_back(j);
        }
      }
    };
    visit(groups[i].source);
    for (const auto tile : groups[i].destinations) {
      visit(tile);
    }
  }
  return adjacency;
}

// The colours seen among one group's neighbours, as a growable bit set.
class ColourSet {
 public:
  // Adds `colour`; true when it was new.
  bool insert(std::uint32_t colour) {
    const std::size_t word = colour / 64U;
    const std::uint64_t bit = std::uint64_t{1} << (colour % 64U);
    if (word >= bits_.size()) {
      bits_.resize(word + 1U, 0);
    }
    if ((bits_[word] & bit) != 0) {
      return false;
    }
    bits_[word] |= bit;
    return true;
  }

 private:
  std::vector<std::uint64_t> bits_;
};

}  // namespace

std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers) {
  struct Key {
    std::uint16_t source;
    TensorId tensor;
    std::uint32_t bytes;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      return std::hash<std::size_t>{}((key.tensor.value * 31U + key.source) * 31U + key.bytes);
    }
  };
  std::vector<PendingGroup> groups;
  std::unordered_map<Key, std::size_t, KeyHash> group_of;
  group_of.reserve(transfers.size());
  for (const auto& transfer : transfers) {
    const auto [found, added] = group_of.try_emplace(
        Key{transfer.source_tile, transfer.tensor, transfer.bytes}, groups.size());
    if (added) {
      groups.push_back(PendingGroup{
          transfer.source_tile, transfer.tensor, transfer.bytes, {transfer.destination_tile}});
    } else {
      groups[found->second].destinations.push_back(transfer.destination_tile);
    }
  }
  for (auto& group : groups) {
    std::sort(group.destinations.begin(), group.destinations.end());
    group.destinations.erase(std::unique(group.destinations.begin(), group.destinations.end()),
                             group.destinations.end());
  }
  return groups;
}

tl::expected<std::vector<std::uint32_t>, CompileError> colour_groups(
    std::span<const PendingGroup> groups) {
  const auto adjacency = conflict_graph(groups);
  const std::size_t count = groups.size();
  std::vector<std::uint32_t> colours(count, kUncoloured);
  // Saturation is kept up to date as colours are given, not recounted.
  std::vector<std::size_t> saturation(count, 0);
  std::vector<ColourSet> neighbour_colours(count);
  std::vector<bool> taken;

  // Uncoloured groups ordered by key, largest last: more saturated, more
  // neighbours, lower source, lower tensor, and on a full tie the later
  // group. The set only speeds up finding the largest key; a group is
  // re-inserted whenever its saturation grows.
  const auto precedes = [&](std::size_t a, std::size_t b) {
    return std::tuple(saturation[a], adjacency[a].size(), groups[b].source, groups[b].tensor, a) <
           std::tuple(saturation[b], adjacency[b].size(), groups[a].source, groups[a].tensor, b);
  };
  std::set<std::size_t, decltype(precedes)> uncoloured(precedes);
  for (std::size_t i = 0; i < count; ++i) {
    uncoloured.insert(i);
  }

  for (std::size_t step = 0; step < count; ++step) {
    if (uncoloured.empty()) {
      return tl::unexpected(CompileError::graph("exchange coloring failed"));
    }
    const std::size_t best = *uncoloured.rbegin();
    uncoloured.erase(std::prev(uncoloured.end()));

    taken.assign(adjacency[best].size() + 1U, false);
    for (const auto neighbour : adjacency[best]) {
      if (colours[neighbour] != kUncoloured && colours[neighbour] < taken.size()) {
        taken[colours[neighbour]] = true;
      }
    }
    const auto free = std::find(taken.begin(), taken.end(), false);
    const auto colour =
        base::checked_narrow<std::uint32_t>(static_cast<std::size_t>(free - taken.begin()));
    if (free == taken.end() || !colour || *colour == kUncoloured) {
      return tl::unexpected(CompileError::graph("exchange color overflow"));
    }
    colours[best] = *colour;
    for (const auto neighbour : adjacency[best]) {
      if (colours[neighbour] != kUncoloured) {
        continue;
      }
      if (neighbour_colours[neighbour].insert(*colour)) {
        uncoloured.erase(neighbour);
        ++saturation[neighbour];
        uncoloured.insert(neighbour);
      }
    }
  }

  if (std::find(colours.begin(), colours.end(), kUncoloured) != colours.end()) {
    return tl::unexpected(CompileError::graph("uncolored exchange group"));
  }
  return colours;
}

tl::expected<std::vector<std::vector<std::size_t>>, CompileError> order_slots(
    std::span<const PendingGroup> groups, std::span<const std::uint32_t> colours,
    const AllocationIndex& index, std::size_t phase) {
  std::size_t colour_count = 0;
  for (const auto colour : colours) {
    colour_count = std::max<std::size_t>(colour_count, std::size_t{colour} + 1U);
  }
  std::vector<std::vector<std::size_t>> slots(colour_count);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    slots[colours[i]].push_back(i);
  }

  // What the tiles hold before the phase, plus what earlier slots deliver.
  std::unordered_set<TensorTile, TensorTileHash> delivered;
  const auto available = [&](TensorId tensor, std::uint16_t tile) {
    return index.available_before(tensor, tile, phase) ||
           delivered.contains(TensorTile{tensor, tile});
  };

  std::vector<std::size_t> remaining(colour_count);
  for (std::size_t c = 0; c < colour_count; ++c) {
    remaining[c] = c;
  }
  std::vector<std::vector<std::size_t>> order;
  order.reserve(colour_count);
  const auto ready_group = [&](std::size_t g) {
    return available(groups[g].tensor, groups[g].source);
  };
  const auto deliver = [&](const std::vector<std::size_t>& slot) {
    for (const auto g : slot) {
      for (const auto destination : groups[g].destinations) {
        delivered.insert(TensorTile{groups[g].tensor, destination});
      }
    }
  };
  while (!remaining.empty()) {
    const auto ready = std::find_if(remaining.begin(), remaining.end(), [&](std::size_t slot) {
      return std::all_of(slots[slot].begin(), slots[slot].end(), ready_group);
    });
    if (ready != remaining.end()) {
      deliver(slots[*ready]);
      order.push_back(std::move(slots[*ready]));
      remaining.erase(ready);
      continue;
    }
    // Colours ignore who forwards what, so two slots can each hold a group
    // that waits for the other slot (a relay of a relay next to its source)
    // although no transfer waits on itself. The ready groups of the first
    // slot that has any then run as a slot of their own; only when no group
    // at all can start do the transfers wait on each other.
    const auto partly = std::find_if(remaining.begin(), remaining.end(), [&](std::size_t slot) {
      return std::any_of(slots[slot].begin(), slots[slot].end(), ready_group);
    });
    if (partly == remaining.end()) {
      return tl::unexpected(CompileError::graph("exchange staging dependencies contain a cycle"));
    }
    std::vector<std::size_t> now;
    std::vector<std::size_t> later;
    for (const auto g : slots[*partly]) {
      (ready_group(g) ? now : later).push_back(g);
    }
    slots[*partly] = std::move(later);
    deliver(now);
    order.push_back(std::move(now));
  }
  return order;
}

}  // namespace kez::compiler
