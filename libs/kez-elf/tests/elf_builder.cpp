/*
 * Builds an ELF32 little-endian relocatable object in memory from a TestObject by writing it
 * through libelf into a memfd and reading the file back as bytes. The layout is fixed. The user
 * sections take ELF indices 1..n in list order. Then come .symtab at n+1, .strtab at n+2 and
 * .shstrtab at n+3, followed by one relocation table per relocated section in ascending section
 * position. Every buffer handed to libelf is a local of build_object, so it stays alive until
 * elf_update writes it. HeaderPatch entries are applied to the written bytes last, bypassing
 * libelf's own checks.
 */
#include "elf_builder.hpp"

#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

namespace kez::elf::testing {

namespace {

// Throws std::runtime_error carrying libelf's most recent error text after the name of the failed
// step.
void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string(what) + ": " + elf_errmsg(-1));
  }
}

// The table starts with one NUL, so offset 0 is the empty name. For example, add(".text") returns
// 1 and leaves "\0.text\0", and a following add(".data") returns 7. Repeated names are appended
// again, not shared.
struct StringTable {
  std::string bytes{'\0'};
  std::uint32_t add(const std::string& text) {
    // An empty name reuses the leading NUL and does not grow the table.
    if (text.empty()) {
      return 0;
    }
    const auto offset = static_cast<std::uint32_t>(bytes.size());
    bytes += text;
    bytes += '\0';
    return offset;
  }
};

// Creates a section with a single data descriptor pointing at the caller's buffer, which must
// outlive elf_update. libelf derives sh_size from the data for every type except SHT_NOBITS, whose
// size is set by hand because there is no buffer.
Elf_Scn* add_section(Elf* elf, std::uint32_t name, std::uint32_t type, std::uint64_t flags,
                     std::uint64_t alignment, void* buffer, std::size_t size, Elf_Type data_type) {
  Elf_Scn* scn = elf_newscn(elf);
  check(scn != nullptr, "elf_newscn");
  Elf_Data* data = elf_newdata(scn);
  check(data != nullptr, "elf_newdata");
  data->d_buf = buffer;
  data->d_size = size;
  data->d_type = data_type;
  // The data descriptor gets at least 1, while sh_addralign below keeps the value given, including
  // 0.
  data->d_align = alignment == 0 ? 1 : alignment;
  data->d_version = EV_CURRENT;
  GElf_Shdr shdr;
  check(gelf_getshdr(scn, &shdr) != nullptr, "gelf_getshdr");
  shdr.sh_name = name;
  shdr.sh_type = type;
  shdr.sh_flags = flags;
  shdr.sh_addralign = alignment;
  if (type == SHT_NOBITS) {
    shdr.sh_size = size;
  }
  check(gelf_update_shdr(scn, &shdr) != 0, "gelf_update_shdr");
  return scn;
}

// A second header round trip for the link fields, used once the indices they refer to are known.
void set_links(Elf_Scn* scn, std::uint32_t link, std::uint32_t info, std::uint64_t entry_size) {
  GElf_Shdr shdr;
  check(gelf_getshdr(scn, &shdr) != nullptr, "gelf_getshdr");
  shdr.sh_link = link;
  shdr.sh_info = info;
  shdr.sh_entsize = entry_size;
  check(gelf_update_shdr(scn, &shdr) != 0, "gelf_update_shdr");
}

}  // namespace

