/*
 * Checks a byte buffer as a 32-bit little-endian ELF object for the Vantrel machine and summarises
 * it. The header bytes are tested directly, then the full parse runs. Symbols are sorted into
 * lists of defined and undefined names, the relocation types of all sections are collected once
 * each in ascending order, and section names are listed in section order.
 */
#include "kez/elf/inspect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "elf_object.hpp"
#include "kez/base/hex.hpp"

namespace kez::elf {

tl::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes) {
  // The identification is checked by hand first so that the two common
  // mistakes get their own messages.
  if (bytes.size() < 20 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' ||
      bytes[3] != 'F' || bytes[4] != 1 || bytes[5] != 1) {
    return tl::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  }
  // The ELF machine field is the 16-bit little-endian value at bytes 18 and 19, which the size
  // check of 20 keeps in range.
  const auto machine = static_cast<std::uint16_t>(bytes[18] | (bytes[19] << 8));
  if (machine != vantrel_machine) {
    return tl::unexpected(
        ElfError::link(fmt::format("ELF machine {} is not Vantrel", base::hex(machine))));
  }

  auto object = detail::ElfObject::parse(bytes);
  if (!object) {
    return tl::unexpected(object.error());
  }

  ObjectSummary summary;
  summary.architecture = "Vantrel";

  auto symbols = object->symbols();
  if (!symbols) {
    return tl::unexpected(symbols.error());
  }
  for (const detail::Symbol& symbol : *symbols) {
    // Unnamed symbols and file symbols are left out; a named symbol that is neither undefined nor
    // a definition appears in neither list.
    if (symbol.name_or_empty().empty() || symbol.type == STT_FILE) {
      continue;
    }
    if (symbol.undefined()) {
      summary.undefined_symbols.emplace_back(*symbol.name);
    } else if (symbol.definition()) {
      summary.defined_symbols.emplace_back(*symbol.name);
    }
  }
  std::ranges::sort(summary.defined_symbols);
  std::ranges::sort(summary.undefined_symbols);

  // A set removes repeats, so a type used by many relocations appears once.
  std::set<std::uint32_t> types;
  for (const detail::Section& section : object->sections()) {
    auto relocations = object->relocations(section.index);
    if (!relocations) {
      return tl::unexpected(relocations.error());
    }
    for (const detail::Relocation& relocation : *relocations) {
      types.insert(relocation.type);
    }
  }
  summary.relocation_types.assign(types.begin(), types.end());

  for (const detail::Section& section : object->sections()) {
    // The null entry at index 0 is not a section of the object.
    if (section.index != 0 && section.name) {
      summary.sections.emplace_back(*section.name);
    }
  }
  return summary;
}

}  // namespace kez::elf
