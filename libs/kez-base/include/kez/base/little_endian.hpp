#pragma once

// Little-endian 32-bit words in byte buffers: tile memory, instruction words,
// host packets, load frames and the input files all store words this way.
// Callers check bounds; these only move bytes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace kez::base {

template <class Byte>
requires(sizeof(Byte) == 1) constexpr void store_le32(std::span<Byte> bytes, std::size_t offset,
                                                      std::uint32_t value) {
  if (std::is_constant_evaluated() || std::endian::native != std::endian::little) {
    for (std::size_t i = 0; i < 4; ++i) {
      bytes[offset + i] = static_cast<Byte>(value >> (8 * i));
    }
  } else {
    // One store instead of four: the loader frames every tile image this way.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }
}

inline void store_le32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  store_le32(std::span<std::uint8_t>(bytes), offset, value);
}

constexpr std::uint32_t load_le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

inline void append_le32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  const std::size_t at = bytes.size();
  bytes.resize(at + 4);
  store_le32(bytes, at, value);
}

// The words, each as four bytes, in order.
[[nodiscard]] inline std::vector<std::uint8_t> le32_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    store_le32(bytes, 4 * i, words[i]);
  }
  return bytes;
}

}  // namespace kez::base
