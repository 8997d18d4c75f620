// The packaging's documented checks after the lowering, in its order, and
// the tile memory it loads: allocation ranges merged, zero-filled and
// overlaid with the initial buffers.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "meaning.hpp"

namespace kez::random_graphs::detail {
namespace {

// Start of the support image. An allocation overlapping it up to kShortestImageEnd is refused for
// certain. The span from here to kExecutableEnd also bounds the size of a tile program in
// check_code.
constexpr std::uint32_t kImageBase = 0x4C010;
// The support image is at least this long; where it and the generated
// programs end depends on the link.
constexpr std::uint32_t kShortestImageEnd = 0x4C050;
// Allocations between kShortestImageEnd and here may or may not collide, depending on the link, so
// they only raise a possible error.
constexpr std::uint32_t kExecutableEnd = 0x50000;
// Start of the static runtime. The certain overlap zone runs to kShortestRuntimeEnd. The possible
// one runs up to the walk's runtime end bound plus what host plans may add.
constexpr std::uint32_t kRuntimeBase = 0x58000;
// Idle host program, worker area and completion word of a graph without
// exchange launches.
constexpr std::uint32_t kShortestRuntimeEnd = 0x58184;
// Binding slices must lie within kWindowStart up to kWindowEnd, with the end exclusive, so a slice
// ending exactly at kWindowEnd passes.
constexpr std::uint32_t kWindowStart = 0x4C000;
constexpr std::uint32_t kWindowEnd = 0xE8000;
// Bytes a program step can take, generously.
constexpr std::size_t kStepBytes = 24;
// A fixed allowance added once per program on top of the bytes per step. For example, 100 steps
// give 100*24+2048 = 4448 bytes, checked against a span of 0x50000-0x4C010 = 16368 bytes.
constexpr std::size_t kProgramHeadBytes = 2048;

// Half-open ranges, so ranges that only touch, such as end1 == start2, do not overlap.
bool overlaps(std::uint64_t start1, std::uint64_t end1, std::uint64_t start2, std::uint64_t end2) {
  return start1 < end2 && start2 < end1;
}

// The prefix shared by every binding error, matched as the whole message.
ErrorPattern package_error(const std::string& message) {
  return ErrorPattern::whole("invalid package: " + message);
}

// Goes through tiles in ascending order and, within a tile, phases in schedule order, so the first
// command without exactly two inputs is the one named. A kernel other than add_u32 is only
// recorded as unknown and the walk goes on. The input count is still checked for such a kernel.
void check_code(const compiler::Schedule& schedule, const ScheduleWalk& walk, Verdicts& verdicts) {
  for (std::uint16_t tile = 0; tile < schedule.tile_count && !verdicts.certain; ++tile) {
    for (const auto& phase : schedule.phases) {
      const auto* compute = phase.compute();
      if (compute == nullptr) {
        continue;
      }
      for (const auto& command : compute->commands) {
        if (command.tile != tile) {
          continue;
        }
        if (command.specialization.operation != "add_u32") {
          verdicts.unknowns.push_back(
              fmt::format("kernel {} has no device code", command.specialization.operation));
        }
        if (command.inputs.size() != 2) {
          verdicts.fail(ErrorPattern::whole(
              fmt::format("kernel {} on tile {} has {} inputs; the current ABI requires two",
                          command.specialization.operation, tile, command.inputs.size())));
          return;
        }
      }
    }
  }
  // Only possible, because kStepBytes is a generous estimate per step.
  if (walk.longest_program_steps * kStepBytes + kProgramHeadBytes > kExecutableEnd - kImageBase) {
    verdicts.possible(ErrorPattern::around("generated tile program 0x",
                                           " exceeds the executable span ending at 0x50000"));
  }
}

// `host_bound`: what host plans may add to the static runtime's end.
void check_reserved(const compiler::Schedule& schedule, const ScheduleWalk& walk,
                    std::uint64_t host_bound, Verdicts& verdicts) {
  // Allocations are checked in schedule order. The first certain failure ends the check, while
  // possible overlaps are recorded and checking continues.
  for (const auto& allocation : schedule.allocations) {
    const std::uint64_t start = allocation.address;
    // Computed in 64 bits, so start plus size cannot wrap before the comparison with the 32-bit
    // maximum.
    const std::uint64_t end = start + allocation.size;
    if (end > std::numeric_limits<std::uint32_t>::max()) {
      verdicts.fail(ErrorPattern::whole("allocation address overflow"));
      return;
    }
    if (allocation.tile >= schedule.tile_count) {
      verdicts.fail(ErrorPattern::whole(
          fmt::format("allocation of tensor {} names tile {} outside the schedule",
                      allocation.tensor.value, allocation.tile)));
      return;
    }
    // The same text serves certain and possible overlaps. Only the runtime's end is left open for
    // the pattern to match.
    const auto error =
        ErrorPattern::around("static runtime 0x58000..0x",
                             fmt::format(" overlaps tensor {} on tile {} at {:#x}..{:#x}",
                                         allocation.tensor.value, allocation.tile, start, end));
    // These spans exist in any link, so touching them is certain to be refused.
    if (overlaps(start, end, kImageBase, kShortestImageEnd) ||
        overlaps(start, end, kRuntimeBase, kShortestRuntimeEnd)) {
      verdicts.fail(error);
      return;
    }
    // Past those spans, a collision depends on how far the image and runtime really extend, so it
    // is only possible.
    if (overlaps(start, end, kShortestImageEnd, kExecutableEnd) ||
        overlaps(start, end, kShortestRuntimeEnd, walk.runtime_end_bound + host_bound)) {
      verdicts.possible(error);
    }
  }
}

// Only the first output that has a slice is examined, and only the tile of its first slice. If no
// output has a slice, nothing is checked.
void check_completion(const runtime::ExecutableGraph& graph, Verdicts& verdicts) {
  for (const auto& output : graph.outputs) {
    if (!output.slices.empty()) {
      if (output.slices.front().tile >= kTiles) {
        verdicts.fail(ErrorPattern::whole("diagnostic completion tile is outside the schedule"));
      }
      return;
    }
  }
}

// Builds each tile's memory by merging allocation ranges, zero-filling them and then writing every
// initial buffer that fits wholly inside one merged range. A buffer that crosses a range end or
// lies outside every range is skipped rather than truncated.
Memory load(const runtime::ExecutableGraph& graph, Verdicts& verdicts) {
  const auto& schedule = graph.schedule;
  // Later buffers with the same key replace earlier ones.
  std::map<std::pair<std::uint16_t, std::uint32_t>, const std::vector<std::uint32_t>*> initial;
  for (const auto& buffer : graph.initial_buffers) {
    // Keys order by tile and then address, so one tile's buffers form a contiguous run that the
    // lower_bound calls below pick out.
    initial[{buffer.tile, buffer.address}] = &buffer.words;
  }
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> ranges(schedule.tile_count);
  for (const auto& allocation : schedule.allocations) {
    // Zero-size ranges are dropped. Out-of-range tiles are dropped as well; when called from
    // walk_package, check_reserved has already failed on such tiles.
    if (allocation.size != 0 && allocation.tile < schedule.tile_count) {
      ranges[allocation.tile].emplace_back(allocation.address,
                                           allocation.address + allocation.size);
    }
  }

  Memory memory(schedule.tile_count);
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    auto& pairs = ranges[tile];
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
    for (const auto& [start, end] : pairs) {
      // Using >= merges touching ranges too. For example, 0x100..0x120 and 0x120..0x140 become
      // 0x100..0x140.
      if (!merged.empty() && merged.back().second >= start) {
        merged.back().second = std::max(merged.back().second, end);
      } else {
        merged.emplace_back(start, end);
      }
    }
    const auto first = initial.lower_bound({tile, 0});
    // The first key of the next tile ends this tile's run.
    const auto last = initial.lower_bound({static_cast<std::uint16_t>(tile + 1), 0});
    for (const auto& [start, end] : merged) {
      std::vector<std::uint8_t> bytes(end - start, 0);
      std::vector<bool> written(end - start, false);
      for (auto entry = first; entry != last; ++entry) {
        const auto& words = *entry->second;
        if (words.empty()) {
          continue;
        }
        const std::uint64_t address = entry->first.second;
        // Computed in 64 bits, at four bytes per word, so the overflow test cannot wrap.
        const std::uint64_t stop = address + 4 * words.size();
        if (stop > std::numeric_limits<std::uint32_t>::max()) {
          verdicts.fail(ErrorPattern::whole("initializer range overflow"));
          return memory;
        }
        if (address < start || stop > end) {
          continue;
        }
        for (std::size_t i = 0; i < 4 * words.size(); ++i) {
          // Bytes are laid out little-endian. Byte i comes from word i/4 shifted by 8*(i%4), so
          // the word 0x11223344 is written as 44 33 22 11.
          const auto value = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
          const std::size_t at = address - start + i;
          // Two buffers may write the same byte if they agree. Only differing values fail, and the
          // check stops at the first conflict.
          if (written[at] && bytes[at] != value) {
            verdicts.fail(
                ErrorPattern::whole(fmt::format("conflicting initializers on tile {}", tile)));
            return memory;
          }
          bytes[at] = value;
          written[at] = true;
        }
      }
      memory[tile].add_range(start, bytes);
    }
  }
  return memory;
}

// Names must be non-empty and unique across all three lists. Every slice must lie on a valid tile
// inside the window. The check stops at the first failure.
void check_bindings(const runtime::ExecutableGraph& graph, Verdicts& verdicts) {
  // As the application lists them: its inputs (the host inputs), then its
  // outputs (the graph's, then the host outputs).
  std::vector<const package::Binding*> bindings;
  for (const auto* list : {&graph.host_inputs, &graph.outputs, &graph.host_outputs}) {
    for (const auto& binding : *list) {
      bindings.push_back(&binding);
    }
  }
  std::vector<std::string> names;
  for (const auto* binding : bindings) {
    if (binding->name.empty() ||
        std::find(names.begin(), names.end(), binding->name) != names.end()) {
      verdicts.fail(package_error(fmt::format("empty or duplicate binding {}", binding->name)));
      return;
    }
    names.push_back(binding->name);
    for (const auto& slice : binding->slices) {
      if (slice.size > std::numeric_limits<std::uint32_t>::max()) {
        verdicts.fail(package_error(fmt::format("binding {} slice is too large", binding->name)));
        return;
      }
      // Widened to 64 bits before the addition, so the following comparison sees the true end.
      const std::uint64_t end = std::uint64_t{slice.tile_address} + slice.size;
      if (end > std::numeric_limits<std::uint32_t>::max()) {
        verdicts.fail(package_error("binding address overflow"));
        return;
      }
      if (slice.tile >= kTiles || slice.tile_address < kWindowStart || end > kWindowEnd) {
        verdicts.fail(
            package_error(fmt::format("binding {} references invalid tile memory", binding->name)));
        return;
      }
    }
  }
  // No binding may take the completion name. This is reported with the same message as a
  // duplicate.
  if (std::find(names.begin(), names.end(), kCompletionName) != names.end()) {
    verdicts.fail(package_error(fmt::format("empty or duplicate binding {}", kCompletionName)));
  }
}

}  // namespace

// Runs the packaging checks in a fixed order and returns empty memory as soon as one makes the
// verdict certain, so each later check only sees graphs that passed the earlier ones.
// check_bindings runs after the load, so a failure there still returns the loaded memory, and
// callers must consult verdicts.
Memory walk_package(const runtime::ExecutableGraph& graph, const ScheduleWalk& walk,
                    Verdicts& verdicts) {
  // An error already made certain before this point skips the packaging entirely.
  if (verdicts.certain) {
    return {};
  }
  check_host_layout(graph, verdicts);
  if (verdicts.certain) {
    return {};
  }
  check_code(graph.schedule, walk, verdicts);
  if (verdicts.certain) {
    return {};
  }
  check_reserved(graph.schedule, walk, host_plan_bytes_bound(graph), verdicts);
  if (verdicts.certain) {
    return {};
  }
  check_completion(graph, verdicts);
  if (verdicts.certain) {
    return {};
  }
  auto memory = load(graph, verdicts);
  if (verdicts.certain) {
    return {};
  }
  check_bindings(graph, verdicts);
  return memory;
}

}  // namespace kez::random_graphs::detail
