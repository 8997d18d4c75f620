/*
 * Tests the assembler through assemble. One table of broken sources checks each error's line, its
 * message and the "path:line: error: message" form of display(). kRelocating serves two tests: one
 * checks its sections, encoded words, relocations and symbols, and the other writes it with
 * write_relocatable and reads the ELF back with inspect_object. A generated source of 5000 names
 * checks that each reference resolves to its own definition. A last test covers comments, ';',
 * .set/.equ constants and .align padding.
 */
#include <elf.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kez/isa/isa.hpp"
#include "kez/sdk/assembler.hpp"
#include "kez/sdk/elf_writer.hpp"

#include "kez/elf/inspect.hpp"

namespace kez::sdk {
namespace {

// Reads a little-endian 32-bit word. at() throws on an offset past the section, which fails the
// test instead of reading outside it.
std::uint32_t word_at(const Section& section, std::size_t offset) {
  return static_cast<std::uint32_t>(section.bytes.at(offset)) |
         static_cast<std::uint32_t>(section.bytes.at(offset + 1)) << 8 |
         static_cast<std::uint32_t>(section.bytes.at(offset + 2)) << 16 |
         static_cast<std::uint32_t>(section.bytes.at(offset + 3)) << 24;
}

struct ErrorCase {
  std::string source;
  std::size_t line;
  std::string message;
};

TEST(Assembler, ErrorsNameFileAndLine) {
  std::vector<ErrorCase> cases{
      {".text\n\n  frob $m1, 2\n", 3, "unknown mnemonic 'frob'"},
      {"setzi $m1\n", 1, "setzi takes 2 operands, got 1"},
      {"setzi $m16, 1\n", 1, "operand dst of setzi must be a register $m0..$m15, got '$m16'"},
      {"setzi $m1, 0x100000\n", 1, "operand imm of setzi is out of range: 1048576"},
      {"sync target\n", 1, "operand selector of sync must be a constant, got 'target'"},
      {"ldw $m0, $m1, x\n", 1, "operand offset of ldw must be a constant, got 'x'"},
      {"a:\n/* two\nlines */ a: br $m0\n", 3, "symbol a is already defined"},
      {"  jmp .Lnowhere\n", 1, "undefined local label .Lnowhere"},
      {".frob 1\n", 1, "unknown directive '.frob'"},
      {"nop /* open\n\n", 1, "unterminated comment"},
      {".bss\n.word 1\n", 2, "data in nobits section .bss"},
      {".align 3\n", 1, "alignment 3 is not a power of two up to 65536"},
      {".section .x, \"aq\"\n", 1, "unsupported section flag 'q'"},
      {".word a - b\n", 1, "expression 'a - b' is not a symbol plus or minus a constant"},
      // An instruction must start a word: data of a length that is not a multiple of 4 before it.
      {"  .zero 2\n  br $m0\n", 2, "instruction at offset 0x2 of .text is not word-aligned"},
      {".data\n.word 1\n.zero 7\nadd $m0, $m0, $m0\n", 4,
       "instruction at offset 0xb of .data is not word-aligned"},
      // Source text quoted in a message is bounded and shown as plain one-line text.
      {"  @" + std::string(100000, 'x') + "\n", 1,
       "cannot parse '@" + std::string(79, 'x') + "...'"},
      {std::string(300, 'y') + " $m0\n", 1, "unknown mnemonic '" + std::string(80, 'y') + "...'"},
      {"setzi $m1, \x1b[0m\n", 1, "malformed expression '\\x1b[0m'"},
      {"br $m\xff\n", 1, "operand src of br must be a register $m0..$m15, got '$m\\xff'"},
  };
  std::string many_sections;
  for (int i = 0; i <= 32000; ++i) {
    many_sections += ".section .s" + std::to_string(i) + "\n";
  }
  cases.push_back({many_sections, 32001, "more than 32000 sections"});
  for (const auto& c : cases) {
    // Only the first 100 bytes go into the trace, since one source is about 100 kB.
    SCOPED_TRACE(c.source.substr(0, 100));
    const auto result = assemble(c.source, "dir/k.S");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().line, c.line);
    EXPECT_EQ(result.error().message, c.message);
    // display() joins the path given to assemble, the line and the message.
    EXPECT_EQ(result.error().display(),
              "dir/k.S:" + std::to_string(c.line) + ": error: " + c.message);
  }
}

// One routine in .text.f, a data table and .bss. Its instructions and data refer to a local label,
// a local symbol, the global f and the undefined external.
constexpr const char* kRelocating = R"(
# a routine that refers to itself, to a data word and to an external symbol
    .section .text.f, "ax", @progbits
    .globl f
    .type f, @function
    .align 16
f:  setzi $m1, table + 8    // symbol plus constant
    call $m10, external ; jmp .Lagain
.Lagain:
    brnz $m2, f
    br $m10
    .size f, . - f

