// The host bindings of a graph: the packaging's documented checks of the host
// layout, in its order, and what the host exchange means for tile memory and
// the host: every host input's words at their slices before the first phase,
// every host output's words read from its slices after the last, and the
// receive window's scratch of every tile that takes part left unknown.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "kez/random_graphs/host_data.hpp"
#include "meaning.hpp"

namespace kez::random_graphs::detail {
namespace {

constexpr std::uint32_t kFirstBindingOffset = 64;
constexpr std::uint32_t kBindingAlignment = 64;
constexpr std::uint32_t kHostPage = 4096;
constexpr std::uint32_t kReceiveStart = 0x50000;
constexpr std::uint32_t kHostReadEnd = 0x54000;
constexpr std::uint32_t kTargetPackets = 0x50008;
constexpr std::uint32_t kStagingStart = 0x50180;
constexpr std::uint32_t kStagingStep = 32;
// The host exchange keeps its packet words and staging buffers here, at the
// start of the receive window of every tile that takes part in a host phase.
constexpr std::uint32_t kHostScratchEnd = 0x52000;
constexpr std::uint32_t kLongReadBytes = 1024;
constexpr std::uint32_t kLongWriteBytes = 256;

const ErrorPattern kNotEncodable =
    ErrorPattern::whole("host exchange address or length is not encodable");

struct HostTransfer {
  bool to_tile = false;
  std::uint32_t tile = 0;  // physical
  std::uint64_t tile_address = 0;
  std::uint64_t host_offset = 0;
  std::uint64_t bytes = 0;
};

// The documented chunking of one transfer: packets that never cross a host
// page, long ones on the 64-byte grid, short ones of at most 60 bytes, and
// 32-byte steps off the grid. The number of packets, or nothing when a
// packet cannot be encoded.
std::optional<std::uint64_t> packet_count(const HostTransfer& transfer) {
  std::uint64_t tile_address = transfer.tile_address;
  std::uint64_t host_offset = transfer.host_offset;
  std::uint64_t bytes = transfer.bytes;
  std::uint64_t packets = 0;
  const std::uint64_t long_max = transfer.to_tile ? kLongReadBytes : kLongWriteBytes;
  while (bytes != 0) {
    const std::uint64_t available = std::min(bytes, kHostPage - host_offset % kHostPage);
    std::uint64_t count = 32;
    if (host_offset % 64 == 0 && available >= 64) {
      count = std::min(available, long_max) & ~std::uint64_t{63};
    } else if (available <= 60) {
      count = available;
    }
    if (transfer.to_tile &&
        (tile_address < kReceiveStart || tile_address % 32 != 0 || tile_address >= kHostReadEnd)) {
      return std::nullopt;
    }
    tile_address += count;
    host_offset += count;
    bytes -= count;
    ++packets;
  }
  return packets;
}

// Whether the transfer's own alignment lets it be planned at all.
bool plannable(const HostTransfer& transfer) {
  if (transfer.bytes == 0 || transfer.bytes % 4 != 0 || transfer.host_offset % 4 != 0 ||
      transfer.tile > 4095) {
    return false;
  }
  return transfer.tile_address % (transfer.to_tile ? 32 : 4) == 0 &&
         packet_count(transfer).has_value();
}

// An input the host cannot read into where it lies goes through the staging
// buffer.
bool needs_staging(const HostTransfer& input) {
  return input.tile_address + input.bytes > kHostReadEnd;
}

// Calls `visit` with every transfer of the graph's host bindings in the
// packaging's order: the bindings laid out in the host data area (inputs
// first, each from the next 64-byte boundary), each slice cut where it
// crosses a host page. Stops when `visit` returns false.
template <class Visit>
void for_each_host_transfer(const runtime::ExecutableGraph& graph, Visit visit) {
  std::uint64_t host_cursor = kFirstBindingOffset;
  for (const bool to_tile : {true, false}) {
    for (const auto& binding : to_tile ? graph.host_inputs : graph.host_outputs) {
      const std::uint64_t base =
          (host_cursor + kBindingAlignment - 1) / kBindingAlignment * kBindingAlignment;
      for (const auto& slice : binding.slices) {
        std::uint64_t host_offset = base + slice.file_offset;
        std::uint64_t tile_address = slice.tile_address;
        std::uint64_t remaining = slice.size;
        while (remaining > 0) {
          const std::uint64_t chunk = std::min(remaining, kHostPage - host_offset % kHostPage);
          if (!visit(HostTransfer{to_tile, slice.tile, tile_address, host_offset, chunk})) {
            return;
          }
          host_offset += chunk;
          tile_address += chunk;
          remaining -= chunk;
        }
      }
      host_cursor = base + flat_bytes(binding);
    }
  }
}

}  // namespace

void check_host_layout(const runtime::ExecutableGraph& graph, Verdicts& verdicts) {
  if (!has_host_bindings(graph)) {
    return;
  }
  std::vector<HostTransfer> inputs;
  bool encodable = true;
  for_each_host_transfer(graph, [&](const HostTransfer& transfer) {
    if (transfer.to_tile) {
      inputs.push_back(transfer);
    } else {
      encodable = plannable(transfer);
    }
    return encodable;
  });
  if (!encodable) {
    verdicts.fail(kNotEncodable);
    return;
  }
  // Inputs the host cannot read into directly go through one staging
  // buffer, searched in the receive window clear of the staged tiles' homes.
  // The buffer starts past the packet words of every staged read: the
  // target's two header words per packet from 0x50008.
  std::uint64_t staging = 0;
  std::set<std::uint32_t> staged_tiles;
  std::uint64_t packets_end = kTargetPackets;
  for (const auto& input : inputs) {
    if (needs_staging(input)) {
      staging = std::max(staging, input.bytes);
      staged_tiles.insert(input.tile);
      auto staged = input;
      staged.tile_address = kStagingStart;
      packets_end = std::max(packets_end, kTargetPackets + 8 * packet_count(staged).value_or(0));
    }
  }
  std::optional<std::uint64_t> staging_start;
  if (staging != 0) {
    for (std::uint64_t candidate = kStagingStart; candidate <= kHostReadEnd - 1;
         candidate += kStagingStep) {
      const std::uint64_t end = candidate + staging;
      const bool clear =
          end <= kHostReadEnd && candidate >= packets_end &&
          std::all_of(graph.schedule.allocations.begin(), graph.schedule.allocations.end(),
                      [&](const auto& a) {
                        if (a.tile >= kTiles) {
                          return false;
                        }
                        const auto physical = exchange::k910_logical_to_physical(a.tile);
                        return !staged_tiles.contains(physical) || !a.kind.is_home() ||
                               !(a.address < end && candidate < std::uint64_t{a.address} + a.size);
                      });
      if (clear) {
        staging_start = candidate;
        break;
      }
    }
    if (!staging_start) {
      verdicts.fail(
          ErrorPattern::whole("no exchange-window range is available for host runtime data"));
      return;
    }
  }
  for (auto input : inputs) {
    if (needs_staging(input)) {
      input.tile_address = *staging_start;
    }
    if (!plannable(input)) {
      verdicts.fail(kNotEncodable);
      return;
    }
  }
}

std::uint64_t host_plan_bytes_bound(const runtime::ExecutableGraph& graph) {
  // Per transfer a tile takes part in (as target or as xreq tile): a program
  // of a few words per packet and a fixed wrapping, two packet words per
  // packet and a few more, a run descriptor and alignment, generously.
  std::map<std::uint32_t, std::uint64_t> bytes;
  for_each_host_transfer(graph, [&](HostTransfer transfer) {
    // A read's packets do not depend on where in the window it lands.
    if (transfer.to_tile) {
      transfer.tile_address = kStagingStart;
    }
    const std::uint64_t packets = packet_count(transfer).value_or(transfer.bytes / 32 + 2);
    const std::uint64_t plan = 40 * packets + 220;
    bytes[transfer.tile] += plan;
    if ((transfer.tile & 0x3D) != transfer.tile) {
      bytes[transfer.tile & 0x3D] += plan;
    }
    return true;
  });
  std::uint64_t longest = 0;
  for (const auto& [tile, plan] : bytes) {
    longest = std::max(longest, plan);
  }
  // The idle program, the run state and their alignment.
  return bytes.empty() ? 0 : longest + 12 + 8 + 16;
}

std::set<std::uint16_t> host_phase_tiles(const runtime::ExecutableGraph& graph) {
  std::set<std::uint16_t> tiles;
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs}) {
    for (const auto& binding : *bindings) {
      for (const auto& slice : binding.slices) {
        const auto physical = static_cast<std::uint16_t>(slice.tile);
        tiles.insert(physical);
        tiles.insert(static_cast<std::uint16_t>(physical & 0x3D));  // its xreq tile
      }
    }
  }
  return tiles;
}

