#pragma once

// Input of the link target: an 8-byte header, then the bytes of two objects.
//   [0] entry symbol choice   [1] image base choice
//   [2] retained-symbol mask  [3] externals mask
//   [4..8) u32 LE split point (modulo the object bytes + 1)
// Symbol names come from inspecting the objects, so mutations keep naming
// real symbols; the options reach the linker's error paths through choices
// that name a missing symbol or a base near the ends of the address space.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kez::fuzz {

inline constexpr std::size_t kLinkHeaderBytes = 8;
inline constexpr std::array<std::uint32_t, 8> kLinkBases{0x4C000, 0x4C010,    0xE7FF0,    0xE8000,
                                                         0,       0xFFFFFFF0, 0x7FFFFFFC, 0x4C002};

inline std::vector<std::uint8_t> link_input(std::uint8_t entry, std::uint8_t base,
                                            std::uint8_t retained, std::uint8_t externals,
                                            std::span<const std::uint8_t> first,
                                            std::span<const std::uint8_t> second) {
  const auto split = static_cast<std::uint32_t>(first.size());
  std::vector<std::uint8_t> out{entry,
                                base,
                                retained,
                                externals,
                                static_cast<std::uint8_t>(split),
                                static_cast<std::uint8_t>(split >> 8),
                                static_cast<std::uint8_t>(split >> 16),
                                static_cast<std::uint8_t>(split >> 24)};
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

}  // namespace kez::fuzz