    .section .data.table, "aw"
table:
    .word 7, -1, .Lagain, f + 4
    .bss
    .zero 12
)";

TEST(Assembler, SymbolicOperandsBecomeRelocations) {
  const auto object = assemble(kRelocating, "r.S");
  ASSERT_TRUE(object.has_value()) << object.error().display();
  // .text.f, .data.table and .bss, in source order.
  ASSERT_EQ(object->sections.size(), 3u);
  const auto& text = object->sections[0];
  const auto& data = object->sections[1];
  EXPECT_EQ(text.name, ".text.f");
  EXPECT_EQ(text.flags, SHF_ALLOC | SHF_EXECINSTR);
  EXPECT_EQ(text.alignment, 16u);
  // Five instructions of 4 bytes each: setzi, call, jmp, brnz and br.
  EXPECT_EQ(text.size, 20u);
  EXPECT_EQ(data.flags, SHF_ALLOC | SHF_WRITE);
  EXPECT_TRUE(object->sections[2].nobits);
  EXPECT_EQ(object->sections[2].size, 12u);

  // Fields are left zero; the relocation carries the whole value.
  EXPECT_EQ(word_at(text, 0), 0x19100000u);
  EXPECT_EQ(word_at(data, 0), 7u);
  // The .word -1 is stored as its 32-bit two's complement.
  EXPECT_EQ(word_at(data, 4), 0xFFFFFFFFu);

  // An absent name records a failure and returns 0, so the remaining checks still run.
  const auto index_of = [&](const std::string& name) -> std::size_t {
    for (std::size_t i = 0; i < object->symbols.size(); ++i) {
      if (object->symbols[i].name == name) {
        return i;
      }
    }
    ADD_FAILURE() << name;
    return 0;
  };
  const std::size_t f = index_of("f");
  const std::size_t external = index_of("external");
  // Local labels resolve to their section plus offset; globals and
  // externals stay symbolic.
  const std::vector<Relocation> text_relocations{
      {0, isa::kRelocImm20, std::nullopt, 1, 8},
      {4, isa::kRelocWordAddr19, external, 0, 0},
      {8, isa::kRelocWordAddr19, std::nullopt, 0, 12},
      {12, isa::kRelocWordAddr19, f, 0, 0},
  };
  EXPECT_EQ(text.relocations, text_relocations);
  // .Lagain at data offset 8 becomes section 0 with 12, while f + 4 keeps f with addend 4.
  const std::vector<Relocation> data_relocations{
      {8, isa::kRelocWord32, std::nullopt, 0, 12},
      {12, isa::kRelocWord32, f, 0, 4},
  };
  EXPECT_EQ(data.relocations, data_relocations);

  EXPECT_EQ(object->symbols[f].binding, Binding::Global);
  EXPECT_EQ(object->symbols[f].type, SymbolType::Function);
  // .size f, . - f is taken after the five instructions, giving 20.
  EXPECT_EQ(object->symbols[f].size, 20u);
  EXPECT_EQ(object->symbols[external].binding, Binding::Global);
  EXPECT_FALSE(object->symbols[external].section.has_value());
  // table has no .globl, so it stays local.
  EXPECT_EQ(object->symbols[index_of("table")].binding, Binding::Local);
}

