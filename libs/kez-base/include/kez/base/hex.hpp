#pragma once

#include <cstdint>
#include <string>

namespace kez::base {

// "0x" followed by lower-case hexadecimal digits without leading zeros
// ("0x0" for zero): the one hexadecimal form of messages and log fields.
[[nodiscard]] std::string hex(std::uint64_t value);

}  // namespace kez::base
