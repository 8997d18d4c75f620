// Exchange plan packing and the tensor-memory segments of one tile.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kez/base/checked.hpp"
#include "kez/runtime/package_segments.hpp"
#include "kez/runtime/plan_bytes.hpp"
#include "package_segments.hpp"

namespace kez::runtime {

// Places each size at the cursor rounded up to alignment and then moves the cursor past it; for
// example, base 0x100, sizes 20 and 8 and alignment 16 give addresses 0x100 and 0x120, with end
// 0x128. With no sizes, end is base.
tl::expected<PackedAddresses, Error> packed_addresses(std::uint32_t base,
                                                      std::span<const std::size_t> sizes,
                                                      std::uint32_t alignment) {
  PackedAddresses packed;
  packed.addresses.reserve(sizes.size());
  std::uint32_t cursor = base;
  for (const auto size : sizes) {
    const auto narrow = base::checked_narrow<std::uint32_t>(size);
    if (!narrow) {
      return tl::unexpected(make_error(Error::Layout{}, kIntegerConversionMessage));
    }
    const auto aligned = base::align_up<std::uint32_t>(cursor, alignment);
    const auto next = aligned ? base::checked_add<std::uint32_t>(*aligned, *narrow) : std::nullopt;
    if (!next) {
      return tl::unexpected(make_error(Error::Layout{}, "packed runtime region overflow"));
    }
    packed.addresses.push_back(*aligned);
    cursor = *next;
  }
  packed.end = cursor;
  return packed;
}

// Keys are (tile, address); a later buffer with the same key replaces an earlier one.
InitialMap initial_map(const ExecutableGraph& graph) {
  InitialMap initial;
  for (const auto& buffer : graph.initial_buffers) {
    initial[{buffer.tile, buffer.address}] = words_to_bytes(buffer.words);
  }
  return initial;
}

tl::expected<void, Error> append_initial_segments(package::Application& application,
                                                  std::vector<package::Segment>& segments,
                                                  const ExecutableGraph& graph,
                                                  const InitialMap& initial,
                                                  std::uint16_t logical_tile) {
  // Only this logical tile's non-empty allocations are kept, and an allocation whose end overflows
  // fails the call.
  detail::Ranges ranges;
  for (const auto& allocation : graph.schedule.allocations) {
    if (allocation.tile != logical_tile || allocation.size == 0) {
      continue;
    }
    const auto end = base::checked_add(allocation.address, allocation.size);
    if (!end) {
      return tl::unexpected(make_error(Error::Layout{}, "allocation range overflow"));
    }
    ranges.emplace_back(allocation.address, *end);
  }
  return detail::append_tile_segments(application, segments, std::move(ranges), initial,
                                      logical_tile);
}

namespace detail {

tl::expected<std::vector<Ranges>, Error> allocation_ranges_by_tile(const ExecutableGraph& graph,
                                                                   std::size_t tile_count) {
  std::vector<Ranges> by_tile(tile_count);
  for (const auto& allocation : graph.schedule.allocations) {
    if (allocation.tile >= tile_count || allocation.size == 0) {
      continue;
    }
    const auto end = base::checked_add(allocation.address, allocation.size);
    if (!end) {
      return tl::unexpected(make_error(Error::Layout{}, "allocation range overflow"));
    }
    by_tile[allocation.tile].emplace_back(allocation.address, *end);
  }
  return by_tile;
}

tl::expected<void, Error> append_tile_segments(package::Application& application,
                                               std::vector<package::Segment>& segments,
                                               Ranges ranges, const InitialMap& initial,
                                               std::uint16_t logical_tile) {
  // Sorted ranges are merged when they overlap or touch, so [0,8) and [8,16) become [0,16).
  std::sort(ranges.begin(), ranges.end());
  Ranges merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && merged.back().second >= range.first) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }

  // The map is ordered by (tile, address), so this tile's initializers form one contiguous run of
  // entries.
  const auto first = initial.lower_bound({logical_tile, 0});
  const auto last = initial.upper_bound({logical_tile, std::numeric_limits<std::uint32_t>::max()});
  for (const auto& [start, end] : merged) {
    const std::size_t length = end - start;
    std::vector<std::uint8_t> bytes(length, 0);
    std::vector<bool> written(length, false);
    for (auto entry = first; entry != last; ++entry) {
      const auto address = entry->first.second;
      const auto& contents = entry->second;
      if (contents.empty()) {
        continue;
      }
      // The end is computed in 64 bits so a buffer reaching past the 32-bit address space is
      // caught instead of wrapping.
      const std::uint64_t buffer_end = std::uint64_t{address} + contents.size();
      if (buffer_end > std::numeric_limits<std::uint32_t>::max()) {
        return tl::unexpected(make_error(Error::Layout{}, "initializer range overflow"));
      }
      // A buffer is copied only when it lies wholly inside this merged range; other buffers are
      // skipped for this range.
      if (address < start || buffer_end > end) {
        continue;
      }
      const std::size_t offset = address - start;
      for (std::size_t i = 0; i < contents.size(); ++i) {
        const auto position = offset + i;
        // Two buffers may cover the same byte only if they give it the same value.
        if (written[position] && bytes[position] != contents[i]) {
          return tl::unexpected(make_error(
              Error::Layout{}, fmt::format("conflicting initializers on tile {}", logical_tile)));
        }
        bytes[position] = contents[i];
        written[position] = true;
      }
    }
    // Every merged range becomes one data segment, with zero bytes where no initializer wrote.
    const auto blob = application.add_blob(std::move(bytes));
    segments.push_back(package::Segment{blob, 0, start, static_cast<std::uint32_t>(length),
                                        static_cast<std::uint32_t>(length), kDataSegmentFlags});
  }
  return {};
}

}  // namespace detail
}  // namespace kez::runtime