void forget_host_scratch(Memory& memory, const std::set<std::uint16_t>& physical_tiles) {
  for (const auto physical : physical_tiles) {
    const auto logical = exchange::k910_physical_to_logical(physical);
    if (!logical) {
      continue;
    }
    for (std::uint32_t address = kReceiveStart; address < kHostScratchEnd; address += 4) {
      memory[*logical].store(address, std::nullopt);
    }
  }
}

void write_host_inputs(const runtime::ExecutableGraph& graph, Memory& memory, Verdicts& verdicts) {
  for (const auto& binding : graph.host_inputs) {
    const auto words = host_input_words(binding);
    for (const auto& slice : binding.slices) {
      const auto logical = exchange::k910_physical_to_logical(slice.tile);
      if (!logical || slice.file_offset % 4 != 0) {
        verdicts.unknowns.push_back(fmt::format("host input {} slice", binding.name));
        continue;
      }
      for (std::uint64_t offset = 0; offset < slice.size; offset += 4) {
        memory[*logical].store(static_cast<std::uint32_t>(slice.tile_address + offset),
                               words[(slice.file_offset + offset) / 4]);
      }
    }
  }
}

std::map<std::string, std::vector<std::uint32_t>> read_host_outputs(
    const runtime::ExecutableGraph& graph, const Memory& memory, Verdicts& verdicts) {
  std::map<std::string, std::vector<std::uint32_t>> outputs;
  for (const auto& binding : graph.host_outputs) {
    // Host pages start zero; bytes no slice covers stay so.
    auto& words = outputs[binding.name];
    words.assign((flat_bytes(binding) + 3) / 4, 0);
    for (const auto& slice : binding.slices) {
      const auto logical = exchange::k910_physical_to_logical(slice.tile);
      if (!logical) {
        verdicts.unknowns.push_back(fmt::format("host output {} slice", binding.name));
        continue;
      }
      const auto loaded = memory[*logical].load_words(slice.tile_address, slice.size);
      if (!loaded) {
        verdicts.unknowns.push_back(
            fmt::format("host output {} reads tile {} at {:#x}, which the graph does not fix",
                        binding.name, *logical, loaded.error()));
        return outputs;
      }
      std::copy(loaded->begin(), loaded->end(),
                words.begin() + static_cast<std::ptrdiff_t>(slice.file_offset / 4));
    }
  }
  return outputs;
}

}  // namespace kez::random_graphs::detail
