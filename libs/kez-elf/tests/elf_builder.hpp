#pragma once

// Builds small ELF32 little-endian relocatable objects with libelf, so the
// inspection and linker tests control every section, symbol and relocation.

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kez::elf::testing {

struct TestSection {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint32_t flags = SHF_ALLOC | SHF_EXECINSTR;
  std::uint32_t alignment = 4;
  std::vector<std::uint8_t> data;  // contents; for SHT_NOBITS only the size counts
  std::uint32_t nobits_size = 0;
  bool compress = false;  // store zlib-compressed (SHF_COMPRESSED)
};

// Section numbers for TestSymbol::section: a position in the section list
// (ELF index position + 1), or one of these.
inline constexpr int undefined_section = -1;

struct TestSymbol {
  std::string name;
  int section = undefined_section;  // position in TestObject::sections
  std::uint32_t value = 0;
  std::uint8_t type = STT_FUNC;
  std::uint8_t binding = STB_GLOBAL;
  std::optional<std::uint16_t> raw_section;  // overrides `section` (SHN_ABS, SHN_COMMON, ...)
};

struct TestRelocation {
  int section = 0;  // position of the relocated section
  std::uint32_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;            // 1-based position in TestObject::symbols; 0 = none
  std::optional<std::int32_t> addend;  // RELA table for the section when any entry has one
};

// A raw change to a section header after the object is written, for what
// libelf refuses to write (a non-power-of-two alignment, a compressed
// allocated section).
struct HeaderPatch {
  int section = 0;        // position in TestObject::sections
  std::size_t field = 0;  // byte offset in Elf32_Shdr
  std::uint32_t value = 0;
};
inline constexpr std::size_t sh_flags_field = 8;
inline constexpr std::size_t sh_size_field = 20;
inline constexpr std::size_t sh_addralign_field = 32;

struct TestObject {
  std::vector<TestSection> sections;
  std::vector<TestSymbol> symbols;
  std::vector<TestRelocation> relocations;
  std::uint16_t machine = 0xF8;
  bool compress_relocations = false;
  std::vector<HeaderPatch> patches;
};

std::vector<std::uint8_t> build_object(const TestObject& object);

// Little-endian helpers for section contents.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values);
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset);

}  // namespace kez::elf::testing
