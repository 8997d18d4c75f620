/*
 * Builds, checks and wraps a bootloader image: a header of twelve little-endian 32-bit fields,
 * followed by two code words at entry_offset. bootloader_image writes the fields in a fixed order
 * and then stores a checksum over the whole image, computed with the checksum field read as zero.
 * check_bootloader_image reads the fields back in the same order and checks the magic, version,
 * size, load address, zero padding and that checksum. bootloader_elf wraps an image of allowed
 * size in an executable ELF with one .text section and one loadable segment at kBootloaderAddress.
 */
#include "kez/sdk/bootloader.hpp"

#include <elf.h>

#include <array>

#include <fmt/format.h>

#include "kez/isa/isa.hpp"
#include "kez/sdk/gp.hpp"
#include "kez/sdk/object.hpp"
#include "libelf_file.hpp"

namespace kez::sdk {
namespace {

// Byte offset of the fourth header field (4 * 3).
constexpr std::size_t kChecksumOffset = 12;

// Little-endian read; bytes at + 0 through at + 3 must exist.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void set_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Hashes the image as if its checksum field held zeros, so the stored value does not affect its
// own hash. The hash runs over the first 12 bytes, then four zero bytes, then everything from byte
// 16 on, chained through state.
std::uint32_t checksum(std::span<const std::uint8_t> image) {
  const std::array<std::uint8_t, 4> zero{};
  std::uint32_t state = fnv1a(image.first(kChecksumOffset));
  state = fnv1a(zero, state);
  return fnv1a(image.subspan(kChecksumOffset + 4), state);
}

// Takes the encoded word without checking; it is called only with the fixed operands below.
std::uint32_t word(isa::Op op, std::array<std::int64_t, 3> values) {
  return *isa::encode(isa::Instruction{op, values});
}

}  // namespace

std::vector<std::uint8_t> bootloader_image() {
  // Default-constructed, so its member values supply the fixed layout.
  const BootloaderHeader header;
  // The card performs the secondary-loader protocol in its model; the code
  // words only park the loading context at an external sync.
  const std::uint32_t entry = kBootloaderAddress + header.entry_offset;
  // entry is where the esync word lands when the image sits at kBootloaderAddress, so the jmp,
  // given entry as its first value, leads back to the esync.
  const std::array code{word(isa::Op::Esync, {}), word(isa::Op::Jmp, {entry, 0, 0})};
  // The size is entry_offset plus 8 bytes for the two code words; bytes between the header and
  // entry_offset stay zero.
  std::vector<std::uint8_t> image(header.entry_offset + 4 * code.size(), 0);
  // The order must match the pointers in check_bootloader_image. image_bytes holds the real size,
  // and the checksum slot stays 0 until every other byte is in place.
  const std::array fields{header.magic,
                          header.version,
                          static_cast<std::uint32_t>(image.size()),
                          0u,
                          header.load_address,
                          header.entry_offset,
                          header.tile_image_address,
                          header.frame_bytes,
                          header.frame_payload_bytes,
                          header.batch_tiles,
                          header.transport_buffer,
                          header.last_frame_flag};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    set_u32(image, 4 * i, fields[i]);
  }
  for (std::size_t i = 0; i < code.size(); ++i) {
    set_u32(image, header.entry_offset + 4 * i, code[i]);
  }
  // Computed last, over the finished image. Because checksum ignores the slot's contents, storing
  // the value afterwards keeps it valid.
  set_u32(image, kChecksumOffset, checksum(image));
  return image;
}

tl::expected<BootloaderHeader, std::string> check_bootloader_image(
    std::span<const std::uint8_t> bytes) {
  // Reading the twelve fields below needs the header bytes to be present.
  if (bytes.size() < kBootloaderHeaderBytes) {
    return tl::unexpected(fmt::format("bootloader image of {} bytes has no header", bytes.size()));
  }
  BootloaderHeader header;
  std::array<std::uint32_t*, 12> fields{&header.magic,
                                        &header.version,
                                        &header.image_bytes,
                                        &header.checksum,
                                        &header.load_address,
                                        &header.entry_offset,
                                        &header.tile_image_address,
                                        &header.frame_bytes,
                                        &header.frame_payload_bytes,
                                        &header.batch_tiles,
                                        &header.transport_buffer,
                                        &header.last_frame_flag};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    *fields[i] = get_u32(bytes, 4 * i);
  }
  if (header.magic != kBootloaderMagic) {
    return tl::unexpected(
        fmt::format("bootloader magic {:#x} is not {:#x}", header.magic, kBootloaderMagic));
  }
  if (header.version != kBootloaderVersion) {
    return tl::unexpected(
        fmt::format("bootloader version {} is not {}", header.version, kBootloaderVersion));
  }
  // image_bytes may be smaller than the installed bytes, and the remainder must then be zero
  // padding.
  if (header.image_bytes < kBootloaderHeaderBytes || header.image_bytes > kBootloaderMaxBytes ||
      header.image_bytes > bytes.size()) {
    return tl::unexpected(fmt::format(
        "bootloader image size {:#x} is outside {:#x}..{:#x} or the installed {:#x} bytes",
        header.image_bytes, kBootloaderHeaderBytes, kBootloaderMaxBytes, bytes.size()));
  }
  if (header.load_address != kBootloaderAddress) {
    return tl::unexpected(fmt::format("bootloader load address {:#x} is not {:#x}",
                                      header.load_address, kBootloaderAddress));
  }
  for (std::size_t i = header.image_bytes; i < bytes.size(); ++i) {
    if (bytes[i] != 0) {
      return tl::unexpected(fmt::format("bootloader padding byte at {:#x} is not zero", i));
    }
  }
  // Only the first image_bytes are hashed; the padding after them was checked separately above.
  const auto expected = checksum(bytes.first(header.image_bytes));
  if (expected != header.checksum) {
    return tl::unexpected(
        fmt::format("bootloader checksum {:#x} does not match {:#x}", header.checksum, expected));
  }
  return header;
}

