/*
 * Reduces a failing executable graph to a smaller one that the caller's predicate still reports as
 * failing, spending at most a fixed number of predicate calls. A Shrinker holds the current graph
 * and repeats passes until a pass adopts nothing or the budget is spent. Each pass tries removing
 * whole phases, then groups of logical tiles, then chunks of each item kind from kinds(), then
 * halving transfer sizes. Every candidate is a changed copy made by without_phase, without_tiles
 * or a Kind's filter, and attempt() adopts it only if the predicate still returns true. The result
 * holds the last adopted graph and the number of predicate calls made.
 */
#include "kez/random_graphs/shrink.hpp"

#include <algorithm>
#include <set>

#include "kez/exchange/topology.hpp"

namespace kez::random_graphs {
namespace {

using runtime::ExecutableGraph;

// The items of one kind in a graph, counted, and a graph without some of them.
struct Kind {
  // Returns how many items of this kind the whole graph holds; filter's `keep` sees indices
  // 0..count-1 in the same order that count walks them.
  std::function<std::size_t(const ExecutableGraph&)> count;
  // Keeps the items whose index `keep` accepts.
  std::function<ExecutableGraph(const ExecutableGraph&, const std::function<bool(std::size_t)>&)>
      filter;
};

// Moves the accepted items into a fresh vector, numbering them with the caller's running `index`
// so that calls over several vectors number continuously; e.g. two phases with 3 and 2 transfers
// give indices 0..2 and 3..4.
template <class T, class Keep>
void keep_only(std::vector<T>& items, std::size_t& index, const Keep& keep) {
  std::vector<T> kept;
  for (auto& item : items) {
    // The index advances for rejected items too, so the numbers stay aligned with what count
    // reports.
    if (keep(index++)) {
      kept.push_back(std::move(item));
    }
  }
  items = std::move(kept);
}

// Lists the item kinds whose chunks the shrinker tries to drop, in trial order: transfers, kernel
// commands, outputs, output slices, host inputs, host outputs, allocations and initial buffers.
std::vector<Kind> kinds() {
  std::vector<Kind> result;
  // Transfers of all phases, numbered in phase order.
  result.push_back({[](const ExecutableGraph& g) {
                      std::size_t n = 0;
                      for (const auto& phase : g.schedule.phases) {
                        // Phases without an exchange add nothing here, and the filter skips them
                        // the same way, so the indices agree.
                        n += phase.exchange() != nullptr ? phase.exchange()->transfers.size() : 0;
                      }
                      return n;
                    },
                    [](const ExecutableGraph& g, const std::function<bool(std::size_t)>& keep) {
                      // Each filter edits a copy, so the current graph is unchanged until
                      // attempt() adopts the result.
                      auto copy = g;
                      std::size_t index = 0;
                      for (auto& phase : copy.schedule.phases) {
                        if (auto* exchange = phase.exchange()) {
                          keep_only(exchange->transfers, index, keep);
                        }
                      }
                      return copy;
                    }});
  result.push_back({[](const ExecutableGraph& g) {
                      std::size_t n = 0;
                      for (const auto& phase : g.schedule.phases) {
                        n += phase.compute() != nullptr ? phase.compute()->commands.size() : 0;
                      }
                      return n;
                    },
                    [](const ExecutableGraph& g, const std::function<bool(std::size_t)>& keep) {
                      auto copy = g;
                      std::size_t index = 0;
                      for (auto& phase : copy.schedule.phases) {
                        if (auto* compute = phase.compute()) {
                          keep_only(compute->commands, index, keep);
                        }
                      }
                      return copy;
                    }});
  result.push_back({[](const ExecutableGraph& g) { return g.outputs.size(); },
                    [](const ExecutableGraph& g, const std::function<bool(std::size_t)>& keep) {
                      auto copy = g;
                      std::size_t index = 0;
                      keep_only(copy.outputs, index, keep);
                      return copy;
                    }});
  result.push_back({[](const ExecutableGraph& g) {
                      std::size_t n = 0;
                      for (const auto& output : g.outputs) {
                        n += output.slices.size();
                      }
                      return n;
                    },
                    [](const ExecutableGraph& g, const std::function<bool(std::size_t)>& keep) {
                      auto copy = g;
                      std::size_t index = 0;
                      for (auto& output : copy.outputs) {
                        keep_only(output.slices, index, keep);
                        // The surviving slices are packed back to back from file offset 0, and the
                        // shape becomes their total bytes in 32-bit words; e.g. kept slices of 8
                        // and 4 bytes get offsets 0 and 8 and shape {3}.
                        std::uint64_t offset = 0;
                        for (auto& slice : output.slices) {
                          slice.file_offset = offset;
                          offset += slice.size;
                        }
                        output.shape = {static_cast<std::uint32_t>(offset / 4)};
                      }
                      return copy;
                    }});
  // Host bindings, whole: their slices' file offsets lay out the host data.
  for (auto bindings : {&ExecutableGraph::host_inputs, &ExecutableGraph::host_outputs}) {
    result.push_back(
        {[bindings](const ExecutableGraph& g) { return (g.*bindings).size(); },
         [bindings](const ExecutableGraph& g, const std::function<bool(std::size_t)>& keep) {
           auto copy = g;
           std::size_t index = 0;
           keep_only(copy.*bindings, index, keep);
           return copy;
         }});
  }
  result.push_back({[](const ExecutableGraph& g) { return g.schedule.allocations.size(); },
                    [](const ExecutableGraph& g, const std::function<bool(std::size_t)>& keep) {
                      auto copy = g;
                      std::size_t index = 0;
                      keep_only(copy.schedule.allocations, index, keep);
                      return copy;
                    }});
  result.push_back({[](const ExecutableGraph& g) { return g.initial_buffers.size(); },
                    [](const ExecutableGraph& g, const std::function<bool(std::size_t)>& keep) {
                      auto copy = g;
                      std::size_t index = 0;
                      keep_only(copy.initial_buffers, index, keep);
                      return copy;
                    }});
  return result;
}

// Logical tiles the graph names anywhere, ascending.
std::vector<std::uint16_t> tiles_of(const ExecutableGraph& graph) {
  // The set removes repeats and sorts; e.g. transfers 5→3 and 3→12 plus an allocation on 5 give
  // {3, 5, 12}.
  std::set<std::uint16_t> tiles;
  for (const auto& phase : graph.schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      for (const auto& t : exchange->transfers) {
        tiles.insert(t.source_tile);
        tiles.insert(t.destination_tile);
      }
    } else {
      // Any phase that has no exchange is read as a compute phase.
      for (const auto& command : phase.compute()->commands) {
        tiles.insert(command.tile);
      }
    }
  }
  for (const auto& allocation : graph.schedule.allocations) {
    tiles.insert(allocation.tile);
  }
  return {tiles.begin(), tiles.end()};
}

// Copies the graph without everything on a tile in `gone`. Transfers go if either end is gone.
// Commands, allocations and initial buffers go by logical tile. Output slices and host bindings
// are matched by the physical tile that each gone logical tile maps to.
ExecutableGraph without_tiles(const ExecutableGraph& graph, const std::set<std::uint16_t>& gone) {
  auto copy = graph;
  for (auto& phase : copy.schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      std::erase_if(exchange->transfers, [&](const compiler::Transfer& t) {
        return gone.contains(t.source_tile) || gone.contains(t.destination_tile);
      });
    } else {
      std::erase_if(phase.compute()->commands, [&](const compiler::KernelCommand& command) {
        return gone.contains(command.tile);
      });
    }
  }
  std::erase_if(copy.schedule.allocations,
                [&](const compiler::Allocation& a) { return gone.contains(a.tile); });
  std::erase_if(copy.initial_buffers,
                [&](const runtime::InitialBuffer& b) { return gone.contains(b.tile); });
  std::set<std::uint32_t> physical;
  for (const auto tile : gone) {
    // Only logical tiles below kK910TileCount are mapped, so gone tiles at or beyond it remove no
    // slices or bindings.
    if (tile < exchange::kK910TileCount) {
      physical.insert(exchange::k910_logical_to_physical(tile));
    }
  }
  for (auto& output : copy.outputs) {
    std::erase_if(output.slices,
                  [&](const package::RegionSlice& s) { return physical.contains(s.tile); });
    // Same repacking as the slice kind: offsets from 0, shape in words.
    std::uint64_t offset = 0;
    for (auto& slice : output.slices) {
      slice.file_offset = offset;
      offset += slice.size;
    }
    output.shape = {static_cast<std::uint32_t>(offset / 4)};
  }
  for (auto* bindings : {&copy.host_inputs, &copy.host_outputs}) {
    // A binding is dropped whole, not trimmed, as soon as any one of its slices lies on a removed
    // tile.
    std::erase_if(*bindings, [&](const package::Binding& binding) {
      return std::any_of(binding.slices.begin(), binding.slices.end(),
                         [&](const package::RegionSlice& s) { return physical.contains(s.tile); });
    });
  }
  return copy;
}

