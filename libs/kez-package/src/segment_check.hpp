#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <vector>

#include "kez/package/application.hpp"

namespace kez::package::detail {

// A segment's end address, once it is known to lie in the tile window, to
// come from an existing blob and to read only bytes inside that blob.
// Errors: "segment address overflow", "invalid segment on tile {tile}".
[[nodiscard]] tl::expected<std::uint32_t, PackageError> check_segment(
    const std::vector<Blob>& blobs, std::uint32_t physical_tile, const Segment& segment);

}  // namespace kez::package::detail