tl::expected<std::vector<std::uint8_t>, std::string> bootloader_elf(
    std::span<const std::uint8_t> image) {
  if (image.empty() || image.size() > kBootloaderMaxBytes) {
    return tl::unexpected(fmt::format("bootloader image of {} bytes does not fit {:#x}",
                                      image.size(), kBootloaderMaxBytes));
  }
  auto writer = LibelfWriter::create();
  if (!writer) {
    return tl::unexpected(writer.error());
  }
  Elf* elf = writer->elf();
  const auto file_header = writer->new_header(ET_EXEC);
  if (!file_header) {
    return tl::unexpected(file_header.error());
  }
  Elf32_Ehdr* ehdr = *file_header;
  // Offset 20 is the sixth field, entry_offset, so the ELF entry matches the address used in
  // bootloader_image.
  ehdr->e_entry = kBootloaderAddress + get_u32(image, 20);
  Elf32_Phdr* phdr = elf32_newphdr(elf, 1);
  if (phdr == nullptr) {
    return tl::unexpected(libelf_error("elf32_newphdr"));
  }
  // The ELF data points at this copy and at names, so both must live until finish writes the file.
  std::vector<std::uint8_t> text{image.begin(), image.end()};
  // Section-name table: ".text" starts at offset 1 and ".shstrtab" at offset 7, the name indices
  // passed below.
  const std::array<char, 18> names{"\0.text\0.shstrtab"};
  // Creates a section with one data block; a null from elf_newscn, elf_newdata or elf32_getshdr
  // becomes an error.
  const auto section = [&](Elf32_Word name, Elf32_Word type, Elf32_Word flags, void* data,
                           std::size_t size,
                           Elf32_Word align) -> tl::expected<Elf_Scn*, std::string> {
    Elf_Scn* scn = elf_newscn(elf);
    Elf_Data* d = scn == nullptr ? nullptr : elf_newdata(scn);
    Elf32_Shdr* sh = scn == nullptr ? nullptr : elf32_getshdr(scn);
    if (d == nullptr || sh == nullptr) {
      return tl::unexpected(libelf_error("creating a bootloader section"));
    }
    d->d_buf = data;
    d->d_size = size;
    d->d_type = ELF_T_BYTE;
    d->d_align = align;
    d->d_version = EV_CURRENT;
    sh->sh_name = name;
    sh->sh_type = type;
    sh->sh_flags = flags;
    sh->sh_addralign = align;
    return scn;
  };
  auto text_scn = section(1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, text.data(), text.size(), 16);
  if (!text_scn) {
    return tl::unexpected(text_scn.error());
  }
  // The address at which the image runs.
  elf32_getshdr(*text_scn)->sh_addr = kBootloaderAddress;
  auto strings = section(7, SHT_STRTAB, 0, const_cast<char*>(names.data()), names.size(), 1);
  if (!strings) {
    return tl::unexpected(strings.error());
  }
  ehdr->e_shstrndx = static_cast<Elf32_Half>(elf_ndxscn(*strings));
  // ELF_C_NULL makes libelf lay out the file without writing it, which fills in the sh_offset that
  // the segment needs below.
  if (elf_update(elf, ELF_C_NULL) < 0) {
    return tl::unexpected(libelf_error("elf_update"));
  }
  // Fetched again after the layout pass instead of reusing the earlier pointer.
  phdr = elf32_getphdr(elf);
  phdr->p_type = PT_LOAD;
  // The segment covers exactly the .text bytes in the file, loaded at kBootloaderAddress with the
  // same size in memory.
  phdr->p_offset = elf32_getshdr(*text_scn)->sh_offset;
  phdr->p_vaddr = kBootloaderAddress;
  phdr->p_paddr = kBootloaderAddress;
  phdr->p_filesz = static_cast<Elf32_Word>(text.size());
  phdr->p_memsz = static_cast<Elf32_Word>(text.size());
  phdr->p_flags = PF_R | PF_X;
  phdr->p_align = 16;
  // Marks the program header as changed so that finish writes the values set after the layout
  // pass.
  elf_flagphdr(elf, ELF_C_SET, ELF_F_DIRTY);
  return writer->finish();
}

}  // namespace kez::sdk