class Shrinker {
 public:
  Shrinker(ExecutableGraph graph, const StillFails& still_fails, std::size_t budget)
      : graph_(std::move(graph)), still_fails_(still_fails), budget_(budget) {}

  ShrinkResult run() {
    // A pass that adopts nothing ends the loop; otherwise passes continue until checks_ reaches
    // budget_.
    for (bool progress = true; progress && checks_ < budget_;) {
      progress = false;
      progress |= drop_phases();
      progress |= drop_tiles();
      // Each kind runs against the graph left by the steps before it, so later steps only see what
      // earlier ones kept.
      for (const auto& kind : kinds()) {
        progress |= drop_items(kind);
      }
      progress |= shorten_transfers();
    }
    return ShrinkResult{std::move(graph_), checks_};
  }

 private:
  // The budget and equality checks come before the predicate, so a candidate equal to the current
  // graph (for instance a filter over an empty range) costs no check. A candidate replaces graph_
  // only when still_fails_ returns true.
  bool attempt(ExecutableGraph candidate) {
    if (checks_ >= budget_ || candidate == graph_) {
      return false;
    }
    ++checks_;
    if (!still_fails_(candidate)) {
      return false;
    }
    graph_ = std::move(candidate);
    return true;
  }

  // Halves first, then ever smaller chunks, down to single items.
  bool drop_items(const Kind& kind) {
    bool progress = false;
    // Example with 10 items: chunk 5 tries [0,5) and [5,10), then chunk 2, then 1, and chunk 1
    // repeats until a sweep drops nothing. With no items, chunk is 1, the sweep never runs and
    // false returns without a check.
    for (std::size_t chunk = std::max<std::size_t>(kind.count(graph_) / 2, 1);;) {
      bool dropped = false;
      for (std::size_t start = 0; start < kind.count(graph_) && checks_ < budget_;) {
        const auto end = start + chunk;
        // On success start stays put, because later items slide down into the dropped indices; the
        // count is re-read on every step for the same reason.
        if (attempt(kind.filter(graph_, [&](std::size_t i) { return i < start || i >= end; }))) {
          dropped = progress = true;
        } else {
          start = end;
        }
      }
      if (chunk == 1 && !dropped) {
        return progress;
      }
      if (checks_ >= budget_) {
        return progress;
      }
      chunk = std::max<std::size_t>(chunk / 2, 1);
    }
  }

