#pragma once

// The check that a byte buffer is a relocatable ELF32 little-endian object
// for the tile processor, and what the check learns about it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "kez/elf/error.hpp"

namespace kez::elf {

struct ObjectSummary {
  std::string architecture;                     // always "Vantrel"
  std::vector<std::string> sections;            // section-header order; unreadable names left out
  std::vector<std::string> defined_symbols;     // sorted by bytes
  std::vector<std::string> undefined_symbols;   // sorted by bytes
  std::vector<std::uint32_t> relocation_types;  // distinct, ascending

  bool operator==(const ObjectSummary&) const = default;
};

// The tile processor's ELF machine number.
inline constexpr std::uint16_t vantrel_machine = 0xF8;

[[nodiscard]] tl::expected<ObjectSummary, ElfError> inspect_object(
    std::span<const std::uint8_t> bytes);

}  // namespace kez::elf
