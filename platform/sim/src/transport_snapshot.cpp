/*
 * Records, when the host offers a buffer, what the device will later read of it, so that later
 * checks can tell whether the buffer changed. take() copies the buffer's size and its leading
 * batch table and stores one CRC-32C per frame for each table entry, laid end to end in checksums_
 * with an Entry marking each entry's slice. table_unchanged() compares the size and the table
 * bytes. frames_unchanged() recomputes one entry's checksums and compares them with that slice.
 * Both checks return false until take() has run, and again after clear().
 */
#include "transport_snapshot.hpp"

#include <algorithm>
#include <cstring>

#include "frame_checksums.hpp"
#include "kez/base/bytes.hpp"
#include "load_protocol.hpp"

namespace kez::sim {

// Each stored checksum must cover exactly one protocol frame, so the checksum grouping and the
// load frame size have to agree.
static_assert(load::kFrameBytes == kChecksumFrameBytes);

void TransportSnapshot::clear() {
  taken_ = false;
  sentinel_ = false;
}

void TransportSnapshot::take(std::span<const std::uint8_t> buffer) {
  taken_ = true;
  size_ = buffer.size();
  // A buffer shorter than kFirstFrameOffset yields a shorter table, which then fails the length
  // test below and records no entries.
  const auto table = buffer.first(std::min<std::size_t>(buffer.size(), load::kFirstFrameOffset));
  table_.assign(table.begin(), table.end());
  entries_.clear();
  checksums_.clear();
  // An all-0xFF table offers the execute sentinel; the consumption checks
  // the rest of the buffer once, when the device takes it.
  sentinel_ = base::every_byte_is(table, 0xFF);
  if (sentinel_ || table.size() < load::kTilesPerBatch * load::kTableEntryBytes) {
    return;
  }
  for (std::uint32_t entry = 0; entry < load::kTilesPerBatch; ++entry) {
    // Both values are held in 64 bits, so offset + bytes cannot wrap: a 32-bit frame count times
    // kFrameBytes stays well inside the range.
    const std::uint64_t offset = load::read_u32(table, entry * load::kTableEntryBytes);
    const std::uint64_t bytes =
        std::uint64_t{load::read_u32(table, entry * load::kTableEntryBytes + 4)} *
        load::kFrameBytes;
    const std::size_t first = checksums_.size();
    // Entries the consumption refuses anyway are not worth keeping.
    if (bytes != 0 && offset >= load::kFirstFrameOffset && offset + bytes <= buffer.size()) {
      append_frame_checksums(buffer.subspan(offset, bytes), checksums_);
    }
    // Every table entry gets an Entry, even a refused one with count 0, so entries_[n] always
    // belongs to table entry n.
    entries_.push_back(Entry{first, checksums_.size() - first});
  }
}

bool TransportSnapshot::table_unchanged(std::span<const std::uint8_t> buffer) const {
  // The size check comes first and table_ is never longer than size_, so std::equal never reads
  // past the end of buffer.
  return taken_ && buffer.size() == size_ &&
         std::equal(table_.begin(), table_.end(), buffer.begin());
}

bool TransportSnapshot::frames_unchanged(std::uint32_t entry, std::span<const std::uint8_t> frames,
                                         std::vector<bool>& empty_payloads) const {
  empty_payloads.clear();
  if (!taken_ || entry >= entries_.size()) {
    return false;
  }
  const Entry& taken = entries_[entry];
  now_.clear();
  append_frame_checksums(frames, now_, &empty_payloads);
  // Comparing counts first keeps std::equal inside the entry's own slice of checksums_.
  return now_.size() == taken.count &&
         std::equal(now_.begin(), now_.end(),
                    checksums_.begin() + static_cast<std::ptrdiff_t>(taken.first));
}

}  // namespace kez::sim
