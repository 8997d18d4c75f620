#pragma once

// What the device will read of the transport buffer, taken when the host
// offers a batch or the execute sentinel, so that the consumption can tell
// whether the host touched the buffer before the mark was cleared: the
// batch table and a fingerprint of every frame range it names, or, for an
// all-0xFF table, whether the whole buffer was the sentinel.

#include <cstdint>
#include <span>
#include <vector>

namespace kez::sim {

// Whether every byte is 0xFF.
[[nodiscard]] bool all_ones(std::span<const std::uint8_t> bytes);

class TransportSnapshot {
 public:
  TransportSnapshot() = default;

  // Takes what the device will read of `buffer`.
  void take(std::span<const std::uint8_t> buffer);
  // Nothing offered: nothing the device reads can be unchanged.
  void clear();

  // Whether `buffer` still holds what was taken.
  [[nodiscard]] bool unchanged(std::span<const std::uint8_t> buffer) const;
  // Whether what was taken is the execute sentinel (every byte 0xFF).
  [[nodiscard]] bool sentinel() const { return sentinel_; }

 private:
  struct Range {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
  };
  // Two sums over the range's 64-bit words, plain and mixed with their
  // position: any change of a word, or of the order of two, changes one.
  struct Fingerprint {
    std::uint64_t sum = 0;
    std::uint64_t weighted = 0;
    bool operator==(const Fingerprint&) const = default;
  };
  [[nodiscard]] static Fingerprint fingerprint(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Fingerprint frames_fingerprint(std::span<const std::uint8_t> buffer) const;

  bool taken_ = false;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> table_;
  bool sentinel_ = false;
  std::vector<Range> ranges_;
  Fingerprint frames_;
};

}  // namespace kez::sim
