/*
 * Plants one deliberate defect in an executable graph, for cases the stack should reject. Each
 * entry of the defect table takes the graph and the generator and edits the schedule's transfers,
 * commands or allocations, the initial buffers, the output bindings or the host bindings in place.
 * It returns a short description of what it broke, or nothing when the graph gives it nowhere to
 * act. Entries that need a transfer or a command draw one through the site lists, so an entry sees
 * a random position among all phases. add_defect draws one entry at random, and a null result
 * leaves the graph as it was.
 */
#include "mutations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "graph_builder.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/runtime/package_graph.hpp"

namespace kez::random_graphs::detail {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::TensorId;
using compiler::Transfer;
using runtime::ExecutableGraph;

// A position in the schedule: the phase index and the index of a transfer or command within that
// phase.
struct Site {
  std::size_t phase = 0;
  std::size_t index = 0;
};

// Every transfer of every exchange phase, in phase order and then in list order. Compute phases
// add nothing, and the list is empty when no exchange phase holds a transfer.
std::vector<Site> transfer_sites(const ExecutableGraph& graph) {
  std::vector<Site> sites;
  for (std::size_t p = 0; p < graph.schedule.phases.size(); ++p) {
    if (const auto* exchange = graph.schedule.phases[p].exchange()) {
      for (std::size_t i = 0; i < exchange->transfers.size(); ++i) {
        sites.push_back({p, i});
      }
    }
  }
  return sites;
}

// Every command of every compute phase, in the same order as transfer_sites.
std::vector<Site> command_sites(const ExecutableGraph& graph) {
  std::vector<Site> sites;
  for (std::size_t p = 0; p < graph.schedule.phases.size(); ++p) {
    if (const auto* compute = graph.schedule.phases[p].compute()) {
      for (std::size_t i = 0; i < compute->commands.size(); ++i) {
        sites.push_back({p, i});
      }
    }
  }
  return sites;
}

// The site must come from transfer_sites on this same graph. Otherwise exchange() may be null or
// the index out of range.
Transfer& transfer_at(ExecutableGraph& graph, const Site& site) {
  return graph.schedule.phases[site.phase].exchange()->transfers[site.index];
}

// The site must come from command_sites on this same graph, so that the phase is a compute phase.
compiler::KernelCommand& command_at(ExecutableGraph& graph, const Site& site) {
  return graph.schedule.phases[site.phase].compute()->commands[site.index];
}

// One past the largest tensor value any allocation uses, or 0 with no allocations. No allocation
// names the result, so any edit that points at it refers to a tensor that has no home or buffer
// anywhere.
TensorId unused_tensor(const ExecutableGraph& graph) {
  std::size_t next = 0;
  for (const auto& allocation : graph.schedule.allocations) {
    next = std::max(next, allocation.tensor.value + 1);
  }
  return TensorId{next};
}

// The staging allocations a transfer writes into.
std::vector<Allocation*> stagings_of(ExecutableGraph& graph, const Site& site) {
  // This takes a copy of the transfer, so the pointers collected below stay tied to the
  // allocations alone. A match needs the same tensor, the transfer's destination tile and a
  // staging kind for exactly this site's phase.
  const auto transfer = transfer_at(graph, site);
  std::vector<Allocation*> found;
  for (auto& allocation : graph.schedule.allocations) {
    if (allocation.tensor == transfer.tensor && allocation.tile == transfer.destination_tile &&
        allocation.kind.staging_phase() == site.phase) {
      found.push_back(&allocation);
    }
  }
  return found;
}

// A home lives from phase 0 with an unbounded end.
Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return Allocation{AllocationKind::home(),      tensor, tile, address, size, 0,
                    compiler::kUnboundedLifetime};
}

// A staging buffer is live for exactly its own phase, from phase to phase + 1.
Allocation staging(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                   std::size_t phase) {
  return Allocation{AllocationKind::staging(phase), tensor, tile, address, size, phase, phase + 1};
}

// The first slice of one of `bindings`, drawn at random; null when there are
// none.
package::RegionSlice* some_first_slice(std::vector<package::Binding>& bindings, Rng& rng) {
  // The binding is drawn uniformly, but the slice is always the first one of that binding.
  return bindings.empty() ? nullptr : &bindings[rng.between(0, bindings.size() - 1)].slices.front();
}

// A uniformly drawn tile number below kTileCount. It can coincide with any tile the graph already
// uses.
std::uint16_t some_tile(Rng& rng) {
  return static_cast<std::uint16_t>(rng.between(0, kTileCount - 1));
}

