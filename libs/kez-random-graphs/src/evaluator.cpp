// What a graph means: its moves and additions carried out on plain memory,
// one phase after another. Within an exchange phase a forwarding tile sends
// only after what it forwards has arrived; no other order inside a phase
// is assumed, so a phase whose writes overlap its other reads or writes on
// one tile has no single answer.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "kez/exchange/topology.hpp"
#include "meaning.hpp"

namespace kez::random_graphs::detail {
namespace {

// Bounds that copy accepts for a source: a send must start at or after kWindowStart and end at or
// before kWindowEnd.
constexpr std::uint32_t kWindowStart = 0x4C000;
constexpr std::uint32_t kWindowEnd = 0xE8000;

// A half-open byte range on one tile, with the tensor it belongs to and, for reads, whether the
// move is a relay.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::size_t tensor = 0;
  bool relay = false;
};

// Half-open, so ranges that only touch, such as [0,8) and [8,16), do not overlap.
bool overlap(const Span& a, const Span& b) { return a.start < b.end && b.start < a.end; }

// Whether the phase's outcome is independent of the order of its sends.
bool order_free(const ExchangeStep& step, Verdicts& verdicts) {
  // Every move adds one read span on its source and one write span per destination, each of
  // words*4 bytes.
  std::map<std::uint16_t, std::vector<Span>> writes;
  std::map<std::uint16_t, std::vector<Span>> reads;
  for (const auto& move : step.moves) {
    const std::uint64_t bytes = std::uint64_t{move.words} * 4;
    reads[move.source].push_back(
        Span{move.source_address, move.source_address + bytes, move.tensor.value, move.relay});
    for (const auto& [tile, address] : move.destinations) {
      writes[tile].push_back(Span{address, address + bytes, move.tensor.value, false});
    }
  }
  // Two overlapping writes on one tile make the result depend on which lands last. The first such
  // pair records an unknown and ends the check.
  for (const auto& [tile, spans] : writes) {
    for (std::size_t i = 0; i < spans.size(); ++i) {
      for (std::size_t j = i + 1; j < spans.size(); ++j) {
        if (overlap(spans[i], spans[j])) {
          verdicts.unknowns.push_back(
              fmt::format("phase {} writes overlapping memory on tile {}", step.phase, tile));
          return false;
        }
      }
    }
  }
  // A read that overlaps a write on the same tile is allowed only for a relay reading its own
  // tensor, because exchange runs that relay after the write.
  for (const auto& [tile, spans] : reads) {
    const auto found = writes.find(tile);
    if (found == writes.end()) {
      continue;
    }
    for (const auto& read : spans) {
      for (const auto& write : found->second) {
        // A forwarding tile reads what it received, after it arrived.
        if (overlap(read, write) && !(read.relay && read.tensor == write.tensor)) {
          verdicts.unknowns.push_back(
              fmt::format("phase {} reads memory it also writes on tile {}", step.phase, tile));
          return false;
        }
      }
    }
  }
  return true;
}

void copy(Memory& memory, const Move& move, Verdicts& verdicts) {
  // end is computed in 64 bits, so a large address or word count cannot wrap around and slip past
  // the window check.
  const std::uint64_t end = std::uint64_t{move.source_address} + 4ULL * move.words;
  if (move.source_address < kWindowStart || end > kWindowEnd) {
    verdicts.unknowns.push_back(fmt::format("tile {} sends from outside its memory", move.source));
    return;
  }
  // All source words are loaded before any store, so a move sends what its source held before it.
  // Unknown words stay unknown at every destination.
  std::vector<std::optional<std::uint32_t>> words;
  words.reserve(move.words);
  for (std::uint32_t i = 0; i < move.words; ++i) {
    words.push_back(memory[move.source].load(move.source_address + 4 * i));
  }
  for (const auto& [tile, address] : move.destinations) {
    for (std::uint32_t i = 0; i < move.words; ++i) {
      memory[tile].store(address + 4 * i, words[i]);
    }
  }
}

void exchange(Memory& memory, const ExchangeStep& step, Verdicts& verdicts) {
  if (!order_free(step, verdicts)) {
    return;
  }
  // arrived holds the (tensor, tile) pairs delivered so far. Non-relay moves are copied first, in
  // order, and mark their destinations.
  std::set<std::pair<std::size_t, std::uint16_t>> arrived;
  std::vector<const Move*> waiting;
  for (const auto& move : step.moves) {
    if (move.relay) {
      waiting.push_back(&move);
      continue;
    }
    copy(memory, move, verdicts);
    for (const auto& [tile, address] : move.destinations) {
      arrived.insert({move.tensor.value, tile});
    }
  }
  // Each pass copies the first waiting relay whose source tile has received its tensor, so chains
  // resolve in dependency order. For example, with A→B direct and B→C relayed, A→B marks (t,B) and
  // B→C is then ready. When none is ready, the rest can never arrive and the phase stops with an
  // unknown.
  while (!waiting.empty()) {
    const auto ready = std::find_if(waiting.begin(), waiting.end(), [&](const Move* move) {
      return arrived.contains({move->tensor.value, move->source});
    });
    if (ready == waiting.end()) {
      verdicts.unknowns.push_back(
          fmt::format("phase {} forwards what nothing delivers", step.phase));
      return;
    }
    copy(memory, **ready, verdicts);
    for (const auto& [tile, address] : (*ready)->destinations) {
      arrived.insert({(*ready)->tensor.value, tile});
    }
    waiting.erase(ready);
  }
}

void compute(Memory& memory, const ComputeStep& step) {
  for (const auto& add : step.adds) {
    const auto left = memory[add.tile].load(add.left);
    const auto right = memory[add.tile].load(add.right);
    // A sum is known only when both operands are; otherwise the output becomes unknown, so one
    // unknown spreads up a reduction tree.
    std::optional<std::uint32_t> sum;
    if (left && right) {
      // The kernel's addition wraps.
      sum = *left + *right;
    }
    memory[add.tile].store(add.output, sum);
  }
}

}  // namespace

