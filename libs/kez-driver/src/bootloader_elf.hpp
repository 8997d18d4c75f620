#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kez/driver/device.hpp"

namespace kez::driver {

// The file data of the one non-empty load segment at 0x4C000 of an ELF file.
[[nodiscard]] Result<std::vector<std::uint8_t>> bootloader_segment(
    std::span<const std::uint8_t> file);

}  // namespace kez::driver