// This returns an existing exchange phase at random. When there is none, it appends an empty
// exchange phase at the end and returns its index, so the caller always gets a phase whose
// exchange() is non-null.
std::size_t some_exchange_phase(ExecutableGraph& graph, Rng& rng) {
  std::vector<std::size_t> phases;
  for (std::size_t p = 0; p < graph.schedule.phases.size(); ++p) {
    if (graph.schedule.phases[p].exchange() != nullptr) {
      phases.push_back(p);
    }
  }
  if (phases.empty()) {
    graph.schedule.phases.push_back(compiler::Phase{compiler::Phase::Exchange{}});
    return graph.schedule.phases.size() - 1;
  }
  return rng.pick(phases);
}

// Places no generated graph uses.
constexpr std::uint32_t kSpareHome = 0xE0000;
// This address lies inside the window the host code treats as receive space (from 0x50000, host
// reads below 0x54000). It is also above the host scratch that ends at 0x52000.
constexpr std::uint32_t kSpareStaging = 0x57000;

using Defect = std::function<std::optional<std::string>(ExecutableGraph&, Rng&)>;

// This returns null without calling edit when the graph has no transfer. Otherwise edit sees one
// uniformly drawn transfer site, and its result is passed through unchanged.
std::optional<std::string> on_a_transfer(
    ExecutableGraph& graph, Rng& rng,
    const std::function<std::optional<std::string>(ExecutableGraph&, const Site&, Rng&)>& edit) {
  const auto sites = transfer_sites(graph);
  if (sites.empty()) {
    return std::nullopt;
  }
  return edit(graph, rng.pick(sites), rng);
}

// This is the command counterpart of on_a_transfer, and it returns null when no compute phase has
// a command.
std::optional<std::string> on_a_command(
    ExecutableGraph& graph, Rng& rng,
    const std::function<std::optional<std::string>(ExecutableGraph&, const Site&, Rng&)>& edit) {
  const auto sites = command_sites(graph);
  if (sites.empty()) {
    return std::nullopt;
  }
  return edit(graph, rng.pick(sites), rng);
}

