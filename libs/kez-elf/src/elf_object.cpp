/*
 * Builds the ElfObject view of a relocatable ELF32 object on libelf. parse copies the input, opens
 * it with elf_memory, rejects non-ELF, non-32-bit and damaged header tables, then records one
 * Section per header, the first symbol table, and for each section the REL/RELA tables that target
 * it. Later queries all pass through raw_data, which range-checks the index and inflates
 * compressed sections on first use, so symbol, symbols, relocations and data share its errors.
 * Every failure is ElfError::Object, with libelf's own text appended where libelf reported one.
 */
#include "elf_object.hpp"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace kez::elf::detail {

namespace {

// Passing -1 to elf_errmsg asks for the text of libelf's most recent error; a null answer is shown
// as "unknown error".
ElfError reader_error(std::string_view what) {
  const char* text = elf_errmsg(-1);
  return ElfError::object(fmt::format("{}: {}", what, text != nullptr ? text : "unknown error"));
}

// For checks made here rather than inside libelf, so no libelf error text is appended.
ElfError reader_message(std::string message) { return ElfError::object(std::move(message)); }

// Sorts by type first, then by flags in a fixed order where the first match wins: an allocated
// PROGBITS with SHF_EXECINSTR and SHF_WRITE is Code, one with SHF_TLS and SHF_WRITE is
// ThreadLocalData, and SHF_STRINGS counts only when the section is neither code, TLS nor writable.
SectionKind classify(std::uint32_t type, std::uint64_t flags) {
  switch (type) {
    case SHT_PROGBITS:
      if ((flags & SHF_ALLOC) == 0) {
        return SectionKind::Other;
      }
      if ((flags & SHF_EXECINSTR) != 0) {
        return SectionKind::Code;
      }
      if ((flags & SHF_TLS) != 0) {
        return SectionKind::ThreadLocalData;
      }
      if ((flags & SHF_WRITE) != 0) {
        return SectionKind::WritableData;
      }
      if ((flags & SHF_STRINGS) != 0) {
        return SectionKind::ReadOnlyStrings;
      }
      return SectionKind::ReadOnlyData;
    case SHT_NOBITS:
      // As for PROGBITS: without SHF_ALLOC a section takes no tile memory.
      if ((flags & SHF_ALLOC) == 0) {
        return SectionKind::Other;
      }
      return (flags & SHF_TLS) != 0 ? SectionKind::UninitializedThreadLocalData
                                    : SectionKind::UninitializedData;
    // Tables that describe the object rather than hold tile contents.
    case SHT_NULL:
    case SHT_SYMTAB:
    case SHT_DYNSYM:
    case SHT_STRTAB:
    case SHT_REL:
    case SHT_RELA:
    case SHT_GROUP:
    case SHT_SYMTAB_SHNDX:
      return SectionKind::Metadata;
    // Any other type, including processor- or OS-specific ones, is Other.
    default:
      return SectionKind::Other;
  }
}

// The view points into libelf's string data, so it lives only as long as the ElfObject's Elf
// handle; a bad table index or offset gives nothing instead of an error.
std::optional<std::string_view> read_string(Elf* elf, std::size_t table, std::size_t offset) {
  const char* text = elf_strptr(elf, table, offset);
  if (text == nullptr) {
    return std::nullopt;
  }
  return std::string_view(text);
}

}  // namespace

bool Symbol::definition() const {
  // Undefined symbols and those in the reserved range up to 0xFFFE, such as SHN_ABS and
  // SHN_COMMON, are not definitions; 0xFFFF (SHN_XINDEX) is outside the range, so an
  // extended-index symbol can still count.
  if (raw_section == SHN_UNDEF || (raw_section >= SHN_LORESERVE && raw_section <= 0xFFFE)) {
    return false;
  }
  switch (type) {
    case STT_OBJECT:
    case STT_FUNC:
      return true;
    // Untyped symbols count unless local with a name starting with '$'; an unreadable name is
    // treated as empty and so is kept.
    case STT_NOTYPE:
      return !(binding == STB_LOCAL && name_or_empty().starts_with('$'));
    default:
      return false;
  }
}

