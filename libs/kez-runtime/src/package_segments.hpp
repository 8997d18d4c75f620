#pragma once

// Helpers of the packaging pipeline shared between its source files.

#include <tl/expected.hpp>

#include <cstdint>
#include <utility>
#include <vector>

#include "kez/package/application.hpp"
#include "kez/runtime/error.hpp"
#include "kez/runtime/executable_graph.hpp"
#include "kez/runtime/package_segments.hpp"

namespace kez::runtime::detail {

// Half-open [start, end) byte ranges of tile memory.
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Every non-empty allocation range of each logical tile below `tile_count`,
// in schedule order ("allocation range overflow" when an end overflows).
[[nodiscard]] tl::expected<std::vector<Ranges>, Error> allocation_ranges_by_tile(
    const ExecutableGraph& graph, std::size_t tile_count);

// append_initial_segments with the tile's allocation ranges already
// collected.
[[nodiscard]] tl::expected<void, Error> append_tile_segments(
    package::Application& application, std::vector<package::Segment>& segments, Ranges ranges,
    const InitialMap& initial, std::uint16_t logical_tile);

}  // namespace kez::runtime::detail
