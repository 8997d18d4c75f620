/*
 * Formats a value as lowercase hex with a 0x prefix and no padding.
 */
#include "kez/base/hex.hpp"

#include <fmt/format.h>

namespace kez::base {

std::string hex(std::uint64_t value) { return fmt::format("{:#x}", value); }

}  // namespace kez::base
