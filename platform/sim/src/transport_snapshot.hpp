#pragma once

// What the device will read of the transport buffer, taken when the host
// offers a batch or the execute sentinel, so that the consumption can tell
// whether the host touched the buffer before the mark was cleared: the
// batch table and every frame range it names, or, for an all-0xFF table,
// whether the whole buffer was the sentinel.

#include <cstdint>
#include <span>
#include <vector>

namespace kez::sim {

class TransportSnapshot {
 public:
  TransportSnapshot() = default;
  explicit TransportSnapshot(std::span<const std::uint8_t> buffer);

  // Whether `buffer` still holds what was taken.
  [[nodiscard]] bool unchanged(std::span<const std::uint8_t> buffer) const;

 private:
  struct Range {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
  };
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> table_;
  bool sentinel_ = false;
  std::vector<Range> ranges_;
  std::vector<std::uint8_t> frames_;  // the ranges' bytes, back to back
};

}  // namespace kez::sim
