#include "transport_snapshot.hpp"

#include <algorithm>
#include <cstring>

#include "frame_checksums.hpp"
#include "kez/base/bytes.hpp"
#include "load_protocol.hpp"

namespace kez::sim {

static_assert(load::kFrameBytes == kChecksumFrameBytes);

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
  checksums_.clear();
  for (const Range& range : ranges_) {
    append_frame_checksums(buffer.subspan(range.offset, range.bytes), checksums_);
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
  // Range by range, so that a rewritten range stops the comparison early.
  std::vector<std::uint32_t> now;
  auto expected = checksums_.begin();
  for (const Range& range : ranges_) {
    now.clear();
    append_frame_checksums(buffer.subspan(range.offset, range.bytes), now);
    if (!std::equal(now.begin(), now.end(), expected)) {
      return false;
    }
    expected += static_cast<std::ptrdiff_t>(now.size());
  }
  return true;
}

}  // namespace kez::sim
