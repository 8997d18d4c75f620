#pragma once

// Byte ranges tested whole.

#include <cstdint>
#include <cstring>
#include <span>

namespace kez::base {

// Whether every byte is `value` (true for no bytes). Each byte equal to the
// one before it and the first equal to `value`: one pass of the library's
// vectorised compare, for buffers of megabytes.
[[nodiscard]] inline bool every_byte_is(std::span<const std::uint8_t> bytes, std::uint8_t value) {
  return bytes.empty() || (bytes.front() == value &&
                           std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

}  // namespace kez::base