  bool drop_phases() {
    bool progress = false;
    // Walks from the last phase down, so removing a phase never renumbers the phases still to be
    // visited.
    for (std::size_t p = graph_.schedule.phases.size(); p-- > 0 && checks_ < budget_;) {
      if (p < graph_.schedule.phases.size()) {
        progress |= attempt(without_phase(graph_, p));
      }
    }
    return progress;
  }

  bool drop_tiles() {
    bool progress = false;
    auto tiles = tiles_of(graph_);
    // The chunk halves after each sweep, and the sweep with chunk 1 is the last; e.g. 6 tiles are
    // swept with chunks 3 and 1. Unlike drop_items it does not repeat at chunk 1; the next pass of
    // run() does.
    for (std::size_t chunk = std::max<std::size_t>(tiles.size() / 2, 1);; chunk /= 2) {
      for (std::size_t start = 0; start < tiles.size() && checks_ < budget_;) {
        // The last group is cut at the list's end; e.g. 5 tiles with chunk 2 try positions {0,1},
        // {2,3}, {4}.
        const std::set<std::uint16_t> gone(
            tiles.begin() + static_cast<std::ptrdiff_t>(start),
            tiles.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, tiles.size())));
        if (attempt(without_tiles(graph_, gone))) {
          progress = true;
          // The tile list is rebuilt because the removed tiles are gone from the graph; start then
          // points at the tiles that slid into place.
          tiles = tiles_of(graph_);
        } else {
          start += chunk;
        }
      }
      if (chunk <= 1 || checks_ >= budget_) {
        return progress;
      }
    }
  }

  // Halves long payloads, and the buffers that hold them.
  bool shorten_transfers() {
    bool progress = false;
    for (std::size_t p = 0; p < graph_.schedule.phases.size(); ++p) {
      const auto* exchange = graph_.schedule.phases[p].exchange();
      for (std::size_t i = 0; exchange != nullptr && i < exchange->transfers.size(); ++i) {
        // Copied, because graph_ may be replaced below while this value is still read.
        const auto transfer = exchange->transfers[i];
        // Only sizes above one word that are whole words are halved.
        if (transfer.bytes <= 4 || transfer.bytes % 4 != 0 || checks_ >= budget_) {
          continue;
        }
        auto candidate = graph_;
        auto& transfers = candidate.schedule.phases[p].exchange()->transfers;
        for (auto& t : transfers) {
          // Every transfer in this phase with the same tensor and size shrinks together, so copies
          // of one payload stay equal.
          if (t.tensor == transfer.tensor && t.bytes == transfer.bytes) {
            // Halves rounded down to whole words: 16 bytes becomes 8, 12 becomes 4, 20 becomes 8.
            t.bytes = (transfer.bytes / 8) * 4;
          }
        }
        progress |= attempt(std::move(candidate));
        // Re-read because adopting the candidate replaced graph_. The loop then moves to i+1, so
        // each transfer is shortened at most once per pass.
        exchange = graph_.schedule.phases[p].exchange();
      }
    }
    return progress;
  }

  ExecutableGraph graph_;
  // Held by reference: the caller's predicate must outlive the Shrinker, which shrink() ensures by
  // using it only within the call.
  const StillFails& still_fails_;
  std::size_t budget_;
  // Counts predicate calls; attempt() stops calling once it reaches budget_.
  std::size_t checks_ = 0;
};

}  // namespace

