/*
 * Parses a little-endian ELF32 relocatable object for the tile processor into an ElfObject whose
 * section contents are spans into the caller's bytes, so those bytes must outlive the result.
 * read_elf_object checks the file header, reads every section header, bounds each section's
 * contents, names the sections from the section name table and finds the single symbol table.
 * read_symbols then fills the symbol list. Only after that does read_relocations run for each REL
 * or RELA section, since it checks symbol indices against that list. Any bad field ends the parse
 * with a message.
 */
#include "kez/sdk/elf_reader.hpp"

#include <elf.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "kez/sdk/object.hpp"

namespace kez::sdk {
namespace {

constexpr std::size_t kHeaderSize = sizeof(Elf32_Ehdr);
constexpr std::size_t kSectionHeaderSize = sizeof(Elf32_Shdr);

// These are little-endian reads with no bounds check of their own; every caller has already proved
// that `at` plus the width lies inside the span.
std::uint16_t u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// A NUL-terminated name starting at `offset` inside `table`.
std::optional<std::string_view> name_in(std::span<const std::uint8_t> table, std::uint32_t offset) {
  // An offset at or past the end, or a name with no NUL before the table ends, yields nullopt.
  if (offset >= table.size()) {
    return std::nullopt;
  }
  const auto* start = reinterpret_cast<const char*>(table.data()) + offset;
  // The search is bounded by the bytes left in the table, so an unterminated name cannot run past
  // it.
  const void* end = std::memchr(start, '\0', table.size() - offset);
  if (end == nullptr) {
    return std::nullopt;
  }
  return std::string_view{start, static_cast<std::size_t>(static_cast<const char*>(end) - start)};
}

// These header fields are kept only while parsing; sh_addr and sh_addralign are never read.
struct RawSection {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint32_t entsize = 0;
};

using Failure = tl::unexpected<std::string>;

tl::expected<void, std::string> read_symbols(std::span<const std::uint8_t> bytes,
                                             const std::vector<RawSection>& raw, std::size_t symtab,
                                             ElfObject& object) {
  const RawSection& table = raw[symtab];
  // Each entry must be sizeof(Elf32_Sym), 16 bytes: a 48-byte table with entsize 16 holds 3
  // symbols, while a 40-byte table is rejected.
  if (table.entsize != sizeof(Elf32_Sym) || table.size % sizeof(Elf32_Sym) != 0) {
    return Failure(fmt::format("symbol table: entries of {} bytes in {} bytes, not 16-byte entries",
                               table.entsize, table.size));
  }
  // The link names the section holding the symbol names, and that section must be of type STRTAB.
  if (table.link >= raw.size() || raw[table.link].type != SHT_STRTAB) {
    return Failure(
        fmt::format("symbol table: its string table {} is not a string table", table.link));
  }
  // Names are looked up in the linked section's contents, which were already bounded against the
  // file.
  const auto strings = object.sections[table.link].bytes;
  const std::size_t count = table.size / sizeof(Elf32_Sym);
  object.symbols.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The symbol table is neither NOBITS nor NULL, so its contents were bounds-checked when its
    // header was read, and every 16-byte entry lies inside `bytes`.
    const std::size_t at = table.offset + i * sizeof(Elf32_Sym);
    ElfSymbol sym;
    const auto name = name_in(strings, u32(bytes, at));
    if (!name) {
      return Failure(fmt::format("symbol {}: name outside the string table", i));
    }
    sym.name = *name;
    sym.value = u32(bytes, at + 4);
    sym.size = u32(bytes, at + 8);
    // Entry layout: st_name at 0, st_value at 4, st_size at 8, st_info at 12, st_other at 13
    // (unread) and st_shndx at 14.
    sym.info = bytes[at + 12];
    sym.section = u16(bytes, at + 14);
    // Only SHN_ABS and SHN_COMMON may exceed the section count; SHN_UNDEF is 0 and is always in
    // range because shnum is at least 1.
    if (sym.section >= raw.size() && sym.section != SHN_ABS && sym.section != SHN_COMMON) {
      return Failure(fmt::format("symbol {}: section index {} out of range", i, sym.section));
    }
    object.symbols.push_back(sym);
  }
  return {};
}

tl::expected<void, std::string> read_relocations(std::span<const std::uint8_t> bytes,
                                                 const std::vector<RawSection>& raw,
                                                 std::size_t index,
                                                 std::optional<std::size_t> symtab,
                                                 ElfObject& object) {
  const RawSection& table = raw[index];
  // A RELA entry is 12 bytes and carries an explicit addend; a REL entry is 8 bytes, and its
  // addend is taken as 0.
  const bool with_addend = table.type == SHT_RELA;
  const std::size_t entry = with_addend ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
  if (table.entsize != entry || table.size % entry != 0) {
    return Failure(fmt::format("section {}: relocation entries of {} bytes in {} bytes, not {}",
                               index, table.entsize, table.size, entry));
  }
  // Relocations need the object's single symbol table and must link to it, so when there is no
  // symbol table any relocation section fails.
  if (!symtab || table.link != *symtab) {
    return Failure(
        fmt::format("section {}: relocations name section {} as their symbol table, which is not "
                    "the symbol table",
                    index, table.link));
  }
  // info names the patched section, which must not be the null section 0, must be in range and
  // must not be NOBITS, which has no bytes.
  if (table.info == 0 || table.info >= raw.size() || raw[table.info].type == SHT_NOBITS) {
    return Failure(fmt::format("section {}: relocations apply to section {}, which has no contents",
                               index, table.info));
  }
  // target_size - 4 is computed only once target_size is at least 4, which avoids unsigned wrap:
  // for an 8-byte section, offsets 0 through 4 pass and 5 fails.
  const std::uint32_t target_size = raw[table.info].size;
  const std::size_t count = table.size / entry;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = table.offset + i * entry;
    ElfRelocation rel;
    rel.section = table.info;
    rel.offset = u32(bytes, at);
    const std::uint32_t info = u32(bytes, at + 4);
    rel.symbol = ELF32_R_SYM(info);
    rel.type = ELF32_R_TYPE(info);
    // The addend word is read unsigned and reinterpreted, so 0xfffffffc becomes -4.
    rel.addend = with_addend ? static_cast<std::int32_t>(u32(bytes, at + 8)) : 0;
    // This check depends on read_symbols having filled object.symbols first.
    if (rel.symbol >= object.symbols.size()) {
      return Failure(
          fmt::format("section {} relocation {}: symbol {} out of range", index, i, rel.symbol));
    }
    // Every relocation type of the tile linker patches one word.
    if (target_size < 4 || rel.offset > target_size - 4) {
      return Failure(fmt::format("section {} relocation {}: offset {:#x} outside section {}", index,
                                 i, rel.offset, table.info));
    }
    object.relocations.push_back(rel);
  }
  return {};
}

}  // namespace

