// The card's frame checksums: the standard CRC-32C, the same by the
// processor's instruction, by four frames at once and by the table.

#include "../src/frame_checksums.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kez::sim {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(FrameChecksums, StandardCheckValues) {
  EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283U);
  EXPECT_EQ(crc32c_by_table(bytes_of("123456789")), 0xE3069283U);
  EXPECT_EQ(crc32c({}), 0U);
  const std::vector<std::uint8_t> zeros(32, 0);
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAU);  // RFC 3720, 32 bytes of zeros
}

TEST(FrameChecksums, EachFrameAloneWhateverTheGrouping) {
  // Nine whole frames (payloads in fours and one alone) and a short tail.
  std::vector<std::uint8_t> frames(9 * kChecksumFrameBytes + 100);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i] = static_cast<std::uint8_t>(i * 2654435761U >> 13);
  }
  // Frames 2 and 7 carry only a header and a tail; frame 3 one byte more.
  for (const std::size_t frame : {2, 3, 7}) {
    std::fill_n(frames.begin() + static_cast<std::ptrdiff_t>(frame * kChecksumFrameBytes + 16), 992,
                0);
  }
  frames[3 * kChecksumFrameBytes + 1007] = 1;
  std::vector<std::uint32_t> sums{0x1234};  // appended to, not replaced
  append_frame_checksums(frames, sums);
  ASSERT_EQ(sums.size(), 11U);
  EXPECT_EQ(sums[0], 0x1234U);
  for (std::size_t frame = 0; frame < 10; ++frame) {
    const auto one = std::span<const std::uint8_t>(frames).subspan(
        frame * kChecksumFrameBytes,
        std::min(kChecksumFrameBytes, frames.size() - frame * kChecksumFrameBytes));
    EXPECT_EQ(sums[1 + frame], crc32c_by_table(one)) << frame;
  }
  // One flipped bit anywhere changes its frame's checksum and no other.
  frames[5 * kChecksumFrameBytes + 700] ^= 0x10;
  std::vector<std::uint32_t> after;
  append_frame_checksums(frames, after);
  for (std::size_t frame = 0; frame < 10; ++frame) {
    EXPECT_EQ(after[frame] != sums[1 + frame], frame == 5) << frame;
  }
}

}  // namespace
}  // namespace kez::sim
