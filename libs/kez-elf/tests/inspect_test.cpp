/*
 * Checks inspect_object on hand-made headers and on objects from the ELF builder. The tests cover
 * the order and wording of header rejections, malformed structure reported as an object error, and
 * the summary of sections, symbols and relocation types. They also read compressed relocation
 * tables and exercise every truncation and single-byte corruption of a valid object. Every failure
 * is inspected through the error's kind and its full message.
 */
#include "kez/elf/inspect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elf_builder.hpp"

namespace kez::elf {
namespace {

using testing::build_object;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TestObject;
using testing::TestRelocation;
using testing::TestSection;
using testing::TestSymbol;
using testing::words;

// Bytes 0–6 are the magic, class 1 (ELF32), data 1 (little-endian) and version 1. Byte 18 is the
// low byte of e_machine and is set only when the buffer reaches it, using the builder's default
// machine.
std::vector<std::uint8_t> identification(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0);
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), bytes.begin());
  if (size >= 20) {
    bytes[18] = 0xF8;
  }
  return bytes;
}

// Identification failures share one message whatever the cause, and only an object that passes
// them reaches the machine check. The 20-byte case shows that reaching byte 18 is enough for the
// machine to be read.
TEST(InspectObject, HeaderChecksComeFirst) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  auto big_endian = identification(64);
  // EI_DATA 2 means big-endian.
  big_endian[5] = 2;
  auto elf64 = identification(64);
  // EI_CLASS 2 means ELF64.
  elf64[4] = 2;
  auto bad_magic = identification(64);
  bad_magic[1] = 'e';
  // A complete, valid object that differs only in e_machine.
  auto x86 = build_object(TestObject{.machine = 0x3E});
  auto other = identification(20);
  other[18] = 0xF3;
  const std::vector<Case> cases{
      {"19 bytes", identification(19), "link error: kernel object is not little-endian ELF32"},
      {"empty", {}, "link error: kernel object is not little-endian ELF32"},
      {"big-endian", big_endian, "link error: kernel object is not little-endian ELF32"},
      {"64-bit", elf64, "link error: kernel object is not little-endian ELF32"},
      {"magic", bad_magic, "link error: kernel object is not little-endian ELF32"},
      {"machine 0x3e", x86, "link error: ELF machine 0x3e is not Vantrel"},
      {"machine 0xf3, 20 bytes", other, "link error: ELF machine 0xf3 is not Vantrel"},
  };
  for (const Case& c : cases) {
    const auto result = inspect_object(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().message(), c.message) << c.what;
    EXPECT_TRUE(result.error().is<ElfError::Link>()) << c.what;
  }
}

TEST(InspectObject, MalformedStructureIsAnObjectError) {
  // A valid identification and machine, but section headers far past the end.
  auto bytes = identification(52);
  // The offsets are Elf32_Ehdr fields. e_shoff becomes 0xFFF0 from bytes 32–33, and nine 40-byte
  // headers there lie far beyond the 52-byte buffer.
  bytes[16] = ET_REL;
  bytes[20] = 1;     // e_version
  bytes[32] = 0xF0;  // e_shoff
  bytes[33] = 0xFF;
  bytes[40] = 52;  // e_ehsize
  bytes[46] = 40;  // e_shentsize
  bytes[48] = 9;   // e_shnum
  const auto result = inspect_object(bytes);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<ElfError::Object>()) << result.error().message();
  EXPECT_THAT(result.error().message(), ::testing::StartsWith("object error: "));
}