// Requires phase < phases.size(). Drops the phase and the allocations staged for it, and moves
// later phase numbers down by one; kUnboundedLifetime and values at or below `phase` stay. For
// example, removing phase 1 turns staging(2) live 2..3 into staging(1) live 1..2.
ExecutableGraph without_phase(const ExecutableGraph& graph, std::size_t phase) {
  auto copy = graph;
  auto& schedule = copy.schedule;
  schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(phase));
  const auto moved = [&](std::size_t value) {
    return value != compiler::kUnboundedLifetime && value > phase ? value - 1 : value;
  };
  std::erase_if(schedule.allocations,
                [&](const compiler::Allocation& a) { return a.kind.staging_phase() == phase; });
  for (auto& allocation : schedule.allocations) {
    if (const auto staged = allocation.kind.staging_phase(); staged && *staged > phase) {
      allocation.kind = compiler::AllocationKind::staging(*staged - 1);
    }
    allocation.live_from = moved(allocation.live_from);
    allocation.live_until = moved(allocation.live_until);
  }
  return copy;
}

// Moves the graph into the Shrinker and runs it to completion or budget.
ShrinkResult shrink(ExecutableGraph graph, const StillFails& still_fails, std::size_t budget) {
  return Shrinker(std::move(graph), still_fails, budget).run();
}

}  // namespace kez::random_graphs
