#pragma once

// The exchange-block (XB) registers the loader sets for loading and puts back
// afterwards: sixteen instances in two banks of the configuration space.

#include <cstddef>
#include <cstdint>

namespace kez::driver::xb {

// Register offset of exchange-block instance `instance` (0-15).
[[nodiscard]] constexpr std::uint32_t address(std::size_t instance) {
  const std::uint32_t base = instance < 8 ? 0x5404 : 0x19804;
  return base + 0x400 * static_cast<std::uint32_t>(instance);
}
static_assert(address(0) == 0x5404);
static_assert(address(8) == 0x1B804);

// Control value of `request_id`: four copies of its low six bits above bit 1.
[[nodiscard]] constexpr std::uint32_t control(std::uint32_t request_id) {
  const std::uint32_t field = request_id & 0x3F;
  return 2U | (field << 3) | (field << 9) | (field << 15) | (field << 21);
}
static_assert(control(0) == 0x2);
static_assert(control(1) == 0x20820A);
static_assert(control(0x3F) == 0x7FFFFFA);

}  // namespace kez::driver::xb
