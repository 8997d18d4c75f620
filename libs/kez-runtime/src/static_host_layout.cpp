/*
 * Lays out host input and output bindings in one host buffer, turning each binding slice into
 * per-page tile transfers plus the page-and-file slices the host protocol lists.
 * build_static_host_layout walks inputs, then outputs. Both directions share one host cursor but
 * keep separate file cursors, so outputs follow inputs in host memory while each direction's file
 * offsets start at zero. Inputs the host cannot read into directly are then redirected into one
 * staging buffer found by allocate_low_runtime_range. Finally the page list, attach order and
 * single graph call are filled in, with one extra page after the data pages serving as the command
 * page.
 */
#include "kez/runtime/static_host_layout.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kez/base/checked.hpp"
#include "kez/exchange/host_packets.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/runtime/plan_bytes.hpp"

namespace kez::runtime {
namespace {

tl::unexpected<Error> fail(const char* message) {
  return tl::unexpected(make_error(Error::Layout{}, message));
}

// A failed narrowing becomes the shared integer-conversion Layout error.
template <std::integral To, std::integral From>
tl::expected<To, Error> narrow(From value) {
  if (const auto narrowed = base::checked_narrow<To>(value)) {
    return *narrowed;
  }
  return fail(kIntegerConversionMessage);
}

// Bytes from host_offset to the end of its host page.
std::uint32_t page_room(std::uint32_t host_offset) {
  // The result is always in [1, kHostPageBytes]. An offset on a page boundary gets a whole page,
  // so the chunking loops always advance.
  return kHostPageBytes - host_offset % kHostPageBytes;
}

// An input the host cannot read into directly: it ends past the reach of
// host reads (or past the 32-bit address space).
bool needs_staging(const StaticHostTransfer& transfer) {
  const auto end = base::checked_add(transfer.tile_address, transfer.bytes);
  return !end || *end > kHostReadEnd;
}

// Whether `allocation` leaves [candidate, end) free for the given tiles.
bool allocation_passes(const compiler::Allocation& allocation, const exchange::Topology& topology,
                       const std::set<std::uint16_t>& physical_tiles, std::uint32_t candidate,
                       std::uint32_t end) {
  // An allocation on a tile with no physical mapping fails the test, which makes every candidate
  // fail.
  const auto physical = topology.physical(allocation.tile);
  if (!physical) {
    return false;
  }
  // Only a home allocation on one of the given tiles can block the range; every other allocation
  // passes.
  if (!physical_tiles.contains(*physical) || !allocation.kind.is_home()) {
    return true;
  }
  // An allocation whose end overflows is treated as reaching the top of the 32-bit space.
  const std::uint32_t allocation_end =
      base::checked_add(allocation.address, allocation.size).value_or(0xFFFFFFFF);
  return !ranges_overlap(allocation.address, allocation_end, candidate, end);
}

// Cuts one slice of a binding laid out from binding_base / file_base.
tl::expected<void, Error> append_slice_transfers(const package::RegionSlice& slice,
                                                 HostDirection direction,
                                                 std::uint32_t binding_base,
                                                 std::uint64_t file_base,
                                                 std::vector<StaticHostTransfer>& transfers,
                                                 std::vector<package::HostSlice>& host_slices) {
  // The slice's file offset is also its offset inside the binding's host area, so it must fit in
  // 32 bits.
  const auto slice_offset = narrow<std::uint32_t>(slice.file_offset);
  if (!slice_offset) {
    return tl::unexpected(slice_offset.error());
  }
  auto host_offset = base::checked_add(binding_base, *slice_offset);
  if (!host_offset) {
    return fail("host binding offset overflow");
  }
  std::uint32_t tile_address = slice.tile_address;
  auto file_offset = base::checked_add(file_base, slice.file_offset);
  if (!file_offset) {
    return fail("host binding file range overflow");
  }
  const auto size = narrow<std::uint32_t>(slice.size);
  if (!size) {
    return tl::unexpected(size.error());
  }
  std::uint32_t remaining = *size;
  // The slice is split at host page boundaries, and the tile address, host offset and file offset
  // all advance by each chunk. For example, 10 bytes starting 2 bytes before a page end become
  // chunks of 2 and then 8, given pages larger than 8 bytes.
  while (remaining > 0) {
    const std::uint32_t chunk = std::min(remaining, page_room(*host_offset));
    const auto tile = narrow<std::uint16_t>(slice.tile);
    if (!tile) {
      return tl::unexpected(tile.error());
    }
    if (direction == HostDirection::ToHost) {
      // Outputs are checked here; inputs once their staging is known.
      if (auto planned = exchange::plan_tile_to_host(*tile, tile_address, *host_offset, chunk);
          !planned) {
        return tl::unexpected(error_from(planned.error()));
      }
    }
    // A chunk never crosses a page, so this appends one host slice per transfer.
    if (auto appended = append_host_slices(host_slices, *host_offset, *file_offset, chunk);
        !appended) {
      return appended;
    }
    // copy_destination stays empty here; stage_inputs sets it for inputs that need staging.
    transfers.push_back(
        StaticHostTransfer{direction, *tile, tile_address, *host_offset, chunk, {}});
    host_offset = base::checked_add(*host_offset, chunk);
    if (!host_offset) {
      return fail("host transfer offset overflow");
    }
    const auto next_tile_address = base::checked_add(tile_address, chunk);
    if (!next_tile_address) {
      return fail("host transfer tile range overflow");
    }
    tile_address = *next_tile_address;
    file_offset = base::checked_add<std::uint64_t>(*file_offset, chunk);
    if (!file_offset) {
      return fail("host transfer file range overflow");
    }
    remaining -= chunk;
  }
  return {};
}

// Routes every input that the host cannot read into directly through one
// staging buffer in the receive window, then checks that each input can be
// planned as a read.
tl::expected<void, Error> stage_inputs(const compiler::Schedule& schedule,
                                       std::vector<StaticHostTransfer>& inputs) {
  // One buffer sized for the largest staged input serves all staged inputs, and staged_tiles
  // collects their tiles for the allocation check.
  std::uint32_t staging_size = 0;
  std::set<std::uint16_t> staged_tiles;
  for (const auto& transfer : inputs) {
    if (needs_staging(transfer)) {
      staging_size = std::max(staging_size, transfer.bytes);
      staged_tiles.insert(transfer.physical_tile);
    }
  }
  // A staged read's packet words lie from the packet base up: two header
  // words per chunk after the target's packet address. The staging buffer
  // must start past the longest such list, or the data of the first chunks
  // would land on headers not yet sent. The number of chunks does not depend
  // on where in the window (on the 32-byte grid) the buffer starts.
  std::uint32_t packets_end = kHostTargetPacketAddress;
  for (const auto& transfer : inputs) {
    if (!needs_staging(transfer)) {
      continue;
    }
    // A planning failure is ignored here. The final loop below plans every input again and reports
    // any error.
    if (auto chunks = exchange::plan_host_to_tile(transfer.physical_tile, kHostStagingFirst,
                                                  transfer.host_offset, transfer.bytes)) {
      // Each chunk adds 8 bytes of packet words. For example, three chunks end at
      // kHostTargetPacketAddress + 24, and the result is clamped to 32 bits.
      const std::uint64_t end = kHostTargetPacketAddress + std::uint64_t{8} * chunks->size();
      packets_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(packets_end, end), std::numeric_limits<std::uint32_t>::max()));
    }
  }
  // [kHostPacketBase, packets_end) is passed as a reserved range, so the staging buffer cannot
  // start inside those packet words.
  const std::pair<std::uint32_t, std::uint32_t> packet_words{kHostPacketBase, packets_end};
  std::optional<std::uint32_t> staging_start;
  // With no staged input, nothing is allocated and staging_start stays empty.
  if (staging_size != 0) {
    auto start = allocate_low_runtime_range(schedule, staging_size, staged_tiles,
                                            std::span(&packet_words, 1));
    if (!start) {
      return tl::unexpected(start.error());
    }
    staging_start = *start;
  }
  for (auto& transfer : inputs) {
    if (needs_staging(transfer)) {
      if (!staging_start) {
        return fail("missing host staging allocation");
      }
      // The read now lands at the staging buffer, and the tile address the input really wants is
      // kept as copy_destination for the run descriptors.
      transfer.copy_destination = transfer.tile_address;
      transfer.tile_address = *staging_start;
    }
    // Every input, staged or not, is planned at its final tile address, because inputs were
    // skipped during slicing.
    if (auto planned = exchange::plan_host_to_tile(transfer.physical_tile, transfer.tile_address,
                                                   transfer.host_offset, transfer.bytes);
        !planned) {
      return tl::unexpected(error_from(planned.error()));
    }
  }
  return {};
}

}  // namespace

