#include "kez/sdk/disasm.hpp"

#include <gelf.h>
#include <libelf.h>

#include <map>
#include <vector>

#include <fmt/format.h>

#include "kez/isa/isa.hpp"
#include "kez/sdk/object.hpp"
#include "libelf_file.hpp"

namespace kez::sdk {
namespace {

struct ElfReader {
  Elf* elf = nullptr;
  ElfReader(const ElfReader&) = delete;
  ElfReader& operator=(const ElfReader&) = delete;
  explicit ElfReader(Elf* e) : elf(e) {}
  ~ElfReader() {
    if (elf != nullptr) {
      elf_end(elf);
    }
  }
};

struct RelocationNote {
  std::uint32_t type = 0;
  std::string target;
  std::int64_t addend = 0;
};

}  // namespace

tl::expected<std::string, std::string> disassemble_object(std::span<const std::uint8_t> object) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    return tl::unexpected(libelf_error("libelf initialisation"));
  }
  // libelf only reads from the buffer; the cast satisfies its signature.
  std::vector<char> copy(object.begin(), object.end());
  ElfReader reader{elf_memory(copy.data(), copy.size())};
  if (reader.elf == nullptr || elf_kind(reader.elf) != ELF_K_ELF) {
    return tl::unexpected(std::string{"not an ELF object"});
  }
  GElf_Ehdr ehdr;
  if (gelf_getehdr(reader.elf, &ehdr) == nullptr || gelf_getclass(reader.elf) != ELFCLASS32 ||
      ehdr.e_ident[EI_DATA] != ELFDATA2LSB) {
    return tl::unexpected(std::string{"not a little-endian ELF32 object"});
  }
  if (ehdr.e_machine != kMachine) {
    return tl::unexpected(
        fmt::format("ELF machine {:#x} is not the tile processor", ehdr.e_machine));
  }
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(reader.elf, &shstrndx) != 0) {
    return tl::unexpected(libelf_error("section names"));
  }
  // Labels and relocations per section.
  std::map<std::size_t, std::multimap<std::uint64_t, std::string>> labels;
  std::map<std::size_t, std::multimap<std::uint64_t, RelocationNote>> relocations;
  std::vector<GElf_Sym> symbols;
  std::size_t strtab = 0;
  for (Elf_Scn* scn = elf_nextscn(reader.elf, nullptr); scn != nullptr;
       scn = elf_nextscn(reader.elf, scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) {
      continue;
    }
    strtab = sh.sh_link;
    Elf_Data* data = elf_getdata(scn, nullptr);
    const std::size_t count = sh.sh_entsize == 0 ? 0 : sh.sh_size / sh.sh_entsize;
    for (std::size_t i = 0; data != nullptr && i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
        return tl::unexpected(libelf_error("symbol table"));
      }
      symbols.push_back(sym);
      const char* name = elf_strptr(reader.elf, strtab, sym.st_name);
      if (name != nullptr && *name != '\0' && sym.st_shndx != SHN_UNDEF &&
          sym.st_shndx < SHN_LORESERVE) {
        labels[sym.st_shndx].emplace(sym.st_value, name);
      }
    }
  }
  const auto symbol_name = [&](std::size_t index) -> std::string {
    if (index >= symbols.size()) {
      return fmt::format("<symbol {}>", index);
    }
    const auto& sym = symbols[index];
    if (GELF_ST_TYPE(sym.st_info) == STT_SECTION) {
      Elf_Scn* target = elf_getscn(reader.elf, sym.st_shndx);
      GElf_Shdr sh;
      if (target != nullptr && gelf_getshdr(target, &sh) != nullptr) {
        const char* name = elf_strptr(reader.elf, shstrndx, sh.sh_name);
        return name != nullptr ? name : "<section>";
      }
    }
    const char* name = elf_strptr(reader.elf, strtab, sym.st_name);
    return name != nullptr ? name : "<unnamed>";
  };
  for (Elf_Scn* scn = elf_nextscn(reader.elf, nullptr); scn != nullptr;
       scn = elf_nextscn(reader.elf, scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || (sh.sh_type != SHT_RELA && sh.sh_type != SHT_REL)) {
      continue;
    }
    Elf_Data* data = elf_getdata(scn, nullptr);
    const std::size_t count = sh.sh_entsize == 0 ? 0 : sh.sh_size / sh.sh_entsize;
    for (std::size_t i = 0; data != nullptr && i < count; ++i) {
      GElf_Rela rela{};
      if (sh.sh_type == SHT_RELA) {
        if (gelf_getrela(data, static_cast<int>(i), &rela) == nullptr) {
          return tl::unexpected(libelf_error("relocations"));
        }
      } else {
        GElf_Rel rel;
        if (gelf_getrel(data, static_cast<int>(i), &rel) == nullptr) {
          return tl::unexpected(libelf_error("relocations"));
        }
        rela.r_offset = rel.r_offset;
        rela.r_info = rel.r_info;
      }
      relocations[sh.sh_info].emplace(
          rela.r_offset, RelocationNote{static_cast<std::uint32_t>(GELF_R_TYPE(rela.r_info)),
                                        symbol_name(GELF_R_SYM(rela.r_info)), rela.r_addend});
    }
  }

  std::string out;
  for (Elf_Scn* scn = elf_nextscn(reader.elf, nullptr); scn != nullptr;
       scn = elf_nextscn(reader.elf, scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_PROGBITS ||
        (sh.sh_flags & SHF_EXECINSTR) == 0) {
      continue;
    }
    const std::size_t index = elf_ndxscn(scn);
    const char* name = elf_strptr(reader.elf, shstrndx, sh.sh_name);
    out += fmt::format("\nDisassembly of section {}:\n", name != nullptr ? name : "?");
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || data->d_size < sh.sh_size) {
      return tl::unexpected(fmt::format("section {} has no data", index));
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data->d_buf);
    for (std::uint64_t at = 0; at + 4 <= sh.sh_size; at += 4) {
      const auto [first, last] = labels[index].equal_range(at);
      for (auto it = first; it != last; ++it) {
        out += fmt::format("{}:\n", it->second);
      }
      const std::uint32_t word = static_cast<std::uint32_t>(bytes[at]) |
                                 static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
                                 static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
                                 static_cast<std::uint32_t>(bytes[at + 3]) << 24;
      out += fmt::format("  {:4x}:  {:08x}  {}\n", at, word, isa::disassemble(word));
      const auto [rfirst, rlast] = relocations[index].equal_range(at);
      for (auto it = rfirst; it != rlast; ++it) {
        out += fmt::format("          R_TYPE_{} {}{:+}\n", it->second.type, it->second.target,
                           it->second.addend);
      }
    }
  }
  return out;
}

}  // namespace kez::sdk
