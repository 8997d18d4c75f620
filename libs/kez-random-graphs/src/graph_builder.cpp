/*
 * Builds one random executable graph step by step. Callers add exchange and compute phases, place
 * tensors' homes and staging buffers on tiles, and record transfers and add commands. Meanwhile
 * the builder tracks each tile's used byte ranges, the initial buffer contents, which regions hold
 * which tensor in which phases, and the regions to read back. place() is the allocator behind
 * add_home and add_staging, and reserve()/free_range() work on the same per-tile range lists.
 * finish() comes last: it moves the schedule, buffers and host bindings out into the returned
 * graph.
 */
#include "graph_builder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kez/exchange/topology.hpp"

namespace kez::random_graphs::detail {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::TensorId;

GraphBuilder::GraphBuilder(Rng& rng) : rng_(rng) {
  schedule_.tile_count = kTileCount;
  // One graph in five lowers the start of the home area to a multiple of 8 past kLowestHome,
  // anywhere from kLowestHome up to kHomeStart; the others keep kHomeStart.
  if (rng_.chance(1, 5)) {
    home_start_ = kLowestHome +
                  8 * static_cast<std::uint32_t>(rng_.between(0, (kHomeStart - kLowestHome) / 8));
  }
}

std::size_t GraphBuilder::add_exchange_phase() {
  schedule_.phases.push_back(compiler::Phase{compiler::Phase::Exchange{}});
  return schedule_.phases.size() - 1;
}

std::size_t GraphBuilder::add_compute_phase() {
  // The phase starts with op equal to the current operation counter; each add_add on it moves op
  // on to the new counter value.
  schedule_.phases.push_back(
      compiler::Phase{compiler::Phase::Compute{compiler::OpId{next_operation_}, {}}});
  return schedule_.phases.size() - 1;
}

std::optional<std::uint32_t> GraphBuilder::place(std::uint16_t tile, std::uint32_t bytes,
                                                 Area area) {
  const std::uint32_t low = area == Area::Home ? home_start_ : kReceiveStart;
  const std::uint32_t high = area == Area::Home ? kHomeEnd : kReceiveEnd;
  // Rejects empty requests and any that could not fit in the area even when it is empty; this also
  // keeps high - low - bytes below from wrapping.
  if (bytes == 0 || bytes > high - low) {
    return std::nullopt;
  }
  // The range list holds every area on the tile, so homes and staging buffers on one tile never
  // overlap.
  auto& used = used_[tile];
  const auto free_at = [&](std::uint32_t start) {
    const std::uint32_t end = start + bytes;
    return std::none_of(used.begin(), used.end(), [&](const auto& range) {
      return start < range.second && range.first < end;
    });
  };
  const auto take = [&](std::uint32_t start) {
    used.emplace_back(start, start + bytes);
    std::sort(used.begin(), used.end());
    return start;
  };
  // Mostly anywhere; sometimes packed against a neighbour, so that touching
  // regions merge into one loaded range.
  if (!rng_.chance(1, 4)) {
    const std::uint32_t alignment = rng_.chance(1, 5) ? (4U << rng_.between(1, 4)) : 4U;
    for (int attempt = 0; attempt < 12; ++attempt) {
      // The last slot still ends at or below high: start is at most low + (high - low - bytes). A
      // single-word request with alignment 4 gives (0x8000 - 4) / 4 = 8191 slots in the receive
      // window.
      const std::uint32_t slots = (high - low - bytes) / alignment;
      const auto start = low + static_cast<std::uint32_t>(rng_.between(0, slots)) * alignment;
      if (free_at(start)) {
        return take(start);
      }
    }
  }
  // First fit over the sorted ranges, used after twelve random misses or by choice. With low
  // 0x50000, used [0x50000,0x50010) and [0x50020,0x50030), and 16 bytes: the first gap is 0, the
  // cursor moves to 0x50010, and the second gap of 16 fits there. Ranges lying below low leave the
  // cursor where it is.
  std::uint32_t cursor = low;
  for (const auto& [start, end] : used) {
    if (start >= cursor && start - cursor >= bytes && cursor + bytes <= high) {
      return take(cursor);
    }
    // The cursor is rounded up to a multiple of 4 so that each placement stays word aligned.
    cursor = std::max(cursor, (end + 3U) & ~3U);
  }
  if (cursor + bytes <= high) {
    return take(cursor);
  }
  return std::nullopt;
}

bool GraphBuilder::free_range(std::uint16_t tile, std::uint32_t start, std::uint32_t end) const {
  const auto found = used_.find(tile);
  return found == used_.end() ||
         std::none_of(found->second.begin(), found->second.end(),
                      [&](const auto& range) { return start < range.second && range.first < end; });
}

void GraphBuilder::reserve(std::uint16_t tile, std::uint32_t start, std::uint32_t end) {
  // Not checked against existing ranges; call free_range first when the range must be unused.
  auto& used = used_[tile];
  used.emplace_back(start, end);
  std::sort(used.begin(), used.end());
}

std::vector<std::uint32_t> GraphBuilder::random_words(std::size_t count) {
  std::vector<std::uint32_t> words(count);
  for (auto& word : words) {
    word = rng_.word();
  }
  return words;
}

// The contents of a home, loaded in one of the ways the packaging accepts.
void GraphBuilder::fill_home(const Held& home) {
  const std::size_t words = home.bytes / 4;
  auto contents = random_words(words);
  // Roll 0–5 splits, 6–9 writes a decoy first, 10–12 overlaps, 13–15 loads a prefix, and the rest
  // load the whole region. A one-word home with a roll under 6 falls into the decoy case, and one
  // with a roll of 10–15 falls into the whole-region case.
  const auto roll = rng_.between(0, 99);
  if (roll < 6 && words >= 2) {
    // Two buffers side by side.
    const auto split = rng_.between(1, words - 1);
    buffers_.push_back({home.tile, home.address,
                        std::vector<std::uint32_t>(contents.begin(), contents.begin() + split)});
    buffers_.push_back({home.tile, static_cast<std::uint32_t>(home.address + 4 * split),
                        std::vector<std::uint32_t>(contents.begin() + split, contents.end())});
  } else if (roll < 10) {
    // A buffer at the same address earlier in the list is replaced whole.
    buffers_.push_back({home.tile, home.address, random_words(rng_.between(1, words + 2))});
    buffers_.push_back({home.tile, home.address, contents});
  } else if (roll < 13 && words >= 2) {
    // An overlapping buffer that agrees on every byte it shares.
    buffers_.push_back({home.tile, home.address, contents});
    const auto from = rng_.between(1, words - 1);
    const auto to = rng_.between(from + 1, words);
    buffers_.push_back(
        {home.tile, static_cast<std::uint32_t>(home.address + 4 * from),
         std::vector<std::uint32_t>(contents.begin() + from, contents.begin() + to)});
  } else if (roll < 16 && words >= 2) {
    // Only a prefix: the rest of the region is loaded as zeros.
    buffers_.push_back({home.tile, home.address,
                        std::vector<std::uint32_t>(contents.begin(),
                                                   contents.begin() + rng_.between(1, words - 1))});
  } else {
    buffers_.push_back({home.tile, home.address, contents});
  }
}

std::optional<Held> GraphBuilder::add_home(std::uint16_t tile, std::uint32_t words, Area area) {
  const auto address = place(tile, 4 * words, area);
  if (!address) {
    return std::nullopt;
  }
  // Homes live from phase 0 with no end and are marked home, so holds_before and held_at count
  // them in every phase.
  const Held home{new_tensor(), tile, *address, 4 * words, 0, compiler::kUnboundedLifetime, true};
  schedule_.allocations.push_back(Allocation{.kind = AllocationKind::home(),
                                             .tensor = home.tensor,
                                             .tile = tile,
                                             .address = home.address,
                                             .size = home.bytes,
                                             .live_from = 0,
                                             .live_until = compiler::kUnboundedLifetime});
  fill_home(home);
  homes_.push_back(home);
  return home;
}

std::optional<Held> GraphBuilder::add_staging(TensorId tensor, std::uint16_t tile,
                                              std::uint32_t bytes, std::size_t phase,
                                              std::size_t until) {
  const auto address = place(tile, bytes, Area::Staging);
  if (!address) {
    return std::nullopt;
  }
  const Held staging{tensor, tile, *address, bytes, phase, until, false};
  schedule_.allocations.push_back(Allocation{.kind = AllocationKind::staging(phase),
                                             .tensor = tensor,
                                             .tile = tile,
                                             .address = staging.address,
                                             .size = bytes,
                                             .live_from = phase,
                                             .live_until = until});
  // Two staging buffers in three start with random words, so a transfer that never arrives leaves
  // visibly wrong data.
  if (rng_.chance(2, 3)) {
    buffers_.push_back({tile, staging.address, random_words(bytes / 4)});
  }
  stagings_.push_back(staging);
  return staging;
}

void GraphBuilder::add_transfer(std::size_t phase, TensorId tensor, std::uint32_t bytes,
                                std::uint16_t source, std::uint16_t destination) {
  // The phase must be an exchange phase: exchange() returns null for a compute phase (see
  // is_exchange).
  schedule_.phases[phase].exchange()->transfers.push_back(compiler::Transfer{
      .tensor = tensor, .bytes = bytes, .source_tile = source, .destination_tile = destination});
  delivered_.insert({phase, tensor.value, destination});
}

void GraphBuilder::add_add(std::size_t phase, std::uint16_t tile, TensorId output, TensorId left,
                           TensorId right) {
  // The phase must be a compute phase; compute() is dereferenced without a check.
  auto* compute = schedule_.phases[phase].compute();
  compute->commands.push_back(
      compiler::KernelCommand{.tile = tile,
                              .inputs = {left, right},
                              .output = output,
                              .arguments = {},
                              .specialization = {.operation = "add_u32",
                                                 .shape = {1},
                                                 .role = fmt::format("random-{}", next_operation_),
                                                 .alignment = 4,
                                                 .worker_count = 1},
                              .metadata = {}});
  ++next_operation_;
  compute->op = compiler::OpId{next_operation_};
}

bool GraphBuilder::holds_before(TensorId tensor, std::uint16_t tile, std::size_t phase) const {
  const auto held = [&](const Held& region) {
    return region.tensor == tensor && region.tile == tile &&
           (region.home || (region.from < phase && phase < region.until));
  };
  return std::any_of(homes_.begin(), homes_.end(), held) ||
         std::any_of(stagings_.begin(), stagings_.end(), held);
}

std::vector<Held> GraphBuilder::held_at(std::size_t phase) const {
  std::vector<Held> held = homes_;
  for (const auto& staging : stagings_) {
    if (staging.from < phase && phase < staging.until) {
      held.push_back(staging);
    }
  }
  return held;
}

std::vector<Held> GraphBuilder::compute_inputs(std::uint16_t tile, std::size_t phase) const {
  std::vector<Held> inputs;
  for (const auto& home : homes_) {
    if (home.tile == tile) {
      inputs.push_back(home);
    }
  }
  for (const auto& staging : stagings_) {
    // Only staging buffers whose life ends at exactly this phase are offered, meaning the data
    // this compute phase consumes.
    if (staging.tile == tile && staging.until == phase) {
      inputs.push_back(staging);
    }
  }
  return inputs;
}

std::vector<std::uint16_t> GraphBuilder::pick_tiles(std::size_t count) {
  count = std::min<std::size_t>(count, kTileCount);
  // A window of neighbouring tiles makes fragments share tiles more often.
  std::uint16_t low = 0;
  std::uint16_t span = kTileCount;
  if (rng_.chance(1, 3)) {
    // The window is at least count wide, so the draw loop below can always find count distinct
    // tiles. For count 3, the span is 3 to 20 tiles.
    span = static_cast<std::uint16_t>(std::max<std::size_t>(
        count, rng_.between(count, std::min<std::size_t>(4 * count + 8, kTileCount))));
    low = static_cast<std::uint16_t>(rng_.between(0, kTileCount - span));
  }
  std::vector<std::uint16_t> tiles;
  std::set<std::uint16_t> taken;
  // The loop redraws duplicates until it has count distinct tiles.
  while (tiles.size() < count) {
    const auto tile = static_cast<std::uint16_t>(low + rng_.between(0, span - 1));
    if (taken.insert(tile).second) {
      tiles.push_back(tile);
    }
  }
  return tiles;
}

std::uint32_t GraphBuilder::payload_words(unsigned scale) {
  // Rolls 0–39 give 1 word, 40–59 give 2–8, 60–77 give an edge length, and 78–89 give 9–256. With
  // scale 0 every higher roll also gives 9–256. With scale 1 rolls 90 and up give 257–2048.
  // Otherwise 90–96 give 257–2048 and 97–99 give up to kLargestWords.
  const auto roll = rng_.between(0, 99);
  if (roll < 40) {
    return 1;
  }
  if (roll < 60) {
    return static_cast<std::uint32_t>(rng_.between(2, 8));
  }
  if (roll < 78) {
    // The receive programs change shape around these lengths.
    static const std::vector<std::uint32_t> edges = {50, 51, 52, 53, 54, 63, 64, 65, 66, 128};
    return rng_.pick(edges);
  }
  if (roll < 90 || scale == 0) {
    return static_cast<std::uint32_t>(rng_.between(9, 256));
  }
  if (roll < 97 || scale == 1) {
    return static_cast<std::uint32_t>(rng_.between(257, 2048));
  }
  return static_cast<std::uint32_t>(rng_.between(2049, kLargestWords));
}

std::string GraphBuilder::recipe() const {
  std::string text;
  for (const auto& part : recipe_) {
    text += (text.empty() ? "" : "; ") + part;
  }
  return text;
}

runtime::ExecutableGraph GraphBuilder::finish(std::size_t max_words) {
  // Shuffling decides which regions survive the word budget and how they are split among outputs.
  rng_.shuffle(watched_);
  std::vector<Held> regions;
  std::size_t words = 0;
  for (const auto& region : watched_) {
    // Part of a region now and then, so that slices start and end anywhere.
    Held slice = region;
    const std::uint32_t count = region.bytes / 4;
    if (count > 1 && rng_.chance(1, 4)) {
      // first and last are inclusive word indices, so a slice is at least one word long.
      const auto first = rng_.between(0, count - 1);
      const auto last = rng_.between(first, count - 1);
      slice.address += static_cast<std::uint32_t>(4 * first);
      slice.bytes = static_cast<std::uint32_t>(4 * (last - first + 1));
    }
    // Regions that would exceed the budget are skipped, not ended on, so later smaller ones can
    // still fit. With max_words 100, lengths 80, 30 and 20 keep 80 and 20.
    if (words + slice.bytes / 4 > max_words) {
      continue;
    }
    words += slice.bytes / 4;
    regions.push_back(slice);
  }

  runtime::ExecutableGraph graph;
  // One graph in forty has no outputs at all.
  if (!rng_.chance(1, 40)) {
    const std::size_t count =
        regions.empty() ? 1 : rng_.between(1, std::min<std::size_t>(6, regions.size()));
    std::vector<package::Binding> outputs(count);
    for (std::size_t b = 0; b < count; ++b) {
      outputs[b].name = fmt::format("out{}", b);
      outputs[b].dtype = "u32";
    }
    // Now and then the first output has no slice, and the completion word
    // comes from the first that has.
    const std::size_t first = count > 1 && rng_.chance(1, 10) ? 1 : 0;
    for (std::size_t r = 0; r < regions.size(); ++r) {
      // The first count - first regions go in order to outputs first onward, so each of those gets
      // at least one slice; the remaining regions go to random outputs in that range. When first
      // is 1, out0 stays empty.
      auto& output = outputs[r < count - first ? first + r : rng_.between(first, count - 1)];
      std::uint64_t offset = 0;
      // Slices are packed back to back in the output's file: each offset is the sum of earlier
      // slice sizes.
      for (const auto& slice : output.slices) {
        offset += slice.size;
      }
      output.slices.push_back(
          package::RegionSlice{.file_offset = offset,
                               .size = regions[r].bytes,
                               .tile = exchange::k910_logical_to_physical(regions[r].tile),
                               .tile_address = regions[r].address});
    }
    for (auto& output : outputs) {
      std::uint64_t bytes = 0;
      for (const auto& slice : output.slices) {
        bytes += slice.size;
      }
      // The shape is the output's total length in u32 words.
      output.shape = {static_cast<std::uint32_t>(bytes / 4)};
    }
    graph.outputs = std::move(outputs);
  }
  // These members are moved out, so finish ends the builder's use for this graph.
  graph.schedule = std::move(schedule_);
  graph.initial_buffers = std::move(buffers_);
  graph.host_inputs = std::move(host_inputs_);
  graph.host_outputs = std::move(host_outputs_);
  return graph;
}

}  // namespace kez::random_graphs::detail
