#pragma once

// Reads a tile ELF32 relocatable object for `sov-objdump`, checking every offset, size, index and
// name against the bytes first, so that a damaged object is refused with the reason instead of
// being read past its end or listed as if it were whole.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace kez::sdk {

struct ElfSection {
  std::string_view name;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint32_t size = 0;
  std::span<const std::uint8_t> bytes;  // empty for SHT_NOBITS
};

struct ElfSymbol {
  std::string_view name;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t info = 0;  // binding and type, as in st_info
  std::uint16_t section = 0;
};

struct ElfRelocation {
  std::uint32_t section = 0;  // the section the relocation applies to
  std::uint32_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;  // index into ElfObject::symbols
  std::int32_t addend = 0;
};

// Views into the bytes it was read from.
struct ElfObject {
  std::vector<ElfSection> sections;  // by section index; 0 is the null section
  std::vector<ElfSymbol> symbols;    // the symbol table by index; empty without one
  std::vector<ElfRelocation> relocations;
};

// A little-endian ELF32 ET_REL object for the tile processor with well-formed section headers,
// name tables, symbol table and relocations; otherwise the first thing found wrong.
[[nodiscard]] tl::expected<ElfObject, std::string> read_elf_object(
    std::span<const std::uint8_t> bytes);

}  // namespace kez::sdk