// The table is built once on first use. Each entry returns a description only after it has edited
// the graph.
const std::vector<Defect>& defects() {
  static const std::vector<Defect> all = {
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_transfer(graph, rng, [](ExecutableGraph& g, const Site& site, Rng&) {
          auto& transfer = transfer_at(g, site);
          // The transfer keeps its staging buffer on the old destination, so the only thing wrong
          // is that source and destination are the same tile.
          transfer.destination_tile = transfer.source_tile;
          return std::optional<std::string>("a tile sends to itself");
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_transfer(graph, rng, [](ExecutableGraph& g, const Site& site, Rng&) {
          transfer_at(g, site).bytes = 0;
          return std::optional<std::string>("a transfer of no bytes");
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_transfer(graph, rng, [](ExecutableGraph& g, const Site& site, Rng& r) {
          auto copy = transfer_at(g, site);
          // The offset 1 + (0..99) moves the source off its original tile. When the new source
          // lands on the destination, the entry gives up before inserting, so the result is never
          // a self-send.
          copy.source_tile =
              static_cast<std::uint16_t>((copy.source_tile + 1 + r.between(0, 99)) % kTileCount);
          if (copy.source_tile == copy.destination_tile) {
            return std::optional<std::string>();
          }
          auto& transfers = g.schedule.phases[site.phase].exchange()->transfers;
          // Since the bound is transfers.size(), the copy can go anywhere in the list, including
          // after the last transfer.
          transfers.insert(
              transfers.begin() + static_cast<std::ptrdiff_t>(r.between(0, transfers.size())),
              copy);
          return std::optional<std::string>("two tiles send one tensor to one tile");
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_transfer(graph, rng, [](ExecutableGraph& g, const Site& site, Rng& r) {
          auto& transfer = transfer_at(g, site);
          // Adding 1 or 2 leaves a count that was a multiple of four between words. For example,
          // 16 becomes 17 or 18.
          transfer.bytes = r.chance(1, 2) ? transfer.bytes + 2 : transfer.bytes + 1;
          return std::optional<std::string>("a transfer of part of a word");
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_transfer(graph, rng, [](ExecutableGraph& g, const Site& site, Rng& r) {
          // A tile far from the tensor: it holds nothing to send, so no slot
          // order can have it send, and the compiler calls that a cycle.
          transfer_at(g, site).source_tile = some_tile(r);
          return std::optional<std::string>("a tile sends a tensor it does not hold");
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_transfer(graph, rng, [](ExecutableGraph& g, const Site& site, Rng&) {
          // Without a staging buffer for this exact phase there is nothing to remove. In that case
          // the graph stays untouched and the entry reports nothing.
          const auto found = stagings_of(g, site);
          if (found.empty()) {
            return std::optional<std::string>();
          }
          auto& allocations = g.schedule.allocations;
          // The predicate compares addresses against the pointers stagings_of collected, so only
          // those buffers go and other allocations of the same tensor stay.
          std::erase_if(allocations, [&](const Allocation& a) {
            return std::find(found.begin(), found.end(), &a) != found.end();
          });
          return std::optional<std::string>("a destination without its staging buffer");
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_transfer(graph, rng, [](ExecutableGraph& g, const Site& site, Rng&) {
          for (auto* allocation : stagings_of(g, site)) {
            // Every matching buffer now claims the following phase, so the transfer's own phase
            // has none.
            allocation->kind = AllocationKind::staging(site.phase + 1);
          }
          return std::optional<std::string>("a staging buffer for the wrong phase");
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_transfer(graph, rng, [](ExecutableGraph& g, const Site& site, Rng&) {
          const auto found = stagings_of(g, site);
          if (found.empty()) {
            return std::optional<std::string>();
          }
          // This keeps the low 16 bits rounded down to a word and rebases them at 0x60000, well
          // above the host read limit of 0x54000. For example, 0x50184 becomes 0x60184 and 0x51182
          // becomes 0x61180.
          found.front()->address = 0x60000 + (found.front()->address & 0xFFFC);
          return std::optional<std::string>("a staging buffer outside the receive window");
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_transfer(graph, rng, [](ExecutableGraph& g, const Site& site, Rng&) {
          auto& transfer = transfer_at(g, site);
          // This is 16596 bytes. The destination buffers grow to match, so the length is the only
          // fault and not a buffer too small for it.
          transfer.bytes = 4 * 4149;
          for (auto* allocation : stagings_of(g, site)) {
            allocation->size = std::max(allocation->size, transfer.bytes);
          }
          return std::optional<std::string>("a transfer one word longer than any can be");
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        // Two tiles that each forward to the other what neither holds.
        const auto phase = some_exchange_phase(graph, rng);
        // The tensor has no allocation yet. Its only home goes on (b + 1) % kTileCount, so the two
        // forwarding tiles hold it only through each other's staging.
        const auto tensor = unused_tensor(graph);
        const auto a = some_tile(rng);
        // The offset 1 + (0..500) keeps b off a.
        const auto b = static_cast<std::uint16_t>((a + 1 + rng.between(0, 500)) % kTileCount);
        auto& allocations = graph.schedule.allocations;
        allocations.push_back(
            home(tensor, static_cast<std::uint16_t>((b + 1) % kTileCount), kSpareHome, 4));
        allocations.push_back(staging(tensor, a, kSpareStaging, 4, phase));
        allocations.push_back(staging(tensor, b, kSpareStaging, 4, phase));
        auto& transfers = graph.schedule.phases[phase].exchange()->transfers;
        // These two transfers form the circle: a sends to b and b sends to a, each with a staging
        // buffer in the same phase.
        transfers.push_back(Transfer{tensor, 4, a, b});
        transfers.push_back(Transfer{tensor, 4, b, a});
        return std::optional<std::string>("two tiles forward to each other in a circle");
      },
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_transfer(graph, rng, [](ExecutableGraph& g, const Site& site, Rng&) {
          const auto transfer = transfer_at(g, site);
          for (auto& allocation : g.schedule.allocations) {
            // This changes only the first home of the tensor on the source tile. If the source
            // holds the tensor only in staging, nothing changes and the entry reports nothing.
            if (allocation.tensor == transfer.tensor && allocation.tile == transfer.source_tile &&
                allocation.kind.is_home()) {
              // Adding two bytes leaves the home half a word off the grid. For example, 0x60000
              // becomes 0x60002.
              allocation.address += 2;
              return std::optional<std::string>("a sent tensor at an address between words");
            }
          }
          return std::optional<std::string>();
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_command(graph, rng, [](ExecutableGraph& g, const Site& site, Rng&) {
          // The output now names a tensor that no allocation holds, on this tile or any other.
          command_at(g, site).output = unused_tensor(g);
          return std::optional<std::string>("an addition into a tensor without a home");
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_command(graph, rng, [](ExecutableGraph& g, const Site& site, Rng& r) {
          // This replaces one of the first two inputs at random, so the command needs at least two
          // inputs.
          command_at(g, site).inputs[r.between(0, 1)] = unused_tensor(g);
          return std::optional<std::string>("an addition of a tensor the tile does not hold");
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_command(graph, rng, [](ExecutableGraph& g, const Site& site, Rng& r) {
          auto& command = command_at(g, site);
          // Its received input's buffer lives on past the addition.
          for (auto& allocation : g.schedule.allocations) {
            for (const auto input : command.inputs) {
              // This looks for an input received in a staging buffer on the command's tile whose
              // life ends at this compute phase. It extends that life by 1 to 3 phases and stops
              // at the first match.
              if (allocation.tensor == input && allocation.tile == command.tile &&
                  allocation.kind.staging_phase() && allocation.live_until == site.phase) {
                allocation.live_until += r.between(1, 3);
                return std::optional<std::string>("a received input that outlives its addition");
              }
            }
          }
          return std::optional<std::string>();
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_command(graph, rng, [](ExecutableGraph& g, const Site& site, Rng&) {
          auto& command = command_at(g, site);
          // This appends a copy of the first input, which gives a command of two inputs a third.
          command.inputs.push_back(command.inputs.front());
          return std::optional<std::string>("an addition of three inputs");
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        const bool image = rng.chance(1, 3);
        // One draw in three lands on a word from 0x4C010 to 0x4C030. The rest land on a word from
        // 0x58000 to 0x58140. The description follows the same draw.
        const std::uint32_t address =
            image ? 0x4C010 + 4 * rng.between(0, 8) : 0x58000 + 4 * rng.between(0, 0x50);
        graph.schedule.allocations.push_back(
            home(unused_tensor(graph), some_tile(rng), address, 4 * rng.between(1, 64)));
        return std::optional<std::string>(image ? "a tensor over the support code"
                                                : "a tensor over the runtime data");
      },
      [](ExecutableGraph& graph, Rng& rng) {
        // A buffer inside a loaded range that disagrees with another one.
        for (std::size_t attempt = 0; attempt < 8 && !graph.initial_buffers.empty(); ++attempt) {
          const auto buffer = rng.pick(graph.initial_buffers);
          // A buffer needs at least two words so that the new one at address + 4 overlaps its
          // second word. The entry tries at most 8 draws.
          if (buffer.words.size() < 2) {
            continue;
          }
          // The complement differs from the loaded word in every bit. So the two ranges disagree
          // at 0x104 no matter what the word holds, for example when the buffer starts at 0x100.
          graph.initial_buffers.push_back(runtime::InitialBuffer{
              buffer.tile, buffer.address + 4, std::vector<std::uint32_t>{~buffer.words[1]}});
          return std::optional<std::string>("two initial buffers disagree");
        }
        return std::optional<std::string>();
      },
      [](ExecutableGraph& graph, Rng&) {
        // The schedule now declares one tile fewer than the board has, while its transfers and
        // allocations still use the full tile range.
        graph.schedule.tile_count = kTileCount - 1;
        return std::optional<std::string>("a schedule for one tile too few");
      },
      [](ExecutableGraph& graph, Rng& rng) {
        if (graph.outputs.size() < 2) {
          return std::optional<std::string>();
        }
        // This renames an output other than the first. It takes either the first output's name or
        // the completion binding's name, so the clash is with a user output or with the completion
        // output.
        graph.outputs[rng.between(1, graph.outputs.size() - 1)].name =
            rng.chance(1, 2) ? graph.outputs.front().name
                             : std::string(runtime::kCompletionBinding);
        return std::optional<std::string>("two outputs of one name");
      },
      [](ExecutableGraph& graph, Rng& rng) {
        if (graph.outputs.empty() || graph.outputs.back().slices.empty()) {
          return std::optional<std::string>();
        }
        auto& slice = graph.outputs.back().slices.back();
        // With size 8, the slice covers 0xE8000 to 0xE8008 or 0xE7FFC to 0xE8004. Either way its
        // last word starts at 0xE8000.
        slice.tile_address = 0xE8000 - 4 * static_cast<std::uint32_t>(rng.between(0, 1));
        slice.size = 8;
        return std::optional<std::string>("an output past the end of tile memory");
      },
      [](ExecutableGraph& graph, Rng& rng) {
        for (auto& output : graph.outputs) {
          if (!output.slices.empty()) {
            // Only the first output that has a slice changes. Its first slice moves to a tile
            // number from kTileCount to kTileCount + 99.
            output.slices.front().tile =
                kTileCount + static_cast<std::uint32_t>(rng.between(0, 99));
            return std::optional<std::string>("an output on a tile the card lacks");
          }
        }
        return std::optional<std::string>();
      },
      [](ExecutableGraph& graph, Rng& rng) {
        return on_a_transfer(graph, rng, [](ExecutableGraph& g, const Site& site, Rng& r) {
          auto& transfer = transfer_at(g, site);
          const auto beyond = static_cast<std::uint16_t>(kTileCount + r.between(0, 99));
          // The staging buffer on the new tile makes the extra destination look complete, so only
          // its tile number is out of range.
          g.schedule.allocations.push_back(
              staging(transfer.tensor, beyond, kSpareStaging, transfer.bytes, site.phase));
          auto extra = transfer;
          extra.destination_tile = beyond;
          g.schedule.phases[site.phase].exchange()->transfers.push_back(extra);
          return std::optional<std::string>("a transfer to a tile beyond the schedule");
        });
      },
      [](ExecutableGraph& graph, Rng& rng) {
        auto* slice = some_first_slice(graph.host_outputs, rng);
        if (slice == nullptr) {
          return std::optional<std::string>();
        }
        // Adding two bytes puts the address between words. plannable rejects a host output whose
        // tile address is not a multiple of 4.
        slice->tile_address += 2;
        return std::optional<std::string>("a host output off the word grid");
      },
      [](ExecutableGraph& graph, Rng& rng) {
        auto* slice = some_first_slice(graph.host_inputs, rng);
        if (slice == nullptr) {
          return std::optional<std::string>();
        }
        // Read straight into the window, 4 bytes off the host's 32-byte grid.
        slice->size = std::min<std::uint64_t>(slice->size, 60);
        // The cap of 60 bytes keeps the end below 0x54000, so needs_staging stays false and the
        // read goes straight to the address. Addresses 0x53004 to 0x5301C all fail packet_count's
        // 32-byte check. For example, 0x53008 + 60 ends at 0x53044.
        slice->tile_address = 0x53000 + 4 * static_cast<std::uint32_t>(rng.between(1, 7));
        return std::optional<std::string>("a host input off the 32-byte grid");
      },
      [](ExecutableGraph& graph, Rng& rng) {
        auto* slice = some_first_slice(graph.host_inputs, rng);
        if (slice == nullptr) {
          return std::optional<std::string>();
        }
        slice->size = std::min<std::uint64_t>(slice->size, 256);
        // The highest start is 0x4C900, and with at most 256 bytes the slice ends by 0x4CA00. That
        // keeps it below 0x54000, so it is not staged. packet_count then rejects it because its
        // address lies below 0x50000.
        slice->tile_address = 0x4C100 + 32 * static_cast<std::uint32_t>(rng.between(0, 64));
        return std::optional<std::string>("a host input below the receive window");
      },
      [](ExecutableGraph& graph, Rng& rng) {
        // A home filling the staging buffer's whole range on a staged tile.
        for (std::size_t attempt = 0; attempt < 8 && !graph.host_inputs.empty(); ++attempt) {
          const auto* slice = some_first_slice(graph.host_inputs, rng);
          const auto logical = exchange::k910_physical_to_logical(slice->tile);
          // Only a staged input counts, meaning one whose slice ends past 0x54000 and whose
          // physical tile maps to a logical one. Homes are placed by logical tile.
          if (slice->tile_address + slice->size <= 0x54000 || !logical) {
            continue;
          }
          // check_host_layout tries staging starts from 0x50180 up to 0x54000 and wants no home on
          // a staged tile to overlap them. This home spans that whole range, so every candidate
          // fails.
          graph.schedule.allocations.push_back(
              home(unused_tensor(graph), *logical, 0x50180, 0x54000 - 0x50180));
          return std::optional<std::string>("a staged host input no staging buffer fits");
        }
        return std::optional<std::string>();
      },
  };
  return all;
}

}  // namespace

// This draws one table entry uniformly and runs it. A null result means the drawn defect found
// nothing to act on, and no second entry is tried.
std::optional<std::string> add_defect(ExecutableGraph& graph, Rng& rng) {
  const auto& all = defects();
  return all[rng.between(0, all.size() - 1)](graph, rng);
}

}  // namespace kez::random_graphs::detail
