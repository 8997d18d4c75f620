#pragma once

// A parsed relocatable ELF object on libelf, answering only the questions
// inspection and linking ask, with every offset, size and index from the
// file checked before use. Names and section data are views into the
// object's own image, valid while the object lives.

#include <gelf.h>
#include <libelf.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "kez/elf/error.hpp"

namespace kez::elf::detail {

enum class SectionKind {
  Code,
  ThreadLocalData,
  WritableData,
  ReadOnlyStrings,
  ReadOnlyData,
  UninitializedThreadLocalData,
  UninitializedData,
  Metadata,
  Other,
};

struct Section {
  std::size_t index = 0;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t size = 0;
  std::uint64_t alignment = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::optional<std::string_view> name;  // in the object's string table; nothing when unreadable
  SectionKind kind = SectionKind::Other;
};

struct Symbol {
  std::optional<std::string_view> name;  // in the object's string table; nothing when unreadable
  std::uint8_t type = 0;
  std::uint8_t binding = 0;
  std::uint16_t raw_section = 0;       // st_shndx as stored
  std::optional<std::size_t> section;  // a real section of the object
  std::uint64_t value = 0;

  [[nodiscard]] bool undefined() const { return raw_section == SHN_UNDEF; }
  [[nodiscard]] bool definition() const;
  [[nodiscard]] bool global_or_weak() const { return binding == STB_GLOBAL || binding == STB_WEAK; }
  // An unreadable name counts as empty.
  [[nodiscard]] std::string_view name_or_empty() const { return name.value_or(std::string_view()); }
};

struct Relocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;      // 0: no symbol (absolute target)
  std::size_t symbol_table = 0;  // section index of the table the symbol indexes
  std::int64_t addend = 0;
};

struct ElfDeleter {
  void operator()(Elf* elf) const { elf_end(elf); }
};

class ElfObject {
 public:
  // Reader errors are ElfError::Object.
  [[nodiscard]] static tl::expected<ElfObject, ElfError> parse(std::span<const std::uint8_t> bytes);

  [[nodiscard]] const std::vector<Section>& sections() const { return sections_; }

  // The symbols of the object's symbol table (the first SHT_SYMTAB), in
  // table order including the null symbol; none without a table.
  [[nodiscard]] tl::expected<std::vector<Symbol>, ElfError> symbols() const;
  [[nodiscard]] tl::expected<Symbol, ElfError> symbol(std::size_t table, std::uint32_t index) const;

  // Entries of every REL and RELA table whose sh_info names `section`, in
  // table order.
  [[nodiscard]] tl::expected<std::vector<Relocation>, ElfError> relocations(
      std::size_t section) const;

  // The section's data in uncompressed form.
  [[nodiscard]] tl::expected<std::span<const std::uint8_t>, ElfError> data(
      std::size_t section) const;

 private:
  ElfObject() = default;
  [[nodiscard]] tl::expected<Elf_Data*, ElfError> raw_data(std::size_t section) const;

  std::unique_ptr<std::uint8_t[]> bytes_;  // libelf reads from this copy
  std::unique_ptr<Elf, ElfDeleter> elf_;
  std::vector<Section> sections_;
  std::optional<std::size_t> symbol_table_;
  std::vector<std::vector<std::size_t>> relocation_tables_;  // per section
};

}  // namespace kez::elf::detail