tl::expected<ElfObject, ElfError> ElfObject::parse(std::span<const std::uint8_t> bytes) {
  // libelf requires elf_version before its other calls; call_once runs it once even when objects
  // are parsed from several threads.
  static std::once_flag version_once;
  std::call_once(version_once, [] { elf_version(EV_CURRENT); });

  ElfObject object;
  // libelf may write into the image it reads from (decompression), so it
  // works on a private copy.
  object.bytes_ = std::make_unique<std::uint8_t[]>(bytes.empty() ? 1 : bytes.size());
  // Copying is skipped for an empty input; the buffer allocated above then holds one byte so it is
  // never zero-sized, while elf_memory below still receives length 0.
  if (!bytes.empty()) {
    std::memcpy(object.bytes_.get(), bytes.data(), bytes.size());
  }
  object.elf_.reset(elf_memory(reinterpret_cast<char*>(object.bytes_.get()), bytes.size()));
  if (!object.elf_) {
    return tl::unexpected(reader_error("cannot open ELF image"));
  }
  Elf* elf = object.elf_.get();
  // elf_memory opens any bytes, so this kind check is what turns, for example, an archive or
  // arbitrary data into "not an ELF object".
  if (elf_kind(elf) != ELF_K_ELF) {
    return tl::unexpected(reader_message("not an ELF object"));
  }
  if (gelf_getclass(elf) != ELFCLASS32) {
    return tl::unexpected(reader_message("not a 32-bit ELF object"));
  }
  GElf_Ehdr header;
  if (gelf_getehdr(elf, &header) == nullptr) {
    return tl::unexpected(reader_error("cannot read ELF header"));
  }
  std::size_t count = 0;
  if (elf_getshdrnum(elf, &count) != 0) {
    return tl::unexpected(reader_error("cannot read section count"));
  }
  // libelf quietly reports no sections when the header table lies outside
  // the image; a damaged object must not pass for an empty one.
  if (header.e_shoff != 0) {
    // An e_shnum of 0 with a nonzero e_shoff means the real count is stored in section 0, so at
    // least one header must fit. Testing e_shoff against the size first keeps the subtraction from
    // wrapping. Example: 1000 bytes with e_shoff 900 leave room for 100 / 40 = 2 ELF32 headers, so
    // e_shnum 3 is rejected.
    const std::uint64_t entries = header.e_shnum != 0 ? header.e_shnum : 1;
    if (header.e_shentsize != sizeof(Elf32_Shdr) || header.e_shoff > bytes.size() ||
        (bytes.size() - header.e_shoff) / sizeof(Elf32_Shdr) < entries) {
      return tl::unexpected(reader_message("section header table lies outside the object"));
    }
    // When e_shnum is 0 only libelf's count is available, so there is nothing to compare.
    if (header.e_shnum != 0 && count != header.e_shnum) {
      return tl::unexpected(reader_message("inconsistent section count"));
    }
  }
  std::size_t names = 0;
  // Without a readable section-name table every Section name stays empty instead of failing the
  // parse.
  const bool have_names = elf_getshdrstrndx(elf, &names) == 0;

  object.sections_.reserve(count);
  // One relocation list per section index, so relocations can index it directly for any section
  // below count.
  object.relocation_tables_.resize(count);
  for (std::size_t index = 0; index < count; ++index) {
    // Index 0, the null section, is kept too, so sections_[i].index always equals i.
    Elf_Scn* scn = elf_getscn(elf, index);
    GElf_Shdr shdr;
    if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
      return tl::unexpected(reader_error(fmt::format("cannot read section header {}", index)));
    }
    Section section;
    section.index = index;
    section.type = shdr.sh_type;
    section.flags = shdr.sh_flags;
    section.size = shdr.sh_size;
    section.alignment = shdr.sh_addralign;
    section.link = shdr.sh_link;
    section.info = shdr.sh_info;
    section.name = have_names ? read_string(elf, names, shdr.sh_name) : std::nullopt;
    section.kind = classify(shdr.sh_type, shdr.sh_flags);
    object.sections_.push_back(std::move(section));
  }
  // Only the first SHT_SYMTAB becomes the object's symbol table; a REL or RELA whose sh_info names
  // no existing section is dropped here silently.
  for (const Section& section : object.sections_) {
    if (section.type == SHT_SYMTAB && !object.symbol_table_) {
      object.symbol_table_ = section.index;
    }
    if ((section.type == SHT_REL || section.type == SHT_RELA) && section.info < count) {
      object.relocation_tables_[section.info].push_back(section.index);
    }
  }
  return object;
}