// Looks first in the range starting at or before the address, where bytes are int16 and -1 means
// unknown. It then falls back to elsewhere_, and an address found in neither is unknown.
std::optional<std::uint8_t> TileMemory::byte(std::uint32_t address) const {
  const auto after = ranges_.upper_bound(address);
  if (after != ranges_.begin()) {
    const auto& [start, bytes] = *std::prev(after);
    if (address - start < bytes.size()) {
      const auto value = bytes[address - start];
      return value < 0 ? std::nullopt : std::optional<std::uint8_t>(value);
    }
  }
  const auto found = elsewhere_.find(address);
  if (found != elsewhere_.end()) {
    return found->second;
  }
  return std::nullopt;
}

// Little-endian: the bytes 0x01 0x02 0x03 0x04 give 0x04030201, and any unknown byte makes the
// whole word unknown.
std::optional<std::uint32_t> TileMemory::load(std::uint32_t address) const {
  std::uint32_t word = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const auto value = byte(address + i);
    if (!value) {
      return std::nullopt;
    }
    word |= std::uint32_t{*value} << (8 * i);
  }
  return word;
}

// Stops at the first unknown word and returns that word's address as the error.
tl::expected<std::vector<std::uint32_t>, std::uint32_t> TileMemory::load_words(
    std::uint64_t address, std::uint64_t bytes) const {
  std::vector<std::uint32_t> words;
  for (std::uint64_t offset = 0; offset < bytes; offset += 4) {
    const auto at = static_cast<std::uint32_t>(address + offset);
    const auto word = load(at);
    if (!word) {
      return tl::unexpected(at);
    }
    words.push_back(*word);
  }
  return words;
}

// Writes byte by byte, so a word straddling a range's end lands partly in the range and partly in
// elsewhere_. An unknown word marks each byte -1 in a range or nullopt elsewhere.
void TileMemory::store(std::uint32_t address, std::optional<std::uint32_t> word) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    const auto value =
        word ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*word >> (8 * i)))
             : std::nullopt;
    const std::uint32_t at = address + i;
    const auto after = ranges_.upper_bound(at);
    if (after != ranges_.begin()) {
      auto& [start, bytes] = *std::prev(after);
      if (at - start < bytes.size()) {
        bytes[at - start] = value ? *value : std::int16_t{-1};
        continue;
      }
    }
    elsewhere_[at] = value;
  }
}

Evaluated evaluate(const runtime::ExecutableGraph& graph, const ScheduleWalk& walk, Memory memory,
                   Verdicts& verdicts) {
  // The host inputs land before the first phase, the host outputs leave
  // after the last; each host phase uses its tiles' scratch.
  const auto host_tiles = host_phase_tiles(graph);
  write_host_inputs(graph, memory, verdicts);
  forget_host_scratch(memory, host_tiles);
  // Steps run in the walk's order. An exchange that records an unknown can leave its phase partly
  // applied, while compute steps always finish.
  for (const auto& step : walk.steps) {
    if (const auto* moves = std::get_if<ExchangeStep>(&step)) {
      exchange(memory, *moves, verdicts);
    } else {
      compute(memory, std::get<ComputeStep>(step));
    }
  }
  forget_host_scratch(memory, host_tiles);

  Evaluated result;
  result.host_outputs = read_host_outputs(graph, memory, verdicts);
  // Each output's words are gathered slice by slice in the binding's order, reading the tile
  // through its logical number.
  for (const auto& binding : graph.outputs) {
    auto& words = result.outputs[binding.name];
    for (const auto& slice : binding.slices) {
      const auto logical = exchange::k910_physical_to_logical(slice.tile);
      // A slice whose size is not a multiple of four, or whose physical tile has no logical
      // number, records an unknown and is skipped.
      if (slice.size % 4 != 0 || !logical) {
        verdicts.unknowns.push_back(
            fmt::format("output {} slice at tile {}", binding.name, slice.tile));
        continue;
      }
      const auto loaded = memory[*logical].load_words(slice.tile_address, slice.size);
      // The first unknown word ends the evaluation, leaving later outputs and the completion word
      // out of the result.
      if (!loaded) {
        verdicts.unknowns.push_back(
            fmt::format("output {} reads tile {} at {:#x}, which the graph does not fix",
                        binding.name, *logical, loaded.error()));
        return result;
      }
      words.insert(words.end(), loaded->begin(), loaded->end());
    }
  }
  // Every evaluation that reaches this point expects the completion binding to hold the single
  // word 1.
  result.outputs[std::string(kCompletionName)] = {1};
  return result;
}

}  // namespace kez::random_graphs::detail
