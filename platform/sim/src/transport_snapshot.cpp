#include "transport_snapshot.hpp"

#include <algorithm>
#include <cstring>

#include "load_protocol.hpp"

namespace kez::sim {

bool all_ones(std::span<const std::uint8_t> bytes) {
  // Every byte equals the one before it, and the first is 0xFF: one pass of
  // the library's vectorised compare over 42 MB instead of a byte loop.
  return bytes.empty() || (bytes.front() == 0xFF &&
                           std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

TransportSnapshot::Fingerprint TransportSnapshot::fingerprint(std::span<const std::uint8_t> bytes) {
  // Adds and exclusive ors only, so that the loop vectorises: the second sum
  // mixes each word with a key of its position.
  constexpr std::uint64_t kStep = 0x9E3779B97F4A7C15;
  Fingerprint print;
  std::uint64_t key = kStep;
  const std::size_t words = bytes.size() / 8;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + 8 * i, 8);
    print.sum += word;
    print.weighted += word ^ key;
    key += kStep;
  }
  for (std::size_t at = 8 * words; at < bytes.size(); ++at) {
    print.sum += bytes[at];
    print.weighted += std::uint64_t{bytes[at]} ^ key;
    key += kStep;
  }
  return print;
}

TransportSnapshot::Fingerprint TransportSnapshot::frames_fingerprint(
    std::span<const std::uint8_t> buffer) const {
  Fingerprint all;
  for (const Range& range : ranges_) {
    const Fingerprint part = fingerprint(buffer.subspan(range.offset, range.bytes));
    all.sum = all.sum * 31 + part.sum;
    all.weighted = all.weighted * 31 + part.weighted;
  }
  return all;
}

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
  sentinel_ = all_ones(table) && all_ones(buffer);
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
  frames_ = frames_fingerprint(buffer);
}

bool TransportSnapshot::unchanged(std::span<const std::uint8_t> buffer) const {
  if (!taken_ || buffer.size() != size_ ||
      !std::equal(table_.begin(), table_.end(), buffer.begin())) {
    return false;
  }
  if (sentinel_) {
    return all_ones(buffer);
  }
  return frames_fingerprint(buffer) == frames_;
}

}  // namespace kez::sim
