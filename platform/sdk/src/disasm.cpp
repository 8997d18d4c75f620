/*
 * Prints a readable listing of the executable sections of a relocatable ELF object. The parsed
 * object's named symbols and its relocations are grouped per section as Marks and sorted by
 * offset. Each section is then walked four bytes at a time: labels at a word's offset print before
 * that word's disassembled line, and relocations at that offset print after it.
 */
#include "kez/sdk/disasm.hpp"

#include <elf.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "kez/isa/isa.hpp"
#include "kez/sdk/elf_reader.hpp"

namespace kez::sdk {
namespace {

// Something shown at an offset of a section: a label or a relocation, by index.
struct Mark {
  std::uint32_t offset = 0;
  std::size_t index = 0;
};

// In offset order and, at one offset, in table order.
void sort_marks(std::vector<std::vector<Mark>>& marks) {
  // std::stable_sort is used rather than std::sort, which could reorder marks that share an
  // offset.
  for (auto& list : marks) {
    std::stable_sort(list.begin(), list.end(),
                     [](const Mark& a, const Mark& b) { return a.offset < b.offset; });
  }
}

std::string_view symbol_name(const ElfObject& object, std::uint32_t index) {
  const ElfSymbol& sym = object.symbols[index];
  // A section symbol is shown by its section's name; a section index past the section list falls
  // back to the symbol's own name.
  if (ELF32_ST_TYPE(sym.info) == STT_SECTION && sym.section < object.sections.size()) {
    return object.sections[sym.section].name;
  }
  return sym.name;
}

}  // namespace

tl::expected<std::string, std::string> disassemble_object(std::span<const std::uint8_t> bytes) {
  auto read = read_elf_object(bytes);
  if (!read) {
    return tl::unexpected(read.error());
  }
  const ElfObject& object = *read;
  std::vector<std::vector<Mark>> labels(object.sections.size());
  for (std::size_t i = 0; i < object.symbols.size(); ++i) {
    const ElfSymbol& sym = object.symbols[i];
    // Unnamed symbols, undefined ones and those marked SHN_ABS or SHN_COMMON get no label, since
    // both special indices lie above any section count.
    if (!sym.name.empty() && sym.section != SHN_UNDEF && sym.section < object.sections.size()) {
      labels[sym.section].push_back(Mark{sym.value, i});
    }
  }
  std::vector<std::vector<Mark>> relocations(object.sections.size());
  for (std::size_t i = 0; i < object.relocations.size(); ++i) {
    // The reader has already checked each relocation's section index against the section list, so
    // this index is in range.
    relocations[object.relocations[i].section].push_back(Mark{object.relocations[i].offset, i});
  }
  sort_marks(labels);
  sort_marks(relocations);

  std::string out;
  auto it = std::back_inserter(out);
  for (std::size_t index = 0; index < object.sections.size(); ++index) {
    const ElfSection& section = object.sections[index];
    // Only PROGBITS sections flagged executable are listed; data and NOBITS sections are skipped.
    if (section.type != SHT_PROGBITS || (section.flags & SHF_EXECINSTR) == 0) {
      continue;
    }
    fmt::format_to(it, "\nDisassembly of section {}:\n", section.name);
    auto label = labels[index].begin();
    auto relocation = relocations[index].begin();
    // Trailing bytes short of a full word are not printed: a 10-byte section shows the words at 0
    // and 4 only.
    for (std::uint32_t at = 0; at + 4 <= section.bytes.size(); at += 4) {
      // Marks between words (a label or relocation at an offset that is not a multiple of 4)
      // have no word to stand by and are not listed, as before.
      for (; label != labels[index].end() && label->offset <= at; ++label) {
        if (label->offset == at) {
          fmt::format_to(it, "{}:\n", object.symbols[label->index].name);
        }
      }
      // The word is assembled little-endian: bytes 13 57 9b df form 0xdf9b5713.
      const std::uint32_t word = static_cast<std::uint32_t>(section.bytes[at]) |
                                 static_cast<std::uint32_t>(section.bytes[at + 1]) << 8 |
                                 static_cast<std::uint32_t>(section.bytes[at + 2]) << 16 |
                                 static_cast<std::uint32_t>(section.bytes[at + 3]) << 24;
      fmt::format_to(it, "  {:4x}:  {:08x}  {}\n", at, word, isa::disassemble(word));
      for (; relocation != relocations[index].end() && relocation->offset <= at; ++relocation) {
        if (relocation->offset == at) {
          const ElfRelocation& rel = object.relocations[relocation->index];
          // {:+} always prints the addend's sign, so an addend of -4 shows as name-4 and 8 as
          // name+8.
          fmt::format_to(it, "          R_TYPE_{} {}{:+}\n", rel.type,
                         symbol_name(object, rel.symbol), rel.addend);
        }
      }
    }
  }
  return out;
}

}  // namespace kez::sdk
