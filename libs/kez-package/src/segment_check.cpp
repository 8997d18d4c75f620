/*
 * Checks one segment against the tile window and the blob store, and returns its end address so
 * callers can reuse it.
 */
#include "segment_check.hpp"

#include <fmt/format.h>

#include "kez/base/checked.hpp"

namespace kez::package::detail {

tl::expected<std::uint32_t, PackageError> check_segment(const std::vector<Blob>& blobs,
                                                        std::uint32_t physical_tile,
                                                        const Segment& segment) {
  // An end past 2^32 gets its own message: 0xFFFFFFF0 + 0x10 reports "segment address overflow",
  // not "invalid segment".
  const auto end = base::checked_add<std::uint32_t>(segment.address, segment.memory_size);
  if (!end) {
    return tl::unexpected(PackageError::invalid("segment address overflow"));
  }
  // The window end is exclusive for addresses but reachable as an end, so a segment may end
  // exactly at it.
  bool valid = segment.address >= kTileWindowStart && *end <= kTileWindowEnd &&
               segment.file_size <= segment.memory_size && segment.blob < blobs.size();
  if (valid) {
    // An overflowing sum counts as running past the blob.
    const auto blob_end = base::checked_add<std::uint64_t>(segment.blob_offset, segment.file_size);
    valid = blob_end && *blob_end <= blobs[segment.blob].bytes.size();
  }
  if (!valid) {
    return tl::unexpected(
        PackageError::invalid(fmt::format("invalid segment on tile {}", physical_tile)));
  }
  return *end;
}

}  // namespace kez::package::detail