std::string_view host_direction_name(HostDirection direction) {
  return direction == HostDirection::ToTile ? "ToTile" : "ToHost";
}

// The size is the highest slice end, not the sum of sizes. Slices [0,8) and [16,24) give 24, and
// overlapping bytes count once.
tl::expected<std::uint64_t, Error> binding_size(const package::Binding& binding) {
  std::uint64_t size = 0;
  for (const auto& slice : binding.slices) {
    const auto end = base::checked_add(slice.file_offset, slice.size);
    if (!end) {
      return fail("host binding size overflow");
    }
    size = std::max(size, *end);
  }
  return size;
}

// Bytes are split at host page boundaries into slices of page index, in-page offset, file offset
// and length; zero bytes appends nothing.
tl::expected<void, Error> append_host_slices(std::vector<package::HostSlice>& slices,
                                             std::uint32_t host_offset, std::uint64_t file_offset,
                                             std::uint64_t bytes) {
  while (bytes > 0) {
    const std::uint32_t chunk =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, page_room(host_offset)));
    slices.push_back(package::HostSlice{host_offset / kHostPageBytes, host_offset % kHostPageBytes,
                                        file_offset, chunk});
    const auto next_host_offset = base::checked_add(host_offset, chunk);
    if (!next_host_offset) {
      return fail("host page offset overflow");
    }
    host_offset = *next_host_offset;
    const auto next_file_offset = base::checked_add<std::uint64_t>(file_offset, chunk);
    if (!next_file_offset) {
      return fail("host file offset overflow");
    }
    file_offset = *next_file_offset;
    bytes -= chunk;
  }
  return {};
}

