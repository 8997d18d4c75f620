#include "frame_checksums.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace kez::sim {

namespace {

constexpr std::uint32_t kReflectedPolynomial = 0x82F63B78;

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1U) != 0 ? kReflectedPolynomial : 0U);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = make_table();

}  // namespace

std::uint32_t crc32c_by_table(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const std::uint8_t byte : bytes) {
    crc = (crc >> 8) ^ kTable[(crc ^ byte) & 0xFF];
  }
  return ~crc;
}

namespace {

#if defined(__x86_64__)

__attribute__((target("sse4.2"))) std::uint32_t crc_by_instruction(
    std::span<const std::uint8_t> bytes) {
  std::uint64_t crc = 0xFFFFFFFF;
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, 8);
    crc = _mm_crc32_u64(crc, word);
  }
  auto crc32 = static_cast<std::uint32_t>(crc);
  for (; at < bytes.size(); ++at) {
    crc32 = _mm_crc32_u8(crc32, bytes[at]);
  }
  return ~crc32;
}

// Four whole frames at once: the instruction's latency is hidden behind the
// three other chains.
__attribute__((target("sse4.2"))) void four_frames_by_instruction(const std::uint8_t* frames,
                                                                  std::uint32_t* out) {
  std::uint64_t crc[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  for (std::size_t at = 0; at < kChecksumFrameBytes; at += 8) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      std::uint64_t word = 0;
      std::memcpy(&word, frames + lane * kChecksumFrameBytes + at, 8);
      crc[lane] = _mm_crc32_u64(crc[lane], word);
    }
  }
  for (std::size_t lane = 0; lane < 4; ++lane) {
    out[lane] = ~static_cast<std::uint32_t>(crc[lane]);
  }
}

bool has_crc_instruction() {
  static const bool has = __builtin_cpu_supports("sse4.2") != 0;
  return has;
}

#else

bool has_crc_instruction() { return false; }

#endif

}  // namespace

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  if (has_crc_instruction()) {
    return crc_by_instruction(bytes);
  }
#endif
  return crc32c_by_table(bytes);
}

void append_frame_checksums(std::span<const std::uint8_t> frames, std::vector<std::uint32_t>& out) {
  [[maybe_unused]] const std::size_t whole = frames.size() / kChecksumFrameBytes;
  const std::size_t first = out.size();
  out.resize(first + (frames.size() + kChecksumFrameBytes - 1) / kChecksumFrameBytes);
  std::size_t frame = 0;
#if defined(__x86_64__)
  if (has_crc_instruction()) {
    for (; frame + 4 <= whole; frame += 4) {
      four_frames_by_instruction(frames.data() + frame * kChecksumFrameBytes,
                                 out.data() + first + frame);
    }
  }
#endif
  for (; frame < out.size() - first; ++frame) {
    out[first + frame] = crc32c(frames.subspan(frame * kChecksumFrameBytes).first(
        std::min(kChecksumFrameBytes, frames.size() - frame * kChecksumFrameBytes)));
  }
}

}  // namespace kez::sim