// Every section query goes through here. Compressed sections are inflated in place inside libelf
// the first time, which needs the writable private copy taken in parse; SHT_NOBITS is skipped
// since it has no file data to inflate.
tl::expected<Elf_Data*, ElfError> ElfObject::raw_data(std::size_t section) const {
  if (section >= sections_.size()) {
    return tl::unexpected(reader_message(fmt::format("section index {} out of range", section)));
  }
  Elf_Scn* scn = elf_getscn(elf_.get(), section);
  if (scn == nullptr) {
    return tl::unexpected(reader_error(fmt::format("cannot read section {}", section)));
  }
  GElf_Shdr shdr;
  if (gelf_getshdr(scn, &shdr) == nullptr) {
    return tl::unexpected(reader_error(fmt::format("cannot read section header {}", section)));
  }
  if ((shdr.sh_flags & SHF_COMPRESSED) != 0 && shdr.sh_type != SHT_NOBITS) {
    if (elf_compress(scn, 0, 0) < 0) {
      return tl::unexpected(reader_error(fmt::format("cannot decompress section {}", section)));
    }
  }
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr) {
    // elf_errno also clears libelf's error, so the code is captured once and handed to elf_errmsg;
    // null data with no error and sh_size 0 is a legitimately empty section and is returned as
    // null, which callers treat as empty.
    const int error = elf_errno();
    if (error != 0 || shdr.sh_size != 0) {
      const char* text = elf_errmsg(error);
      return tl::unexpected(
          reader_message(fmt::format("cannot read data of section {}: {}", section,
                                     text != nullptr ? text : "unknown error")));
    }
  }
  return data;
}

// Empty sections and null data become an empty span; a nonzero size without a buffer, as libelf
// gives for SHT_NOBITS, is an error, so callers must not ask for the bytes of uninitialised-data
// sections.
tl::expected<std::span<const std::uint8_t>, ElfError> ElfObject::data(std::size_t section) const {
  auto data = raw_data(section);
  if (!data) {
    return tl::unexpected(data.error());
  }
  if (*data == nullptr || (*data)->d_size == 0) {
    return std::span<const std::uint8_t>();
  }
  if ((*data)->d_buf == nullptr) {
    return tl::unexpected(
        reader_message(fmt::format("section {} has no data in the file", section)));
  }
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>((*data)->d_buf),
                                       (*data)->d_size);
}

// Only SYMTAB or DYNSYM sections are accepted as tables. gelf_getsym takes an int index, so
// indices above INT32_MAX are refused before the call; an index past the table's end makes
// gelf_getsym fail and gives the same error.
tl::expected<Symbol, ElfError> ElfObject::symbol(std::size_t table, std::uint32_t index) const {
  if (table >= sections_.size() ||
      (sections_[table].type != SHT_SYMTAB && sections_[table].type != SHT_DYNSYM)) {
    return tl::unexpected(reader_message(fmt::format("section {} is not a symbol table", table)));
  }
  auto data = raw_data(table);
  if (!data) {
    return tl::unexpected(data.error());
  }
  GElf_Sym sym;
  if (*data == nullptr || index > static_cast<std::uint32_t>(INT32_MAX) ||
      gelf_getsym(*data, static_cast<int>(index), &sym) == nullptr) {
    return tl::unexpected(reader_message(fmt::format("symbol index {} out of range", index)));
  }
  Symbol symbol;
  symbol.type = GELF_ST_TYPE(sym.st_info);
  symbol.binding = GELF_ST_BIND(sym.st_info);
  symbol.raw_section = sym.st_shndx;
  symbol.value = sym.st_value;
  // The name comes from the string table named by the symbol table's sh_link, not from the
  // section-name table.
  symbol.name = read_string(elf_.get(), sections_[table].link, sym.st_name);

  std::size_t section = sym.st_shndx;
  // If no SHT_SYMTAB_SHNDX links to this table, or it cannot be read, section stays 0 and the
  // symbol ends with no section while raw_section still shows SHN_XINDEX.
  if (sym.st_shndx == SHN_XINDEX) {
    // The real index lives in the SHT_SYMTAB_SHNDX table linked to this one.
    section = 0;
    for (const Section& candidate : sections_) {
      if (candidate.type == SHT_SYMTAB_SHNDX && candidate.link == table) {
        auto indices = raw_data(candidate.index);
        GElf_Sym unused;
        Elf32_Word extended = 0;
        if (indices && *indices != nullptr &&
            gelf_getsymshndx(*data, *indices, static_cast<int>(index), &unused, &extended) !=
                nullptr) {
          section = extended;
        }
        break;
      }
    }
  } else if (sym.st_shndx >= SHN_LORESERVE) {
    // SHN_ABS, SHN_COMMON and other reserved values name no real section.
    section = 0;
  }
  // An index past the section list, whether stored directly or found through the extended table,
  // leaves section empty instead of failing.
  if (section != 0 && section < sections_.size()) {
    symbol.section = section;
  }
  return symbol;
}

