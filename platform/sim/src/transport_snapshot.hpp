#pragma once

// What the device will read of the transport buffer, taken when the host
// offers a batch or the execute sentinel, so that the consumption can tell
// whether the host touched the buffer before the mark was cleared: a copy
// of the batch table and a CRC-32C of every frame it names (a copy of the
// frames would add megabytes to the card). An all-0xFF table offers the
// execute sentinel, which the device checks whole when it takes it. The
// checksums' storage is kept from one offer to the next.

#include <cstdint>
#include <span>
#include <vector>

namespace kez::sim {

class TransportSnapshot {
 public:
  TransportSnapshot() = default;

  // Takes what the device will read of `buffer`.
  void take(std::span<const std::uint8_t> buffer);
  // Nothing offered: nothing the device reads can be unchanged.
  void clear();

  // Whether `buffer` has the size and the batch table that were taken.
  [[nodiscard]] bool table_unchanged(std::span<const std::uint8_t> buffer) const;
  // Whether the frames of table entry `entry` hold what was taken: the
  // consumption asks entry by entry as it reads them (the table unchanged,
  // the entry names the same frames). `empty_payloads` is set to whether
  // each frame's payload is all zeros, which the consumption need not copy.
  [[nodiscard]] bool frames_unchanged(std::uint32_t entry, std::span<const std::uint8_t> frames,
                                      std::vector<bool>& empty_payloads) const;
  // Whether the offer was the execute sentinel (its table all 0xFF).
  [[nodiscard]] bool sentinel() const { return sentinel_; }

 private:
  // The checksums of one table entry's frames, within checksums_.
  struct Entry {
    std::size_t first = 0;
    std::size_t count = 0;
  };

  bool taken_ = false;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> table_;
  bool sentinel_ = false;
  std::vector<Entry> entries_;              // by table entry; none for one the consumption refuses
  std::vector<std::uint32_t> checksums_;    // every entry's frames, in order
  mutable std::vector<std::uint32_t> now_;  // the consumption's checksums, storage kept
};

}  // namespace kez::sim
