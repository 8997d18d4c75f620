/*
 * Serializes an ObjectModel into a relocatable ELF32 file through libelf. symbol_layout builds the
 * symbol table: a null symbol, one section symbol per model section, then locals, then globals. It
 * also builds the table's strings and a map from model symbol index to ELF index.
 * write_relocatable turns each section's relocations into RELA entries through that map, then adds
 * sections in a fixed order whose indices it works out in advance. Every buffer handed to libelf
 * is a local of write_relocatable and stays alive until finish() writes the file.
 */
#include "kez/sdk/elf_writer.hpp"

#include <elf.h>

#include <string_view>

#include "libelf_file.hpp"

namespace kez::sdk {
namespace {

struct StringTable {
  // The table starts with one NUL, so offset 0 is the empty name; names are appended without
  // merging duplicates, so adding "a" and then "bc" returns 1 and then 3.
  std::vector<char> bytes{'\0'};
  Elf32_Word add(std::string_view text) {
    // Empty names share offset 0 instead of adding another NUL.
    if (text.empty()) {
      return 0;
    }
    const auto at = static_cast<Elf32_Word>(bytes.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back('\0');
    return at;
  }
};

// Any binding other than Global or Weak becomes LOCAL, and any type other than Function or Object
// becomes NOTYPE.
unsigned char symbol_info(const Symbol& sym) {
  const unsigned char bind = sym.binding == Binding::Global ? STB_GLOBAL
                             : sym.binding == Binding::Weak ? STB_WEAK
                                                            : STB_LOCAL;
  const unsigned char type = sym.type == SymbolType::Function ? STT_FUNC
                             : sym.type == SymbolType::Object ? STT_OBJECT
                                                              : STT_NOTYPE;
  return static_cast<unsigned char>(ELF32_ST_INFO(bind, type));
}

struct Layout {
  std::vector<Elf32_Sym> symbols;
  std::vector<Elf32_Word> model_to_elf;  // model symbol index -> symbol table index
  // This is the index of the first non-local symbol, which becomes the symbol table's sh_info.
  Elf32_Word first_global = 0;
  StringTable names;
};

Layout symbol_layout(const ObjectModel& object) {
  Layout layout;
  // Index 0 is the null symbol.
  layout.symbols.push_back(Elf32_Sym{});
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    Elf32_Sym sym{};
    sym.st_info = ELF32_ST_INFO(STB_LOCAL, STT_SECTION);
    // Model section i is ELF section i + 1 because ELF section 0 is reserved, so section i's
    // symbol also sits at index i + 1; write_relocatable relies on this for relocations that have
    // no symbol.
    sym.st_shndx = static_cast<Elf32_Section>(i + 1);
    layout.symbols.push_back(sym);
  }
  layout.model_to_elf.resize(object.symbols.size());
  // Two passes place every local before any global: with 2 sections and model symbols [g, l], l
  // lands at 3, first_global becomes 4 and g lands at 4.
  for (const bool locals : {true, false}) {
    if (!locals) {
      layout.first_global = static_cast<Elf32_Word>(layout.symbols.size());
    }
    for (std::size_t i = 0; i < object.symbols.size(); ++i) {
      const auto& model = object.symbols[i];
      if ((model.binding == Binding::Local) != locals) {
        continue;
      }
      Elf32_Sym sym{};
      sym.st_name = layout.names.add(model.name);
      sym.st_value = model.value;
      sym.st_size = model.size;
      sym.st_info = symbol_info(model);
      // A symbol with no section is written as undefined.
      sym.st_shndx = model.section ? static_cast<Elf32_Section>(*model.section + 1) : SHN_UNDEF;
      layout.model_to_elf[i] = static_cast<Elf32_Word>(layout.symbols.size());
      layout.symbols.push_back(sym);
    }
  }
  return layout;
}

tl::expected<Elf_Scn*, std::string> add_section(Elf* elf, Elf32_Word name, Elf32_Word type,
                                                Elf32_Word flags, void* data, std::size_t size,
                                                Elf_Type data_type, Elf32_Word align) {
  Elf_Scn* scn = elf_newscn(elf);
  if (scn == nullptr) {
    return tl::unexpected(libelf_error("elf_newscn"));
  }
  Elf_Data* d = elf_newdata(scn);
  if (d == nullptr) {
    return tl::unexpected(libelf_error("elf_newdata"));
  }
  // The data points at caller-owned storage that must stay valid until the file is written.
  d->d_buf = data;
  d->d_size = size;
  d->d_type = data_type;
  d->d_align = align;
  d->d_off = 0;
  d->d_version = EV_CURRENT;
  Elf32_Shdr* header = elf32_getshdr(scn);
  if (header == nullptr) {
    return tl::unexpected(libelf_error("elf32_getshdr"));
  }
  header->sh_name = name;
  header->sh_type = type;
  header->sh_flags = flags;
  header->sh_addralign = align;
  return scn;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> write_relocatable(const ObjectModel& object) {
  auto writer = LibelfWriter::create();
  if (!writer) {
    return tl::unexpected(writer.error());
  }
  Elf* elf = writer->elf();
  const auto file_header = writer->new_header(ET_REL);
  if (!file_header) {
    return tl::unexpected(file_header.error());
  }
  Elf32_Ehdr* ehdr = *file_header;

  Layout layout = symbol_layout(object);
  StringTable section_names;
  const std::size_t section_count = object.sections.size();

  // Relocation tables, one per section that has relocations.
  std::vector<std::vector<Elf32_Rela>> relas(section_count);
  std::size_t rela_tables = 0;
  for (std::size_t i = 0; i < section_count; ++i) {
    for (const auto& rel : object.sections[i].relocations) {
      // A relocation with no symbol refers to the section symbol of rel.section, at index
      // rel.section + 1.
      const Elf32_Word sym =
          rel.symbol ? layout.model_to_elf[*rel.symbol] : static_cast<Elf32_Word>(rel.section + 1);
      // The range is checked before narrowing to Elf32_Sword.
      if (rel.addend < INT32_MIN || rel.addend > INT32_MAX) {
        return tl::unexpected("relocation addend out of range in " + object.sections[i].name);
      }
      relas[i].push_back(Elf32_Rela{rel.offset, ELF32_R_INFO(sym, rel.type),
                                    static_cast<Elf32_Sword>(rel.addend)});
    }
    rela_tables += relas[i].empty() ? 0 : 1;
  }
  // Section order is null, model sections 1..n, RELA tables, .symtab, .strtab, .shstrtab; with 3
  // sections of which 2 have relocations, .symtab is 6 and .strtab is 7.
  const auto symtab_index = static_cast<Elf32_Word>(section_count + rela_tables + 1);

  // An empty section's vector has no buffer; libelf is never handed a null one to copy from.
  static std::uint8_t no_bytes = 0;
  for (const auto& section : object.sections) {
    // NOBITS sections get no data buffer but still declare section.size.
    void* data = section.nobits          ? nullptr
                 : section.bytes.empty() ? &no_bytes
                                         : const_cast<std::uint8_t*>(section.bytes.data());
    auto scn = add_section(elf, section_names.add(section.name),
                           section.nobits ? SHT_NOBITS : SHT_PROGBITS, section.flags, data,
                           section.size, ELF_T_BYTE, section.alignment);
    if (!scn) {
      return tl::unexpected(scn.error());
    }
  }
  for (std::size_t i = 0; i < section_count; ++i) {
    if (relas[i].empty()) {
      continue;
    }
    // RELA tables are added in section order, matching the count used for symtab_index; sh_info
    // names the patched section, and SHF_INFO_LINK marks it as a section index.
    auto scn = add_section(elf, section_names.add(".rela" + object.sections[i].name), SHT_RELA,
                           SHF_INFO_LINK, relas[i].data(), relas[i].size() * sizeof(Elf32_Rela),
                           ELF_T_RELA, 4);
    if (!scn) {
      return tl::unexpected(scn.error());
    }
    Elf32_Shdr* header = elf32_getshdr(*scn);
    header->sh_link = symtab_index;
    header->sh_info = static_cast<Elf32_Word>(i + 1);
    header->sh_entsize = sizeof(Elf32_Rela);
  }
  auto symtab = add_section(elf, section_names.add(".symtab"), SHT_SYMTAB, 0, layout.symbols.data(),
                            layout.symbols.size() * sizeof(Elf32_Sym), ELF_T_SYM, 4);
  if (!symtab) {
    return tl::unexpected(symtab.error());
  }
  Elf32_Shdr* symtab_header = elf32_getshdr(*symtab);
  // .strtab is added directly after .symtab, at symtab_index + 1.
  symtab_header->sh_link = symtab_index + 1;
  symtab_header->sh_info = layout.first_global;
  symtab_header->sh_entsize = sizeof(Elf32_Sym);

  auto strtab = add_section(elf, section_names.add(".strtab"), SHT_STRTAB, 0,
                            layout.names.bytes.data(), layout.names.bytes.size(), ELF_T_BYTE, 1);
  if (!strtab) {
    return tl::unexpected(strtab.error());
  }
  // The table's own name is added before its data pointer is taken, because add may reallocate
  // section_names.bytes and leave an earlier pointer dangling.
  const Elf32_Word shstrtab_name = section_names.add(".shstrtab");
  auto shstrtab = add_section(elf, shstrtab_name, SHT_STRTAB, 0, section_names.bytes.data(),
                              section_names.bytes.size(), ELF_T_BYTE, 1);
  if (!shstrtab) {
    return tl::unexpected(shstrtab.error());
  }
  // e_shstrndx is taken from the index libelf actually assigned to the table.
  ehdr->e_shstrndx = static_cast<Elf32_Half>(elf_ndxscn(*shstrtab));
  return writer->finish();
}

}  // namespace kez::sdk