std::vector<std::uint8_t> build_object(const TestObject& object) {
  // libelf requires the version to be set before elf_begin.
  elf_version(EV_CURRENT);
  // An anonymous file gives libelf a descriptor to write to without touching the file system; the
  // bytes are read back after elf_update.
  const int fd = memfd_create("test-object", MFD_CLOEXEC);
  check(fd >= 0, "memfd_create");
  Elf* elf = elf_begin(fd, ELF_C_WRITE, nullptr);
  check(elf != nullptr, "elf_begin");
  Elf32_Ehdr* header = elf32_newehdr(elf);
  check(header != nullptr, "elf32_newehdr");
  header->e_ident[EI_DATA] = ELFDATA2LSB;
  header->e_type = ET_REL;
  header->e_machine = object.machine;
  header->e_version = EV_CURRENT;

  StringTable section_names;
  StringTable symbol_names;
  // Buffers must outlive elf_update.
  std::vector<std::vector<std::uint8_t>> contents;
  // Reserving up front keeps the outer vector from reallocating, so each data() pointer handed to
  // libelf stays valid.
  contents.reserve(object.sections.size());

  std::vector<Elf_Scn*> user;
  for (const TestSection& section : object.sections) {
    contents.push_back(section.data);
    // NOBITS sections have no file data, so a null buffer is passed and nobits_size becomes
    // sh_size.
    const bool nobits = section.type == SHT_NOBITS;
    Elf_Scn* scn = add_section(elf, section_names.add(section.name), section.type, section.flags,
                               section.alignment, nobits ? nullptr : contents.back().data(),
                               nobits ? section.nobits_size : contents.back().size(), ELF_T_BYTE);
    // user[i] keeps each section's handle so compression can be applied after all sections exist.
    user.push_back(scn);
  }

  // Index 0 is the null symbol, so TestSymbol positions counted from 1 are directly symbol table
  // indices.
  std::vector<Elf32_Sym> symbols(1, Elf32_Sym{});
  // Becomes .symtab's sh_info, the index of the first non-local symbol in list order. Symbols are
  // not reordered, so a local listed after a global stays after it.
  std::uint32_t first_global = 0;
  for (const TestSymbol& symbol : object.symbols) {
    Elf32_Sym sym{};
    sym.st_name = symbol_names.add(symbol.name);
    sym.st_value = symbol.value;
    sym.st_info = ELF32_ST_INFO(symbol.binding, symbol.type);
    // raw_section wins. Otherwise the position is shifted by one past the null section: section 0
    // becomes index 1, and any negative position becomes 0 (SHN_UNDEF).
    sym.st_shndx = symbol.raw_section
                       ? *symbol.raw_section
                       : static_cast<std::uint16_t>(symbol.section < 0 ? 0 : symbol.section + 1);
    if (symbol.binding != STB_LOCAL && first_global == 0) {
      first_global = static_cast<std::uint32_t>(symbols.size());
    }
    symbols.push_back(sym);
  }
  // With no non-local symbols, sh_info is one past the last symbol. For example, three locals give
  // symbols.size() == 4 and sh_info 4.
  if (first_global == 0) {
    first_global = static_cast<std::uint32_t>(symbols.size());
  }
  // The user sections occupy indices 1..n, so .symtab lands at n+1 and .strtab at n+2, which is
  // .symtab's sh_link below.
  const auto symtab_index = static_cast<std::uint32_t>(object.sections.size() + 1);
  const std::uint32_t symtab_name = section_names.add(".symtab");
  const std::uint32_t strtab_name = section_names.add(".strtab");
  const std::uint32_t shstrtab_name = section_names.add(".shstrtab");

  // Relocation tables, one per relocated section.
  std::map<int, std::vector<TestRelocation>> by_section;
  for (const TestRelocation& relocation : object.relocations) {
    by_section[relocation.section].push_back(relocation);
  }
  std::vector<std::vector<Elf32_Rel>> rel_tables;
  std::vector<std::vector<Elf32_Rela>> rela_tables;
  std::vector<std::pair<std::uint32_t, bool>> table_names;
  for (const auto& [section, entries] : by_section) {
    // One addend anywhere makes the whole section's table RELA; entries without one get addend 0
    // below.
    bool rela = false;
    for (const auto& entry : entries) {
      rela = rela || entry.addend.has_value();
    }
    const std::string prefix = rela ? ".rela" : ".rel";
    // Names must be added before shstrtab is copied below, or they would be missing from the
    // written table. at() throws std::out_of_range for a relocation whose section position does
    // not exist.
    table_names.emplace_back(section_names.add(prefix + object.sections.at(section).name), rela);
  }

  // Copies taken after every name is added; these copies are the buffers libelf writes.
  std::string strtab = symbol_names.bytes;
  std::string shstrtab = section_names.bytes;
  Elf_Scn* symtab = add_section(elf, symtab_name, SHT_SYMTAB, 0, 4, symbols.data(),
                                symbols.size() * sizeof(Elf32_Sym), ELF_T_SYM);
  // Links the symbol table to .strtab at n+2 and records where the non-local symbols begin.
  set_links(symtab, symtab_index + 1, first_global, sizeof(Elf32_Sym));
  add_section(elf, strtab_name, SHT_STRTAB, 0, 1, strtab.data(), strtab.size(), ELF_T_BYTE);
  Elf_Scn* names = add_section(elf, shstrtab_name, SHT_STRTAB, 0, 1, shstrtab.data(),
                               shstrtab.size(), ELF_T_BYTE);
  // The section-name table's index comes from libelf rather than being computed, and is stored in
  // the header.
  header->e_shstrndx = static_cast<Elf32_Half>(elf_ndxscn(names));

  std::size_t table = 0;
  // Reserving keeps each row vector in place as tables are added, since libelf holds pointers into
  // them.
  rel_tables.reserve(by_section.size());
  rela_tables.reserve(by_section.size());
  std::vector<Elf_Scn*> relocation_sections;
  for (const auto& [section, entries] : by_section) {
    // table_names was filled walking the same map in the same order, so the counter pairs each
    // table with its own name.
    const auto [name, rela] = table_names[table++];
    Elf_Scn* scn = nullptr;
    if (rela) {
      auto& rows = rela_tables.emplace_back();
      for (const auto& entry : entries) {
        // ELF32_R_INFO packs the symbol index and type. Symbol 0 is the null symbol, meaning no
        // target.
        rows.push_back(Elf32_Rela{entry.offset, ELF32_R_INFO(entry.symbol, entry.type),
                                  entry.addend.value_or(0)});
      }
      scn = add_section(elf, name, SHT_RELA, 0, 4, rows.data(), rows.size() * sizeof(Elf32_Rela),
                        ELF_T_RELA);
      // A relocation table links to the symbol table, and its sh_info is the relocated section's
      // ELF index (position + 1).
      set_links(scn, symtab_index, static_cast<std::uint32_t>(section + 1), sizeof(Elf32_Rela));
    } else {
      auto& rows = rel_tables.emplace_back();
      for (const auto& entry : entries) {
        rows.push_back(Elf32_Rel{entry.offset, ELF32_R_INFO(entry.symbol, entry.type)});
      }
      scn = add_section(elf, name, SHT_REL, 0, 4, rows.data(), rows.size() * sizeof(Elf32_Rel),
                        ELF_T_REL);
      set_links(scn, symtab_index, static_cast<std::uint32_t>(section + 1), sizeof(Elf32_Rel));
    }
    relocation_sections.push_back(scn);
  }

  // ELF_CHF_FORCE compresses even when the result is not smaller. This runs after every section is
  // created and before the layout is written.
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    if (object.sections[i].compress) {
      check(elf_compress(user[i], ELFCOMPRESS_ZLIB, ELF_CHF_FORCE) >= 0, "elf_compress");
    }
  }
  if (object.compress_relocations) {
    for (Elf_Scn* scn : relocation_sections) {
      check(elf_compress(scn, ELFCOMPRESS_ZLIB, ELF_CHF_FORCE) >= 0, "elf_compress");
    }
  }

  // Lays out and writes the file; sh_size and offsets of non-NOBITS sections are computed here.
  check(elf_update(elf, ELF_C_WRITE) >= 0, "elf_update");
  elf_end(elf);
  // The end offset of the memfd is the size of the written object.
  const off_t size = lseek(fd, 0, SEEK_END);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // A short read throws, so the result holds the whole file or nothing.
  check(pread(fd, bytes.data(), bytes.size(), 0) == size, "pread");
  close(fd);
  // e_shoff sits at byte 32 of an Elf32_Ehdr, after e_ident (16), e_type, e_machine, e_version,
  // e_entry and e_phoff.
  const std::uint32_t shoff = word_at(bytes, 32);
  for (const HeaderPatch& patch : object.patches) {
    // Header 0 is the null section, so position p lives at shoff + (p + 1) * 40. For example,
    // section 0's sh_addralign field (32) is at shoff + 72. at() throws for an offset past the
    // file.
    const std::size_t at =
        shoff + static_cast<std::size_t>(patch.section + 1) * sizeof(Elf32_Shdr) + patch.field;
    for (std::size_t i = 0; i < 4; ++i) {
      // The value is stored little-endian, lowest byte first.
      bytes.at(at + i) = static_cast<std::uint8_t>(patch.value >> (8 * i));
    }
  }
  return bytes;
}

// Flattens each value into four little-endian bytes; words({1, 0}) gives 01 00 00 00 00 00 00 00.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t value : values) {
    for (int i = 0; i < 4; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  }
  return bytes;
}

// Reads four little-endian bytes at offset; at() throws std::out_of_range when fewer than four
// remain.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(bytes.at(offset + i)) << (8 * i);
  }
  return value;
}

}  // namespace kez::elf::testing
