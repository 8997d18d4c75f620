#include "transport_snapshot.hpp"

#include <algorithm>
#include <cstring>

#include "kez/base/bytes.hpp"
#include "load_protocol.hpp"

namespace kez::sim {

void TransportSnapshot::clear() {
  taken_ = false;
  sentinel_ = false;
}

void TransportSnapshot::take(std::span<const std::uint8_t> buffer) {
  taken_ = true;
  size_ = buffer.size();
  const auto table = buffer.first(std::min<std::size_t>(buffer.size(), load::kFirstFrameOffset));
  table_.assign(table.begin(), table.end());
  ranges_.clear();
  // An all-0xFF table offers the execute sentinel; the consumption checks
  // the rest of the buffer once, when the device takes it.
  sentinel_ = base::every_byte_is(table, 0xFF);
  if (sentinel_ || table.size() < load::kTilesPerBatch * load::kTableEntryBytes) {
    return;
  }
  for (std::uint32_t entry = 0; entry < load::kTilesPerBatch; ++entry) {
    const std::uint64_t offset = load::read_u32(table, entry * load::kTableEntryBytes);
    const std::uint64_t bytes =
        std::uint64_t{load::read_u32(table, entry * load::kTableEntryBytes + 4)} *
        load::kFrameBytes;
    // Entries the consumption refuses anyway are not worth keeping.
    if (bytes != 0 && offset >= load::kFirstFrameOffset && offset + bytes <= buffer.size()) {
      ranges_.push_back(Range{offset, bytes});
    }
  }
  std::uint64_t total = 0;
  for (const Range& range : ranges_) {
    total += range.bytes;
  }
  // Grown once to a batch's size, then kept: no allocation per offer.
  frames_.resize(total);
  std::uint64_t at = 0;
  for (const Range& range : ranges_) {
    std::memcpy(frames_.data() + at, buffer.data() + range.offset, range.bytes);
    at += range.bytes;
  }
}

bool TransportSnapshot::unchanged(std::span<const std::uint8_t> buffer) const {
  if (!taken_ || buffer.size() != size_ ||
      !std::equal(table_.begin(), table_.end(), buffer.begin())) {
    return false;
  }
  if (sentinel_) {
    return true;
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