tl::expected<ElfObject, std::string> read_elf_object(std::span<const std::uint8_t> bytes) {
  // The magic is tested first, so input too short to be ELF and input with other leading bytes
  // both get the same message.
  if (bytes.size() < SELFMAG || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return Failure("not an ELF object");
  }
  if (bytes.size() < kHeaderSize) {
    return Failure(fmt::format("ELF header cut short: {} of {} bytes", bytes.size(), kHeaderSize));
  }
  if (bytes[EI_CLASS] != ELFCLASS32 || bytes[EI_DATA] != ELFDATA2LSB) {
    return Failure("not a little-endian ELF32 object");
  }
  // The version must be current both in e_ident and in e_version at offset 20.
  if (bytes[EI_VERSION] != EV_CURRENT || u32(bytes, 20) != EV_CURRENT) {
    return Failure("unsupported ELF version");
  }
  if (const auto type = u16(bytes, 16); type != ET_REL) {
    return Failure(fmt::format("not a relocatable object (ELF type {})", type));
  }
  if (const auto machine = u16(bytes, 18); machine != kMachine) {
    return Failure(fmt::format("ELF machine {:#x} is not the tile processor", machine));
  }
  // These are fixed ELF32 header offsets: e_shoff at 32, e_shentsize at 46, e_shnum at 48 and
  // e_shstrndx at 50.
  const std::uint32_t shoff = u32(bytes, 32);
  const std::uint16_t shentsize = u16(bytes, 46);
  const std::uint16_t shnum = u16(bytes, 48);
  const std::uint16_t shstrndx = u16(bytes, 50);
  if (shentsize != kSectionHeaderSize) {
    return Failure(
        fmt::format("section headers of {} bytes, not {}", shentsize, kSectionHeaderSize));
  }
  // The assembler never needs extended section numbering (shnum 0 with a real count elsewhere).
  if (shoff == 0 || shnum == 0) {
    return Failure("no section headers");
  }
  // The sum is taken in 64 bits so a huge shoff cannot wrap past the file size; a shoff of
  // 0xfffffff0 with one 40-byte header is caught here.
  if (std::uint64_t{shoff} + std::uint64_t{shnum} * kSectionHeaderSize > bytes.size()) {
    return Failure("section headers lie outside the object");
  }
  if (shstrndx >= shnum) {
    return Failure(fmt::format("section name table index {} out of range", shstrndx));
  }

  std::vector<RawSection> raw(shnum);
  ElfObject object;
  // object.sections mirrors the file's indexing, so section 0 is the null section and a symbol's
  // or relocation's section number indexes it directly.
  object.sections.resize(shnum);
  for (std::size_t i = 0; i < shnum; ++i) {
    const std::size_t at = shoff + i * kSectionHeaderSize;
    RawSection& sh = raw[i];
    sh.name = u32(bytes, at);
    sh.type = u32(bytes, at + 4);
    sh.flags = u32(bytes, at + 8);
    // sh_addr at offset 12 and sh_addralign at offset 32 are skipped.
    sh.offset = u32(bytes, at + 16);
    sh.size = u32(bytes, at + 20);
    sh.link = u32(bytes, at + 24);
    sh.info = u32(bytes, at + 28);
    sh.entsize = u32(bytes, at + 36);
    ElfSection& section = object.sections[i];
    section.type = sh.type;
    section.flags = sh.flags;
    section.link = sh.link;
    section.info = sh.info;
    section.size = sh.size;
    // NOBITS and NULL sections have no file contents, so their bytes stay empty while size keeps
    // the header value.
    if (sh.type == SHT_NOBITS || sh.type == SHT_NULL) {
      continue;
    }
    // The check is done in 64 bits so offset + size cannot wrap around.
    if (std::uint64_t{sh.offset} + sh.size > bytes.size()) {
      return Failure(fmt::format("section {}: contents lie outside the object", i));
    }
    section.bytes = bytes.subspan(sh.offset, sh.size);
  }
  // If the name table were NOBITS or NULL its bytes would be empty, so its type is required to be
  // STRTAB before any name is looked up.
  if (raw[shstrndx].type != SHT_STRTAB) {
    return Failure(fmt::format("section name table {} is not a string table", shstrndx));
  }
  std::optional<std::size_t> symtab;
  // The loop starts at 1 because the null section keeps an empty name.
  for (std::size_t i = 1; i < shnum; ++i) {
    const auto name = name_in(object.sections[shstrndx].bytes, raw[i].name);
    if (!name) {
      return Failure(fmt::format("section {}: name outside the section name table", i));
    }
    object.sections[i].name = *name;
    if (raw[i].type == SHT_SYMTAB) {
      if (symtab) {
        return Failure("more than one symbol table");
      }
      symtab = i;
    }
  }
  // An object with no symbol table is accepted only if it also has no relocation sections, since
  // read_relocations rejects them.
  if (symtab) {
    if (auto ok = read_symbols(bytes, raw, *symtab, object); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  // Relocations are appended in the order of their relocation sections, after all symbols are
  // read.
  for (std::size_t i = 1; i < shnum; ++i) {
    if (raw[i].type == SHT_RELA || raw[i].type == SHT_REL) {
      if (auto ok = read_relocations(bytes, raw, i, symtab, object); !ok) {
        return tl::unexpected(ok.error());
      }
    }
  }
  return object;
}

}  // namespace kez::sdk
