/*
 * Exercises read_elf_object on relocatable objects that the assembler and write_relocatable
 * produce from one small source. A clean round trip must give back the sections, relocations and
 * symbols the source implies. Each of a list of single-field corruptions, applied to a fresh copy
 * of the good bytes, must be refused with one exact message. Helpers read and patch ELF32 header
 * and section header fields by their standard byte offsets, relying on the host being
 * little-endian like the format.
 */
#include <elf.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kez/isa/isa.hpp"
#include "kez/sdk/assembler.hpp"
#include "kez/sdk/elf_reader.hpp"
#include "kez/sdk/elf_writer.hpp"

namespace kez::sdk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Three 4-byte instructions make .text 12 bytes; table + 4, the call to the undefined external and
// the .word f give three relocations, while .empty and the 8-byte .bss cover an empty section and
// a nobits one.
constexpr const char* kSource = R"(
    .text
    .globl f
f:  setzi $m1, table + 4
    call $m10, external
    br $m10
    .data
table:
    .word 7, f
    .section .empty, "a"
    .bss
    .zero 8
)";

// EXPECT is used rather than ASSERT because gtest's fatal assertions only work in functions
// returning void.
Bytes object_bytes(const char* source) {
  const auto object = assemble(source, "t.S");
  EXPECT_TRUE(object.has_value()) << object.error().display();
  const auto elf = write_relocatable(*object);
  EXPECT_TRUE(elf.has_value()) << elf.error();
  return *elf;
}

std::uint32_t get32(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);  // the test host is little-endian, as the format
  return value;
}
void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}
void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  std::memcpy(bytes.data() + at, &value, 2);
}

// Where the header of section `index` starts.
std::size_t header_of(const Bytes& bytes, std::size_t index) {
  // Offset 32 of the ELF32 header is e_shoff, where the section header table starts; each header
  // is 40 bytes.
  return get32(bytes, 32) + index * sizeof(Elf32_Shdr);
}

// The index of the first section of `type`.
std::size_t section_of_type(const Bytes& bytes, std::uint32_t type) {
  // Starts at 1 because section 0 is the reserved null section; offset 4 of a header is sh_type.
  for (std::size_t i = 1;; ++i) {
    if (get32(bytes, header_of(bytes, i) + 4) == type) {
      return i;
    }
  }
}

// Where entry `entry` of the table in section `index` starts.
std::size_t entry_of(const Bytes& bytes, std::size_t index, std::size_t entry, std::size_t size) {
  // Offset 16 of a section header is sh_offset, where that section's contents begin in the file.
  return get32(bytes, header_of(bytes, index) + 16) + entry * size;
}

TEST(ElfReader, ReadsWhatTheWriterWrote) {
  const Bytes bytes = object_bytes(kSource);
  const auto object = read_elf_object(bytes);
  ASSERT_TRUE(object.has_value()) << object.error();
  std::vector<std::string> names;
  for (const auto& section : object->sections) {
    names.emplace_back(section.name);
  }
  // Sections keep their written order: contents first, then one relocation section per section
  // with relocations, then the symbol, string and section-name tables.
  EXPECT_EQ(names, (std::vector<std::string>{"", ".text", ".data", ".empty", ".bss", ".rela.text",
                                             ".rela.data", ".symtab", ".strtab", ".shstrtab"}));
  EXPECT_EQ(object->sections[1].bytes.size(), 12u);
  EXPECT_EQ(object->sections[3].size, 0u);  // an empty section is written and read back
  EXPECT_EQ(object->sections[4].type, static_cast<std::uint32_t>(SHT_NOBITS));
  EXPECT_EQ(object->sections[4].size, 8u);
  EXPECT_TRUE(object->sections[4].bytes.empty());
  // The call at byte 4 of .text is the second relocation and the .word f at byte 4 of .data the
  // third.
  ASSERT_EQ(object->relocations.size(), 3u);
  const auto& call = object->relocations[1];
  EXPECT_EQ(call.section, 1u);
  EXPECT_EQ(call.offset, 4u);
  EXPECT_EQ(call.type, isa::kRelocWordAddr19);
  EXPECT_EQ(object->symbols.at(call.symbol).name, "external");
  const auto& word = object->relocations[2];
  EXPECT_EQ(word.section, 2u);
  EXPECT_EQ(word.offset, 4u);
  EXPECT_EQ(object->symbols.at(word.symbol).name, "f");
}

// One corruption case: a name for the trace, the edit made to a copy of the good object, and the
// exact error expected.
struct Damage {
  std::string name;
  std::function<void(Bytes&)> apply;
  std::string message;
};

