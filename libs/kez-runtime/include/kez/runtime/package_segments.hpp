#pragma once

// The pieces of a tile's image below the packaging pipeline: exchange plan
// slots packed into a region, and the tensor-memory segments that carry a
// tile's initial contents.

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "kez/package/application.hpp"
#include "kez/runtime/error.hpp"
#include "kez/runtime/executable_graph.hpp"

namespace kez::runtime {

// Segment flags: code and plans, initialised tensor data.
inline constexpr std::uint32_t kCodeSegmentFlags = 5;
inline constexpr std::uint32_t kDataSegmentFlags = 3;

// Initial contents by (logical tile, address); a later buffer with the same
// key replaces an earlier one.
using InitialMap = std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::uint8_t>>;

// Slot addresses packed upwards from a base, and the end of the last slot.
struct PackedAddresses {
  std::vector<std::uint32_t> addresses;
  std::uint32_t end = 0;
  bool operator==(const PackedAddresses&) const = default;
};

// Places each size at the next multiple of `alignment` from `base`; the end
// is not aligned. Fails with "packed runtime region overflow" when the area
// leaves the 32-bit address range.
[[nodiscard]] tl::expected<PackedAddresses, Error> packed_addresses(
    std::uint32_t base, std::span<const std::size_t> sizes, std::uint32_t alignment);

// The initial-map key of every initial buffer, later buffers winning.
[[nodiscard]] InitialMap initial_map(const ExecutableGraph& graph);

// Appends one tensor-memory segment per merged allocation range of the
// logical tile, zero-filled with the tile's initial buffers applied. Buffers
// that do not lie wholly inside one merged range are dropped.
[[nodiscard]] tl::expected<void, Error> append_initial_segments(
    package::Application& application, std::vector<package::Segment>& segments,
    const ExecutableGraph& graph, const InitialMap& initial, std::uint16_t logical_tile);

}  // namespace kez::runtime
