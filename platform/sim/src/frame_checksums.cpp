#include "frame_checksums.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "kez/base/bytes.hpp"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace kez::sim {

namespace {

constexpr std::uint32_t kReflectedPolynomial = 0x82F63B78;

// Where a frame's payload lies: between its header and its tail.
constexpr std::size_t kMiddleStart = 16;
constexpr std::size_t kMiddleBytes = kChecksumFrameBytes - 32;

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

// The register after `bytes` more bytes, without the final inversion.
std::uint32_t update_by_table(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    crc = (crc >> 8) ^ kTable[(crc ^ byte) & 0xFF];
  }
  return crc;
}

// Feeding zero bytes is linear in the register: the register after a whole
// payload of zeros is the exclusive or of four table entries, one per byte
// of the register before. Most frames carry nothing but zeros (images span
// the memory up to their highest segment); this skips reading them twice.
struct ZeroPayload {
  std::array<std::array<std::uint32_t, 256>, 4> by_byte{};

  ZeroPayload() {
    std::array<std::uint32_t, 32> column{};  // the image of each register bit
    for (std::size_t bit = 0; bit < 32; ++bit) {
      std::uint32_t crc = 1U << bit;
      for (std::size_t i = 0; i < kMiddleBytes; ++i) {
        crc = (crc >> 8) ^ kTable[crc & 0xFF];
      }
      column[bit] = crc;
    }
    for (std::size_t byte = 0; byte < 4; ++byte) {
      for (std::uint32_t value = 0; value < 256; ++value) {
        std::uint32_t image = 0;
        for (std::size_t bit = 0; bit < 8; ++bit) {
          if ((value >> bit & 1U) != 0) {
            image ^= column[8 * byte + bit];
          }
        }
        by_byte[byte][value] = image;
      }
    }
  }

  [[nodiscard]] std::uint32_t skip(std::uint32_t crc) const {
    return by_byte[0][crc & 0xFF] ^ by_byte[1][crc >> 8 & 0xFF] ^ by_byte[2][crc >> 16 & 0xFF] ^
           by_byte[3][crc >> 24];
  }
};

const ZeroPayload& zero_payload() {
  static const ZeroPayload skip;
  return skip;
}

bool middle_is_zero(const std::uint8_t* frame) {
  return base::every_byte_is({frame + kMiddleStart, kMiddleBytes}, 0);
}

#if defined(__x86_64__)

__attribute__((target("sse4.2"))) std::uint32_t update_by_instruction(
    std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  std::uint64_t wide = crc;
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, 8);
    wide = _mm_crc32_u64(wide, word);
  }
  auto narrow = static_cast<std::uint32_t>(wide);
  for (; at < bytes.size(); ++at) {
    narrow = _mm_crc32_u8(narrow, bytes[at]);
  }
  return narrow;
}

// Four whole frames at once: the instruction's latency is hidden behind the
// three other chains, each kept in a register of its own.
__attribute__((target("sse4.2"))) void four_frames_by_instruction(
    const std::array<const std::uint8_t*, 4>& frames, std::array<std::uint32_t*, 4>& out) {
  const auto word = [&frames](std::size_t lane, std::size_t at) {
    std::uint64_t value = 0;
    std::memcpy(&value, frames[lane] + at, 8);
    return value;
  };
  std::uint64_t crc0 = 0xFFFFFFFF;
  std::uint64_t crc1 = 0xFFFFFFFF;
  std::uint64_t crc2 = 0xFFFFFFFF;
  std::uint64_t crc3 = 0xFFFFFFFF;
  for (std::size_t at = 0; at < kChecksumFrameBytes; at += 8) {
    crc0 = _mm_crc32_u64(crc0, word(0, at));
    crc1 = _mm_crc32_u64(crc1, word(1, at));
    crc2 = _mm_crc32_u64(crc2, word(2, at));
    crc3 = _mm_crc32_u64(crc3, word(3, at));
  }
  *out[0] = ~static_cast<std::uint32_t>(crc0);
  *out[1] = ~static_cast<std::uint32_t>(crc1);
  *out[2] = ~static_cast<std::uint32_t>(crc2);
  *out[3] = ~static_cast<std::uint32_t>(crc3);
}

bool has_crc_instruction() {
  static const bool has = __builtin_cpu_supports("sse4.2") != 0;
  return has;
}

#else

bool has_crc_instruction() { return false; }

#endif

std::uint32_t update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  if (has_crc_instruction()) {
    return update_by_instruction(crc, bytes);
  }
#endif
  return update_by_table(crc, bytes);
}

// A frame whose payload is all zeros: its header, the skip, its tail.
std::uint32_t zero_payload_frame(const std::uint8_t* frame) {
  std::uint32_t crc = update(0xFFFFFFFF, {frame, kMiddleStart});
  crc = zero_payload().skip(crc);
  crc = update(crc, {frame + kMiddleStart + kMiddleBytes,
                     kChecksumFrameBytes - kMiddleStart - kMiddleBytes});
  return ~crc;
}

}  // namespace

std::uint32_t crc32c_by_table(std::span<const std::uint8_t> bytes) {
  return ~update_by_table(0xFFFFFFFF, bytes);
}

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) { return ~update(0xFFFFFFFF, bytes); }

void append_frame_checksums(std::span<const std::uint8_t> frames, std::vector<std::uint32_t>& out,
                            std::vector<bool>* empty_payloads) {
  const std::size_t whole = frames.size() / kChecksumFrameBytes;
  const std::size_t first = out.size();
  out.resize(first + (frames.size() + kChecksumFrameBytes - 1) / kChecksumFrameBytes);
  // Frames with a payload wait in fours for the instruction's four chains.
  std::array<const std::uint8_t*, 4> waiting{};
  std::array<std::uint32_t*, 4> results{};
  std::size_t waiting_count = 0;
  for (std::size_t frame = 0; frame < whole; ++frame) {
    const std::uint8_t* bytes = frames.data() + frame * kChecksumFrameBytes;
    std::uint32_t* result = out.data() + first + frame;
    const bool empty = middle_is_zero(bytes);
    if (empty_payloads != nullptr) {
      empty_payloads->push_back(empty);
    }
    if (empty) {
      *result = zero_payload_frame(bytes);
      continue;
    }
#if defined(__x86_64__)
    if (has_crc_instruction()) {
      waiting[waiting_count] = bytes;
      results[waiting_count] = result;
      if (++waiting_count == 4) {
        four_frames_by_instruction(waiting, results);
        waiting_count = 0;
      }
      continue;
    }
#endif
    *result = crc32c({bytes, kChecksumFrameBytes});
  }
  for (std::size_t i = 0; i < waiting_count; ++i) {
    *results[i] = crc32c({waiting[i], kChecksumFrameBytes});
  }
  if (whole * kChecksumFrameBytes < frames.size()) {
    out.back() = crc32c(frames.subspan(whole * kChecksumFrameBytes));
  }
}

}  // namespace kez::sim
