#pragma once

// Writes an assembled object as a little-endian ELF32 relocatable object for
// the tile processor (machine 0xF8), with RELA relocation sections.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "kez/sdk/object.hpp"

namespace kez::sdk {

[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> write_relocatable(
    const ObjectModel& object);

}  // namespace kez::sdk
