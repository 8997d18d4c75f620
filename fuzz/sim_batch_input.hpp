#pragma once

// Input of the simulated card's batch target: a 2-byte header, then the bytes
// of host buffer 0.
//   [0] tiles the bootloader is installed for: 64 x (1 + [0] % 23)
//   [1] bit 0: leave the exchange blocks and CCSR at their operating values
//       bit 1: offer a second batch from the same buffer

#include <cstddef>
#include <cstdint>

namespace kez::fuzz {

inline constexpr std::size_t kSimBatchHeaderBytes = 2;
inline constexpr std::uint8_t kSimBatchOperatingRegisters = 1;
inline constexpr std::uint8_t kSimBatchSecondOffer = 2;

}  // namespace kez::fuzz
