/*
 * Checks an Application's structure and reports only the first broken rule, as an invalid-package
 * error. validate runs a fixed order: at least one tile, device configuration writes, each tile's
 * segments and their overlaps, bindings, then the host exchange. Each check returns on its first
 * failure, so when several rules break, this order decides the message. Entry points are not
 * examined.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kez/base/checked.hpp"
#include "kez/base/hex.hpp"
#include "kez/package/application.hpp"
#include "segment_check.hpp"

namespace kez::package {
namespace {

using Result = tl::expected<void, PackageError>;

// Wraps a message as an invalid-package error that a check can return directly.
tl::unexpected<PackageError> invalid(std::string message) {
  return tl::unexpected(PackageError::invalid(std::move(message)));
}

Result check_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::unordered_set<std::uint32_t> seen;
  for (const auto& write : writes) {
    // Offsets must be multiples of 4 and appear once, and both faults share one message. Example:
    // 0x12 % 4 = 2 fails, as does a second write at 0x10, whatever its value.
    if (write.offset % 4 != 0 || !seen.insert(write.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

// Non-empty segments sorted by (start, end); neighbours may touch but not
// overlap.
Result check_overlaps(std::uint32_t physical_tile,
                      std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  // With pairs sorted by start and then end, any overlap shows up between neighbours. Equal starts
  // put the shorter range first, so the message names it first.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& earlier = ranges[i - 1];
    const auto& later = ranges[i];
    // An end equal to the next start is touching, not overlap. Example: 0x4C000..0x4C100 followed
    // by 0x4C0FF..0x4C10F fails because 0x4C0FF < 0x4C100.
    if (later.first < earlier.second) {
      return invalid(fmt::format("overlapping segments on tile {}: {}..{} and {}..{}",
                                 physical_tile, base::hex(earlier.first), base::hex(earlier.second),
                                 base::hex(later.first), base::hex(later.second)));
    }
  }
  return {};
}

Result check_tiles(const Application& app) {
  // A repeated tile number is caught before that tile's segments are examined.
  std::unordered_set<std::uint32_t> seen;
  for (const auto& tile : app.tiles) {
    if (!seen.insert(tile.physical_tile).second) {
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    // Every segment of a tile is bounds-checked before its overlaps, so a bad segment is reported
    // ahead of an overlap on the same tile.
    for (const auto& segment : tile.segments) {
      const auto end = detail::check_segment(app.blobs, tile.physical_tile, segment);
      if (!end) {
        return tl::unexpected(end.error());
      }
      // Empty segments occupy no memory, so one lying inside another segment is not an overlap.
      if (segment.memory_size > 0) {
        ranges.emplace_back(segment.address, *end);
      }
    }
    if (auto overlap = check_overlaps(tile.physical_tile, std::move(ranges)); !overlap) {
      return overlap;
    }
  }
  return {};
}

Result check_slice(const std::string& name, const RegionSlice& slice,
                   const std::unordered_set<std::uint32_t>& tiles) {
  // The size must fit in 32 bits before it is added to the 32-bit tile address; a size of 2^32
  // fails here.
  const auto size = base::checked_narrow<std::uint32_t>(slice.size);
  if (!size) {
    return invalid(fmt::format("binding {} slice is too large", name));
  }
  const auto end = base::checked_add<std::uint32_t>(slice.tile_address, *size);
  if (!end) {
    return invalid("binding address overflow");
  }
  // A slice may end exactly at the window end. Its file offset is not examined.
  if (!tiles.contains(slice.tile) || slice.tile_address < kTileWindowStart ||
      *end > kTileWindowEnd) {
    return invalid(fmt::format("binding {} references invalid tile memory", name));
  }
  return {};
}

Result check_bindings(const Application& app) {
  std::unordered_set<std::uint32_t> tiles;
  for (const auto& tile : app.tiles) {
    tiles.insert(tile.physical_tile);
  }
  std::unordered_set<std::string> names;
  // Inputs, outputs and weights share one name space and are checked in that order, so the later
  // of two equal names is reported.
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const auto& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second) {
        return invalid(fmt::format("empty or duplicate binding {}", binding.name));
      }
      for (const auto& slice : binding.slices) {
        if (auto checked = check_slice(binding.name, slice, tiles); !checked) {
          return checked;
        }
      }
    }
  }
  return {};
}

// Page index to page size; pages are known to have distinct indices.
using PageSizes = std::unordered_map<std::uint32_t, std::uint64_t>;

// True when [offset, offset + size) lies within a page of `page_size` bytes;
// an overflowing end counts as outside.
bool within_page(std::uint64_t offset, std::uint64_t size, std::uint64_t page_size) {
  const auto end = base::checked_add<std::uint64_t>(offset, size);
  return end && *end <= page_size;
}

tl::expected<PageSizes, PackageError> check_page_table(const HostExchange& exchange) {
  PageSizes pages;
  for (const auto& page : exchange.pages) {
    // A repeated index fails, so the map keeps one size per index. Each attach_order entry must
    // name a page in the table, and both faults share one message.
    if (!pages.emplace(page.index, page.size).second) {
      return invalid("invalid host page table");
    }
  }
  for (const auto index : exchange.attach_order) {
    if (!pages.contains(index)) {
      return invalid("invalid host page table");
    }
  }
  return pages;
}

Result check_host_exchange(const HostExchange& exchange) {
  const auto pages = check_page_table(exchange);
  if (!pages) {
    return tl::unexpected(pages.error());
  }
  // The command page is looked up only when there are host calls; without calls it may be absent.
  if (!exchange.calls.empty()) {
    const auto command = pages->find(exchange.command_page);
    // The command word is 4 bytes: offset 0xFFC in a 0x1000-byte page ends at the page end and
    // passes, while 0xFFD fails.
    if (command == pages->end() || !within_page(exchange.command_offset, 4, command->second)) {
      return invalid("invalid host startup protocol");
    }
  }
  // Calls are checked in order, each call's inputs before its outputs; the first bad slice decides
  // the message.
  for (const auto& call : exchange.calls) {
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const auto& slice : *slices) {
        const auto page = pages->find(slice.page);
        if (page == pages->end()) {
          return invalid(fmt::format("host call {} references missing page", call.name));
        }
        if (!within_page(slice.page_offset, slice.size, page->second)) {
          return invalid(fmt::format("host call {} exceeds page bounds", call.name));
        }
      }
    }
  }
  return {};
}

}  // namespace

tl::expected<void, PackageError> Application::validate() const {
  // No tiles is reported before any other rule.
  if (tiles.empty()) {
    return invalid("application has no tiles");
  }
  if (auto checked = check_config_writes(device_config_writes); !checked) {
    return checked;
  }
  if (auto checked = check_tiles(*this); !checked) {
    return checked;
  }
  if (auto checked = check_bindings(*this); !checked) {
    return checked;
  }
  // Entry points carry nothing that could be out of bounds.
  return check_host_exchange(host_exchange);
}

}  // namespace kez::package
