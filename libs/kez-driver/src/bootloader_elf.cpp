/*
 * Extracts the bootloader's bytes from an ELF image with libelf. It scans the program headers for
 * the single loadable segment that sits at the bootloader address and occupies memory, then copies
 * out that segment's file bytes. Failures reported by libelf become reader errors carrying
 * libelf's own message. A missing or repeated segment is an invalid-data error.
 */
#include "bootloader_elf.hpp"

#include <gelf.h>
#include <libelf.h>

#include <memory>
#include <optional>
#include <string>

#include "kez/driver/registers.hpp"

namespace kez::driver {

namespace {

// Deleter that lets a unique_ptr end the libelf descriptor on every return path below.
struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};

ElfReaderError reader_error(std::string_view what) {
  const int code = elf_errno();
  // An error code of 0 means libelf has nothing to add, so the message is `what` alone.
  const char* detail = code == 0 ? nullptr : elf_errmsg(code);
  return ElfReaderError{detail == nullptr ? std::string(what) : std::string(what) + ": " + detail};
}

}  // namespace

Result<std::vector<std::uint8_t>> bootloader_segment(std::span<const std::uint8_t> file) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    return tl::unexpected(reader_error("ELF library unavailable"));
  }
  // libelf reads from a mutable image; keep a private copy.
  std::vector<char> image(file.begin(), file.end());
  // The descriptor reads from `image`, which is declared first and so is destroyed after `elf` is
  // ended.
  std::unique_ptr<Elf, ElfCloser> elf(elf_memory(image.data(), image.size()));
  if (!elf) {
    return tl::unexpected(reader_error("cannot read ELF file"));
  }
  if (elf_kind(elf.get()) != ELF_K_ELF) {
    return tl::unexpected(ElfReaderError{"not an ELF file"});
  }
  GElf_Ehdr header{};
  if (gelf_getehdr(elf.get(), &header) == nullptr) {
    return tl::unexpected(reader_error("bad ELF header"));
  }
  std::size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) {
    return tl::unexpected(reader_error("bad program header table"));
  }
  std::optional<GElf_Phdr> found;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr segment{};
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &segment) == nullptr) {
      return tl::unexpected(reader_error("bad program header"));
    }
    // Segments that are not loadable, start elsewhere or occupy no memory are skipped, so at most
    // one candidate is accepted.
    if (segment.p_type != PT_LOAD || segment.p_vaddr != kBootloaderAddress ||
        segment.p_memsz == 0) {
      continue;
    }
    if (found) {
      return tl::unexpected(DriverError::invalid("multiple bootloader load segments"));
    }
    found = segment;
  }
  if (!found) {
    return tl::unexpected(DriverError::invalid("missing bootloader segment"));
  }
  // Checked in two steps so that offset + filesz is never formed and cannot wrap; offset 0x100
  // with filesz 0x80 needs a file of at least 0x180 bytes. Only the file bytes are returned, not
  // memory beyond p_filesz.
  if (found->p_offset > file.size() || file.size() - found->p_offset < found->p_filesz) {
    return tl::unexpected(ElfReaderError{"segment data lies outside the file"});
  }
  const auto* begin = file.data() + found->p_offset;
  return std::vector<std::uint8_t>(begin, begin + found->p_filesz);
}

}  // namespace kez::driver
