/*
 * Computes the expected exchange order in three steps that callers chain. group_transfers merges
 * transfers sharing source, tensor and byte count. colour_groups gives any two groups that share a
 * tile different colours, greedily and saturation first. order_slots runs each colour class as a
 * slot once all its sources hold their data. The set of delivered (tensor, tile) pairs is the only
 * state carried from one slot to the next in order_slots.
 */
#include "exchange_order.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace kez::random_graphs::detail {

std::vector<Group> group_transfers(const std::vector<compiler::Transfer>& transfers) {
  std::vector<Group> groups;
  // Maps each (source, tensor, bytes) key to its group's index, so groups keep the order in which
  // their first transfer appears.
  std::map<std::tuple<std::uint16_t, std::size_t, std::uint32_t>, std::size_t> index;
  for (const auto& transfer : transfers) {
    const auto key = std::make_tuple(transfer.source_tile, transfer.tensor.value, transfer.bytes);
    const auto found = index.find(key);
    if (found == index.end()) {
      index.emplace(key, groups.size());
      groups.push_back(Group{
          transfer.source_tile, transfer.tensor, transfer.bytes, {transfer.destination_tile}});
    } else {
      groups[found->second].destinations.push_back(transfer.destination_tile);
    }
  }
  for (auto& group : groups) {
    // Sort then unique drops repeated destinations: destinations 7, 3, 7 become 3, 7.
    std::sort(group.destinations.begin(), group.destinations.end());
    group.destinations.erase(std::unique(group.destinations.begin(), group.destinations.end()),
                             group.destinations.end());
  }
  return groups;
}

namespace {

// Groups conflict when one tile would take part in both.
std::vector<std::vector<std::size_t>> neighbours(const std::vector<Group>& groups) {
  // Each tile lists every group using it as source or destination; a tile listed twice for one
  // group is harmless because a != b below keeps groups from neighbouring themselves.
  std::map<std::uint16_t, std::vector<std::size_t>> touching;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    touching[groups[g].source].push_back(g);
    for (const auto tile : groups[g].destinations) {
      touching[tile].push_back(g);
    }
  }
  // Sets drop duplicate neighbours when two groups share more than one tile.
  std::vector<std::set<std::size_t>> sets(groups.size());
  for (const auto& [tile, members] : touching) {
    for (const auto a : members) {
      for (const auto b : members) {
        if (a != b) {
          sets[a].insert(b);
        }
      }
    }
  }
  std::vector<std::vector<std::size_t>> result;
  result.reserve(sets.size());
  for (const auto& set : sets) {
    result.emplace_back(set.begin(), set.end());
  }
  return result;
}

}  // namespace

std::vector<std::uint32_t> colour_groups(const std::vector<Group>& groups) {
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
  const auto adjacent = neighbours(groups);
  std::vector<std::uint32_t> colours(groups.size(), kNone);
  std::vector<std::set<std::uint32_t>> seen(groups.size());

  // Each step colours exactly one uncoloured group, so after groups.size() steps every group has a
  // colour.
  for (std::size_t step = 0; step < groups.size(); ++step) {
    // Largest (saturation, degree, -source, -tensor); a full tie goes to the
    // later group, so a later group wins whenever it is not smaller.
    const auto not_smaller = [&](std::size_t a, std::size_t b) {
      if (seen[a].size() != seen[b].size()) {
        return seen[a].size() > seen[b].size();
      }
      if (adjacent[a].size() != adjacent[b].size()) {
        return adjacent[a].size() > adjacent[b].size();
      }
      if (groups[a].source != groups[b].source) {
        return groups[a].source < groups[b].source;
      }
      return groups[a].tensor.value <= groups[b].tensor.value;
    };
    std::size_t best = groups.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (colours[g] == kNone && (best == groups.size() || not_smaller(g, best))) {
        best = g;
      }
    }
    // Takes the smallest colour no coloured neighbour uses: with neighbours coloured 0 and 2, the
    // group gets 1.
    std::uint32_t colour = 0;
    std::set<std::uint32_t> used;
    for (const auto n : adjacent[best]) {
      if (colours[n] != kNone) {
        used.insert(colours[n]);
      }
    }
    while (used.contains(colour)) {
      ++colour;
    }
    colours[best] = colour;
    // Saturation is the number of distinct neighbour colours, so only uncoloured neighbours need
    // the new colour added.
    for (const auto n : adjacent[best]) {
      if (colours[n] == kNone) {
        seen[n].insert(colour);
      }
    }
  }
  return colours;
}

std::optional<std::vector<std::vector<std::size_t>>> order_slots(
    const std::vector<Group>& groups, const std::vector<std::uint32_t>& colours,
    const HeldBefore& held_before) {
  // count is one past the largest colour; with no groups there are no slots, the first pass finds
  // every slot done and the order comes back empty.
  std::uint32_t count = 0;
  for (const auto colour : colours) {
    count = std::max(count, colour + 1);
  }
  std::vector<std::vector<std::size_t>> slots(count);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    slots[colours[g]].push_back(g);
  }
  std::set<std::pair<std::size_t, std::uint16_t>> delivered;
  const auto holds = [&](const Group& group) {
    return held_before(group.tensor, group.source) ||
           delivered.contains({group.tensor.value, group.source});
  };
  const auto ready = [&](std::size_t g) { return holds(groups[g]); };
  std::vector<bool> done(count, false);
  std::vector<std::vector<std::size_t>> order;
  const auto run = [&](std::vector<std::size_t> slot) {
    for (const auto g : slot) {
      for (const auto tile : groups[g].destinations) {
        delivered.insert({groups[g].tensor.value, tile});
      }
    }
    order.push_back(std::move(slot));
  };
  for (;;) {
    // whole and partly stay at count when nothing is found; the first fully ready slot in colour
    // order wins, else the first slot with any ready group is remembered.
    std::uint32_t whole = count;
    std::uint32_t partly = count;
    for (std::uint32_t slot = 0; slot < count; ++slot) {
      if (done[slot]) {
        continue;
      }
      if (std::all_of(slots[slot].begin(), slots[slot].end(), ready)) {
        whole = slot;
        break;
      }
      if (partly == count && std::any_of(slots[slot].begin(), slots[slot].end(), ready)) {
        partly = slot;
      }
    }
    if (whole != count) {
      done[whole] = true;
      run(std::move(slots[whole]));
      continue;
    }
    // A slot split earlier keeps its waiting part and stays not done, so that part is tried again
    // as a whole in later passes.
    if (std::all_of(done.begin(), done.end(), [](bool d) { return d; })) {
      break;
    }
    // Only the ready part of a slot runs when every slot waits on another.
    if (partly == count) {
      // No unfinished slot has any ready group.
      return std::nullopt;
    }
    std::vector<std::size_t> now;
    std::vector<std::size_t> later;
    for (const auto g : slots[partly]) {
      (ready(g) ? now : later).push_back(g);
    }
    slots[partly] = std::move(later);
    run(std::move(now));
  }
  return order;
}

}  // namespace kez::random_graphs::detail