TEST(Assembler, WrittenObjectPassesInspection) {
  const auto object = assemble(kRelocating, "r.S");
  ASSERT_TRUE(object.has_value());
  const auto elf = write_relocatable(*object);
  ASSERT_TRUE(elf.has_value()) << elf.error();
  const auto summary = kez::elf::inspect_object(*elf);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->architecture, "Vantrel");
  auto sections = summary->sections;
  std::erase(sections, std::string{});  // the null section, whether listed or not
  // There is one .rela section per section with relocations, so none for .bss, followed by the
  // symbol and string tables.
  EXPECT_EQ(sections,
            (std::vector<std::string>{".text.f", ".data.table", ".bss", ".rela.text.f",
                                      ".rela.data.table", ".symtab", ".strtab", ".shstrtab"}));
  EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"f", "table"}));
  EXPECT_EQ(summary->undefined_symbols, (std::vector<std::string>{"external"}));
  // Three type numbers, matching the three relocation kinds the source uses.
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{3, 4, 8}));
}

// Thousands of names, so that the name tables grow several times with references both before
// and after the definitions they name.
TEST(Assembler, EveryOfManyNamesResolvesToItsOwnDefinition) {
  // 7919 shares no factor with 5000, so i → other is a permutation. Each label is referenced
  // exactly once, some before their definition and some after; e.g. i = 1 refers to 2919.
  constexpr std::size_t kCount = 5000;
  std::string source = "  .text\n";
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::size_t other = (i * 7919) % kCount;
    source += "f" + std::to_string(i) + ": .Ll" + std::to_string(i) + ": jmp .Ll" +
              std::to_string(other) + "\n  .word f" + std::to_string(other) + "\n";
  }
  const auto object = assemble(source, "many.S");
  ASSERT_TRUE(object.has_value()) << object.error().display();
  // Only the f names become symbols; the .Ll labels are resolved away.
  ASSERT_EQ(object->symbols.size(), kCount);
  const auto& relocations = object->sections.at(0).relocations;
  ASSERT_EQ(relocations.size(), 2 * kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::size_t other = (i * 7919) % kCount;
    ASSERT_EQ(object->symbols[i].name, "f" + std::to_string(i));
    // Each line holds a jmp and a .word, 8 bytes, so f_i sits at 8 * i.
    EXPECT_EQ(object->symbols[i].value, 8 * i);
    // A local label becomes its section plus its offset; a local symbol likewise.
    EXPECT_EQ(relocations[2 * i].addend, static_cast<std::int64_t>(8 * other)) << i;
    EXPECT_EQ(relocations[2 * i + 1].addend, static_cast<std::int64_t>(8 * other)) << i;
    EXPECT_FALSE(relocations[2 * i + 1].symbol.has_value()) << i;
  }
}

TEST(Assembler, CommentsSeparatorsConstantsAndAlignment) {
  // N is 3 and M is N + 1 = 4, so sync and sans get constants folded at assembly time. The ';'
  // puts .equ on the first line as well.
  const auto object = assemble(
      "  .set N, 3 /* block */ ; .equ M, N + 1\n"
      "  sync N # comment\n"
      "  sans M // comment\n"
      "  .align 16\n"
      "  send-off 0x1, 3, 0\n"
      "  delay-xpic 2, 0, 0x640\n",
      "c.S");
  ASSERT_TRUE(object.has_value()) << object.error().display();
  const auto& text = object->sections.at(0);
  EXPECT_EQ(text.name, ".text");
  // sync and sans take 8 bytes, padding runs to 16, and two more instructions bring the size to
  // 24.
  EXPECT_EQ(text.size, 24u);
  EXPECT_EQ(word_at(text, 0), 0x41800003u);
  EXPECT_EQ(word_at(text, 4), 0x40C00004u);
  // The .align gap in .text is filled with zero words.
  EXPECT_EQ(word_at(text, 8), 0u);
  EXPECT_EQ(word_at(text, 16), 0x70200003u);
  EXPECT_EQ(word_at(text, 20), 0x64000000u | (2u << 14) | 0x640u);
}

}  // namespace
}  // namespace kez::sdk
