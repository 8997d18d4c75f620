#pragma once

// Small helpers shared by the packaging pipeline and the host plans: address
// alignment, range overlap and writes into a tile's plan region.

#include <tl/expected.hpp>

#include <cstdint>
#include <span>

#include "kez/runtime/error.hpp"

namespace kez::runtime {

// Tile address of the first byte of every tile's plan region.
inline constexpr std::uint32_t kPlanRegionBase = 0x58000;

// Display text of a failed narrowing of a size, offset, tile or count.
inline constexpr const char* kIntegerConversionMessage =
    "out of range integral type conversion attempted";

// `value` rounded up to a multiple of `alignment` (a power of two). Callers
// guarantee that the rounding stays within 32 bits; an overflow is a broken
// invariant and aborts the process.
[[nodiscard]] std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment);

// Whether the half-open ranges [start1, end1) and [start2, end2) share a
// byte; touching ranges do not.
[[nodiscard]] constexpr bool ranges_overlap(std::uint32_t start1, std::uint32_t end1,
                                            std::uint32_t start2, std::uint32_t end2) {
  return start1 < end2 && start2 < end1;
}

// Copies `bytes` into `region`, which holds tile memory from kPlanRegionBase,
// at tile address `address`. Fails without writing when the bytes would
// leave the region.
[[nodiscard]] tl::expected<void, Error> write_plan_bytes(std::span<std::uint8_t> region,
                                                         std::uint32_t address,
                                                         std::span<const std::uint8_t> bytes);

}  // namespace kez::runtime