// A missing symbol table gives an empty list, but any unreadable entry fails the whole call.
tl::expected<std::vector<Symbol>, ElfError> ElfObject::symbols() const {
  std::vector<Symbol> result;
  if (!symbol_table_) {
    return result;
  }
  auto data = raw_data(*symbol_table_);
  if (!data) {
    return tl::unexpected(data.error());
  }
  if (*data == nullptr) {
    return result;
  }
  // Entry size comes from libelf for the object's class, 16 bytes for ELF32, so a 160-byte table
  // yields 10 symbols, index 0 being the null symbol; a trailing partial entry is ignored.
  const std::size_t entry = gelf_fsize(elf_.get(), ELF_T_SYM, 1, EV_CURRENT);
  const std::size_t count = entry == 0 ? 0 : (*data)->d_size / entry;
  result.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    auto symbol = this->symbol(*symbol_table_, static_cast<std::uint32_t>(index));
    if (!symbol) {
      return tl::unexpected(symbol.error());
    }
    result.push_back(std::move(*symbol));
  }
  return result;
}

tl::expected<std::vector<Relocation>, ElfError> ElfObject::relocations(std::size_t section) const {
  std::vector<Relocation> result;
  if (section >= relocation_tables_.size()) {
    return result;
  }
  // Several tables may target one section; their entries are appended in the order the tables
  // appear among the section headers.
  for (const std::size_t table : relocation_tables_[section]) {
    const bool explicit_addend = sections_[table].type == SHT_RELA;
    auto data = raw_data(table);
    if (!data) {
      return tl::unexpected(data.error());
    }
    if (*data == nullptr) {
      continue;
    }
    // For ELF32 a RELA entry is 12 bytes and a REL entry 8, so a 96-byte RELA table holds 8
    // entries.
    const std::size_t entry =
        gelf_fsize(elf_.get(), explicit_addend ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
    const std::size_t count = entry == 0 ? 0 : (*data)->d_size / entry;
    // gelf_getrel and gelf_getrela take an int index, so a larger table is refused whole.
    if (count > static_cast<std::size_t>(INT32_MAX)) {
      return tl::unexpected(reader_message(fmt::format("relocation table {} too large", table)));
    }
    for (std::size_t index = 0; index < count; ++index) {
      Relocation relocation;
      // Symbol indices refer to the table this relocation section links to, which may differ from
      // the object's first symbol table.
      relocation.symbol_table = sections_[table].link;
      if (explicit_addend) {
        GElf_Rela rela;
        if (gelf_getrela(*data, static_cast<int>(index), &rela) == nullptr) {
          return tl::unexpected(
              reader_error(fmt::format("cannot read relocation {} of section {}", index, table)));
        }
        relocation.offset = rela.r_offset;
        relocation.type = static_cast<std::uint32_t>(GELF_R_TYPE(rela.r_info));
        relocation.symbol = static_cast<std::uint32_t>(GELF_R_SYM(rela.r_info));
        relocation.addend = rela.r_addend;
      } else {
        GElf_Rel rel;
        if (gelf_getrel(*data, static_cast<int>(index), &rel) == nullptr) {
          return tl::unexpected(
              reader_error(fmt::format("cannot read relocation {} of section {}", index, table)));
        }
        relocation.offset = rel.r_offset;
        relocation.type = static_cast<std::uint32_t>(GELF_R_TYPE(rel.r_info));
        relocation.symbol = static_cast<std::uint32_t>(GELF_R_SYM(rel.r_info));
      }
      result.push_back(relocation);
    }
  }
  return result;
}

}  // namespace kez::elf::detail