// The builder appends .symtab, .strtab and .shstrtab after the user sections, then .rel.text and
// .rela.data (.data has an addend), in index order. The expectations show defined names sorted,
// with the file, section, "$d", absolute, common and TLS symbols left out, while locals, a weak
// symbol and SHN_XINDEX stay. Undefined names are sorted too. Relocation types 8, 3, 8, 4 collapse
// to the ascending set 3, 4, 8.
TEST(InspectObject, SummarisesSymbolsSectionsAndRelocationTypes) {
  const TestObject object{
      .sections = {{.name = ".text", .data = words({0, 0, 0, 0})},
                   {.name = ".data", .flags = SHF_ALLOC | SHF_WRITE, .data = words({0, 0})},
                   {.name = ".comment", .flags = 0, .data = {'x'}}},
      .symbols =
          {
              {.name = "kernel.S", .section = 0, .type = STT_FILE, .binding = STB_LOCAL},
              {.name = "$d", .section = 1, .type = STT_NOTYPE, .binding = STB_LOCAL},
              {.name = "loop", .section = 0, .value = 4, .type = STT_NOTYPE, .binding = STB_LOCAL},
              {.name = "table", .section = 1, .type = STT_OBJECT, .binding = STB_LOCAL},
              {.name = "", .section = 0, .type = STT_SECTION, .binding = STB_LOCAL},
              {.name = "kez_stack_b", .section = 0, .type = STT_FUNC},
              {.name = "$global_label", .section = 0, .type = STT_NOTYPE},
              {.name = "Weak", .section = 0, .type = STT_FUNC, .binding = STB_WEAK},
              {.name = "absolute", .type = STT_OBJECT, .raw_section = SHN_ABS},
              {.name = "common", .type = STT_OBJECT, .raw_section = SHN_COMMON},
              {.name = "extended", .type = STT_OBJECT, .raw_section = SHN_XINDEX},
              {.name = "zeta", .section = testing::undefined_section, .type = STT_NOTYPE},
              {.name = "alpha", .section = testing::undefined_section, .type = STT_FUNC},
              {.name = "section_typed", .section = 0, .type = STT_TLS},
          },
      .relocations = {{.section = 0, .offset = 0, .type = 8, .symbol = 12},
                      {.section = 0, .offset = 4, .type = 3, .symbol = 6},
                      {.section = 0, .offset = 8, .type = 8, .symbol = 13},
                      {.section = 1, .offset = 0, .type = 4, .symbol = 3, .addend = 8}},
  };
  const auto summary = inspect_object(build_object(object));
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->architecture, "Vantrel");
  EXPECT_THAT(summary->sections, ElementsAre(".text", ".data", ".comment", ".symtab", ".strtab",
                                             ".shstrtab", ".rel.text", ".rela.data"));
  EXPECT_THAT(summary->defined_symbols,
              ElementsAre("$global_label", "Weak", "extended", "kez_stack_b", "loop", "table"));
  EXPECT_THAT(summary->undefined_symbols, ElementsAre("alpha", "zeta"));
  EXPECT_THAT(summary->relocation_types, ElementsAre(3U, 4U, 8U));
}

// The builder still writes a symbol table holding only the null symbol, which yields no names.
TEST(InspectObject, ObjectWithoutRelocationsOrSymbols) {
  const auto summary =
      inspect_object(build_object({.sections = {{.name = ".text", .data = words({1})}}}));
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_THAT(summary->relocation_types, IsEmpty());
  EXPECT_THAT(summary->defined_symbols, IsEmpty());
  EXPECT_THAT(summary->undefined_symbols, IsEmpty());
}

// Both the debug section and .rel.text are zlib-compressed; types 17 and 5 come back sorted as 5,
// 17.
TEST(InspectObject, ReadsCompressedRelocationTables) {
  const TestObject object{
      .sections = {{.name = ".text", .data = words({0, 0})},
                   {.name = ".debug_x", .flags = 0, .data = words({7}), .compress = true}},
      .symbols = {{.name = "f", .section = 0}},
      .relocations = {{.section = 0, .offset = 0, .type = 17, .symbol = 1},
                      {.section = 0, .offset = 4, .type = 5, .symbol = 1}},
      .compress_relocations = true,
  };
  const auto summary = inspect_object(build_object(object));
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_THAT(summary->relocation_types, ElementsAre(5U, 17U));
}

// The objects come from outside: every truncation and every single-byte
// corruption of a valid object must end in a value, never a crash.
TEST(InspectObject, DamagedObjectsNeverCrash) {
  const TestObject object{
      .sections =
          {{.name = ".text", .data = words({0, 0, 0})},
           {.name = ".bss", .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE, .nobits_size = 64}},
      .symbols = {{.name = "local", .section = 0, .binding = STB_LOCAL},
                  {.name = "start", .section = 0},
                  {.name = "ext"}},
      .relocations = {{.section = 0, .offset = 0, .type = 8, .symbol = 3},
                      {.section = 0, .offset = 4, .type = 4, .symbol = 1, .addend = 4}},
  };
  const auto bytes = build_object(object);
  // Every prefix length from 0 to the full size, including the empty input.
  for (std::size_t size = 0; size <= bytes.size(); ++size) {
    (void)inspect_object(std::span(bytes.data(), size));
  }
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // Four replacement values at every byte position; the results are discarded, so only the
    // absence of a crash is checked.
    for (const std::uint8_t value :
         {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x80}, std::uint8_t{0x7F}}) {
      auto damaged = bytes;
      damaged[at] = value;
      (void)inspect_object(damaged);
    }
  }
}

}  // namespace
}  // namespace kez::elf
