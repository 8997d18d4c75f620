#include "transport_snapshot.hpp"

#include <algorithm>
#include <cstring>

#include "load_protocol.hpp"

namespace kez::sim {
namespace {

bool all_ones(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

}  // namespace

TransportSnapshot::TransportSnapshot(std::span<const std::uint8_t> buffer) : size_(buffer.size()) {
  const auto table = buffer.first(std::min<std::size_t>(buffer.size(), load::kFirstFrameOffset));
  table_.assign(table.begin(), table.end());
  if (all_ones(table)) {
    sentinel_ = all_ones(buffer);
    return;
  }
  if (table.size() < load::kTilesPerBatch * load::kTableEntryBytes) {
    return;
  }
  for (std::uint32_t entry = 0; entry < load::kTilesPerBatch; ++entry) {
    const std::uint64_t offset = load::read_u32(table, entry * load::kTableEntryBytes);
    const std::uint64_t bytes =
        std::uint64_t{load::read_u32(table, entry * load::kTableEntryBytes + 4)} *
        load::kFrameBytes;
    // Entries the consumption refuses anyway are not worth keeping.
    if (bytes == 0 || offset < load::kFirstFrameOffset || offset + bytes > buffer.size()) {
      continue;
    }
    ranges_.push_back(Range{offset, bytes});
    const auto frames = buffer.subspan(offset, bytes);
    frames_.insert(frames_.end(), frames.begin(), frames.end());
  }
}

bool TransportSnapshot::unchanged(std::span<const std::uint8_t> buffer) const {
  if (buffer.size() != size_ || !std::equal(table_.begin(), table_.end(), buffer.begin())) {
    return false;
  }
  if (sentinel_) {
    return all_ones(buffer);
  }
  std::uint64_t at = 0;
  for (const Range& range : ranges_) {
    if (std::memcmp(frames_.data() + at, buffer.data() + range.offset, range.bytes) != 0) {
      return false;
    }
    at += range.bytes;
  }
  return true;
}

}  // namespace kez::sim
