/*
 * Provides align_up, which aborts the process instead of returning an error when rounding
 * overflows 32 bits. Also provides write_plan_bytes, which copies a byte span into the plan region
 * at an address given relative to kPlanRegionBase. A range that starts below the base, overflows
 * or runs past the region returns a Layout error and leaves the region untouched.
 */
#include "kez/runtime/plan_bytes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kez/base/checked.hpp"

namespace kez::runtime {

std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  const auto aligned = base::align_up<std::uint32_t>(value, alignment);
  if (!aligned) {
    // Every caller aligns addresses it has already bounded; reaching this is
    // a defect of the caller, not an input error.
    std::fputs("kez_runtime: align_up overflowed 32 bits\n", stderr);
    std::abort();
  }
  return *aligned;
}

tl::expected<void, Error> write_plan_bytes(std::span<std::uint8_t> region, std::uint32_t address,
                                           std::span<const std::uint8_t> bytes) {
  if (address < kPlanRegionBase) {
    return tl::unexpected(make_error(Error::Layout{}, "static plan address precedes plan region"));
  }
  // This cannot underflow because the address was checked above. For example, kPlanRegionBase + 16
  // maps to byte 16 of the region.
  const std::size_t start = address - kPlanRegionBase;
  const auto end = base::checked_add<std::size_t>(start, bytes.size());
  if (!end) {
    return tl::unexpected(make_error(Error::Layout{}, "static plan range overflow"));
  }
  if (*end > region.size()) {
    return tl::unexpected(make_error(Error::Layout{}, "static plan exceeds reserved plan region"));
  }
  std::ranges::copy(bytes, region.begin() + static_cast<std::ptrdiff_t>(start));
  return {};
}

}  // namespace kez::runtime