// Each binding's host base is host_cursor rounded up to kHostBindingAlignment, while its file base
// is file_cursor unaligned. Both cursors then advance by binding_size, so the host cursor may be
// left unaligned for the next binding to round up.
tl::expected<void, Error> append_host_bindings(std::span<const package::Binding> bindings,
                                               HostDirection direction, std::uint32_t& host_cursor,
                                               std::uint64_t& file_cursor,
                                               std::vector<StaticHostTransfer>& transfers,
                                               std::vector<package::HostSlice>& host_slices) {
  for (const auto& binding : bindings) {
    // Checked rather than the invariant align_up: a previous binding may end
    // just below 4 GiB.
    const auto aligned_base = base::align_up(host_cursor, kHostBindingAlignment);
    if (!aligned_base) {
      return fail("host binding offset overflow");
    }
    const std::uint32_t binding_base = *aligned_base;
    const std::uint64_t file_base = file_cursor;
    for (const auto& slice : binding.slices) {
      if (auto appended = append_slice_transfers(slice, direction, binding_base, file_base,
                                                 transfers, host_slices);
          !appended) {
        return appended;
      }
    }
    const auto size = binding_size(binding);
    if (!size) {
      return tl::unexpected(size.error());
    }
    // The end is added in 64 bits and then narrowed, so a binding ending past 4 GiB is an error
    // rather than a wrapped cursor.
    const auto binding_end = base::checked_add<std::uint64_t>(binding_base, *size);
    const auto next_host_cursor =
        binding_end ? narrow<std::uint32_t>(*binding_end) : fail(kIntegerConversionMessage);
    if (!next_host_cursor) {
      return tl::unexpected(next_host_cursor.error());
    }
    const auto next_file_cursor = base::checked_add(file_cursor, *size);
    if (!next_file_cursor) {
      return fail("host binding file range overflow");
    }
    host_cursor = *next_host_cursor;
    file_cursor = *next_file_cursor;
  }
  return {};
}

// Candidates are tried from kHostStagingFirst upward in 32-byte steps. The first range [candidate,
// candidate + size) that ends by kHostReadEnd, passes every allocation test and overlaps no
// reserved range is returned. The scan fails once candidate reaches kHostReadEnd.
tl::expected<std::uint32_t, Error> allocate_low_runtime_range(
    const compiler::Schedule& schedule, std::uint32_t size,
    const std::set<std::uint16_t>& physical_tiles,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> reserved) {
  const auto topology = exchange::Topology::k910();
  std::uint32_t candidate = kHostStagingFirst;
  while (true) {
    if (candidate >= kHostReadEnd) {
      return fail("no exchange-window range is available for host runtime data");
    }
    const auto end = base::checked_add(candidate, size);
    if (!end) {
      return fail("low runtime allocation overflow");
    }
    // A candidate whose end passes kHostReadEnd is not accepted, but the scan keeps stepping until
    // the start itself reaches kHostReadEnd.
    const bool free =
        *end <= kHostReadEnd &&
        std::ranges::all_of(schedule.allocations,
                            [&](const compiler::Allocation& allocation) {
                              return allocation_passes(allocation, topology, physical_tiles,
                                                       candidate, *end);
                            }) &&
        std::ranges::none_of(reserved, [&](const auto& range) {
          return ranges_overlap(range.first, range.second, candidate, *end);
        });
    if (free) {
      return candidate;
    }
    const auto next = base::checked_add<std::uint32_t>(candidate, 32);
    if (!next) {
      return fail("low runtime allocation overflow");
    }
    candidate = *next;
  }
}