// Every case changes one field. 'cut short' hits the section headers because the writer puts their
// table at the end of the file. 'contents offset wraps' needs offset plus size checked without
// 32-bit overflow. The name table cases rely on .shstrtab being the last section, so index shnum
// is one past the end.
TEST(ElfReader, DamagedObjectsAreRefusedWithTheReason) {
  const Bytes good = object_bytes(kSource);
  const std::size_t symtab = section_of_type(good, SHT_SYMTAB);
  // The first SHT_RELA section is .rela.text with two 12-byte entries, which is why the entry size
  // case reports 24 bytes.
  const std::size_t rela = section_of_type(good, SHT_RELA);
  // The 32-bit word at 48 holds e_shnum in its low half and e_shstrndx in its high half, which the
  // name table type case reads with >> 16.
  const std::size_t shnum = get32(good, 48) & 0xFFFF;
  // Offsets follow ELF32: in the header, 16 e_type, 18 e_machine, 20 e_version, 46 e_shentsize, 48
  // e_shnum, 50 e_shstrndx; in a section header, 0 sh_name, 16 sh_offset, 20 sh_size, 24 sh_link,
  // 28 sh_info, 36 sh_entsize; a symbol's st_shndx sits at 14 of its 16 bytes, and a relocation's
  // r_info, symbol << 8 | type, at 4 of its 12.
  const std::vector<Damage> damages{
      {"empty", [](Bytes& b) { b.clear(); }, "not an ELF object"},
      {"magic", [](Bytes& b) { b[1] = 'X'; }, "not an ELF object"},
      {"header cut short", [](Bytes& b) { b.resize(40); }, "ELF header cut short: 40 of 52 bytes"},
      {"64-bit class", [](Bytes& b) { b[EI_CLASS] = ELFCLASS64; },
       "not a little-endian ELF32 object"},
      {"big-endian", [](Bytes& b) { b[EI_DATA] = ELFDATA2MSB; },
       "not a little-endian ELF32 object"},
      {"version", [](Bytes& b) { put32(b, 20, 2); }, "unsupported ELF version"},
      {"executable", [](Bytes& b) { put16(b, 16, ET_EXEC); },
       "not a relocatable object (ELF type 2)"},
      {"machine", [](Bytes& b) { put16(b, 18, 3); }, "ELF machine 0x3 is not the tile processor"},
      {"section header size", [](Bytes& b) { put16(b, 46, 32); },
       "section headers of 32 bytes, not 40"},
      {"no section headers", [](Bytes& b) { put16(b, 48, 0); }, "no section headers"},
      {"section headers past the end", [](Bytes& b) { put32(b, 32, 0xFFFFFF00u); },
       "section headers lie outside the object"},
      {"cut short", [](Bytes& b) { b.resize(b.size() - 1); },
       "section headers lie outside the object"},
      {"name table index", [&](Bytes& b) { put16(b, 50, static_cast<std::uint16_t>(shnum)); },
       "section name table index " + std::to_string(shnum) + " out of range"},
      {"name table type",
       [](Bytes& b) { put32(b, header_of(b, get32(b, 48) >> 16) + 4, SHT_PROGBITS); },
       "section name table " + std::to_string(shnum - 1) + " is not a string table"},
      {"contents past the end", [](Bytes& b) { put32(b, header_of(b, 1) + 20, 0x10000000); },
       "section 1: contents lie outside the object"},
      {"contents offset wraps", [](Bytes& b) { put32(b, header_of(b, 1) + 16, 0xFFFFFFF0u); },
       "section 1: contents lie outside the object"},
      {"section name", [](Bytes& b) { put32(b, header_of(b, 2), 0xFFFF); },
       "section 2: name outside the section name table"},
      {"symbol entry size", [&](Bytes& b) { put32(b, header_of(b, symtab) + 36, 12); },
       "symbol table: entries of 12 bytes in " +
           std::to_string(get32(good, header_of(good, symtab) + 20)) +
           " bytes, not 16-byte entries"},
      {"symbol string table", [&](Bytes& b) { put32(b, header_of(b, symtab) + 24, 1); },
       "symbol table: its string table 1 is not a string table"},
      {"symbol name", [&](Bytes& b) { put32(b, entry_of(b, symtab, 5, 16), 0xFFFF); },
       "symbol 5: name outside the string table"},
      {"symbol section", [&](Bytes& b) { put16(b, entry_of(b, symtab, 5, 16) + 14, 200); },
       "symbol 5: section index 200 out of range"},
      {"relocation symbol",
       [&](Bytes& b) { put32(b, entry_of(b, rela, 0, 12) + 4, 999u << 8 | 3); },
       "section " + std::to_string(rela) + " relocation 0: symbol 999 out of range"},
      {"relocation offset", [&](Bytes& b) { put32(b, entry_of(b, rela, 1, 12), 10); },
       "section " + std::to_string(rela) + " relocation 1: offset 0xa outside section 1"},
      {"relocations of a nobits section", [&](Bytes& b) { put32(b, header_of(b, rela) + 28, 4); },
       "section " + std::to_string(rela) +
           ": relocations apply to section 4, which has no contents"},
      {"relocation symbol table", [&](Bytes& b) { put32(b, header_of(b, rela) + 24, 2); },
       "section " + std::to_string(rela) +
           ": relocations name section 2 as their symbol table, which is not the symbol table"},
      {"relocation entry size", [&](Bytes& b) { put32(b, header_of(b, rela) + 36, 8); },
       "section " + std::to_string(rela) + ": relocation entries of 8 bytes in 24 bytes, not 12"},
      {"two symbol tables", [&](Bytes& b) { put32(b, header_of(b, 3) + 4, SHT_SYMTAB); },
       "more than one symbol table"},
  };
  // Each case damages its own copy of the good bytes, so only one field is wrong at a time, and
  // the trace names the failing case.
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    Bytes bytes = good;
    damage.apply(bytes);
    const auto object = read_elf_object(bytes);
    ASSERT_FALSE(object.has_value());
    EXPECT_EQ(object.error(), damage.message);
  }
}

}  // namespace
}  // namespace kez::sdk