// count transfers need 2 * count - 1 phases, so 3 transfers give 5. Zero is handled first so the
// subtraction never wraps.
tl::expected<std::uint32_t, Error> host_transfer_phase_count(std::uint32_t count) {
  if (count == 0) {
    return 0;
  }
  const std::uint64_t phases = 2 * static_cast<std::uint64_t>(count) - 1;
  if (const auto narrowed = base::checked_narrow<std::uint32_t>(phases)) {
    return *narrowed;
  }
  return fail("host phase count overflow");
}

tl::expected<StaticHostLayout, Error> build_static_host_layout(const ExecutableGraph& graph) {
  // With no bindings the layout stays empty: no transfers, pages or calls.
  if (graph.host_inputs.empty() && graph.host_outputs.empty()) {
    return StaticHostLayout{};
  }
  StaticHostLayout layout;
  // The host cursor starts at kHostBindingAlignment rather than zero, so no binding begins at host
  // offset 0.
  std::uint32_t host_cursor = kHostBindingAlignment;
  std::uint64_t input_file_cursor = 0;
  std::uint64_t output_file_cursor = 0;
  std::vector<package::HostSlice> input_slices;
  std::vector<package::HostSlice> output_slices;
  if (auto appended = append_host_bindings(graph.host_inputs, HostDirection::ToTile, host_cursor,
                                           input_file_cursor, layout.inputs, input_slices);
      !appended) {
    return tl::unexpected(appended.error());
  }
  // Outputs continue from the host cursor the inputs left behind, but their file offsets restart
  // at zero.
  if (auto appended = append_host_bindings(graph.host_outputs, HostDirection::ToHost, host_cursor,
                                           output_file_cursor, layout.outputs, output_slices);
      !appended) {
    return tl::unexpected(appended.error());
  }
  // Staging runs after both directions are sliced, and it rewrites only the input transfers.
  if (auto staged = stage_inputs(graph.schedule, layout.inputs); !staged) {
    return tl::unexpected(staged.error());
  }

  const auto transfer_count = base::checked_add(layout.inputs.size(), layout.outputs.size());
  const auto count =
      transfer_count ? narrow<std::uint32_t>(*transfer_count) : fail(kIntegerConversionMessage);
  if (!count) {
    return tl::unexpected(count.error());
  }
  const auto phases = host_transfer_phase_count(*count);
  if (!phases) {
    return tl::unexpected(phases.error());
  }

  // Rounded up in 64 bits: a data area ending near 4 GiB still has its last
  // page counted rather than the rounding wrapping around.
  const std::uint64_t data_end = std::max<std::uint64_t>(host_cursor, kHostPageBytes);
  const auto data_pages =
      static_cast<std::uint32_t>((data_end + kHostPageBytes - 1) / kHostPageBytes);

  auto& protocol = layout.protocol;
  // The page list has data_pages + 1 entries: the data pages, plus the command page at index
  // data_pages.
  for (std::uint32_t index = 0; index <= data_pages; ++index) {
    protocol.pages.push_back(package::HostPage{index, kHostPageBytes});
  }
  // The command page is attached first, then the data pages in ascending order.
  protocol.attach_order.push_back(data_pages);
  for (std::uint32_t index = 0; index < data_pages; ++index) {
    protocol.attach_order.push_back(index);
  }
  // A single call named graph covers every phase and carries both the input and the output slice
  // lists.
  protocol.calls.push_back(
      package::HostCall{"graph", 0, *phases, std::move(input_slices), std::move(output_slices)});
  protocol.command_page = data_pages;
  protocol.command_offset = 0;
  protocol.startup_mark = kHostStartupMark;
  return layout;
}

}  // namespace kez::runtime
