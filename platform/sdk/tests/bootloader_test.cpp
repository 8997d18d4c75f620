/*
 * Checks the tile bootloader image from bootloader_image against check_bootloader_image: its
 * header fields, its checksum and padding rules, its refusals of damaged copies, and that its code
 * decodes as instructions. It also checks the size limit bootloader_elf enforces, and that the ELF
 * file installed in the SDK tree carries exactly this image in one load segment.
 */
#include <gelf.h>
#include <libelf.h>

#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "kez/isa/isa.hpp"
#include "kez/sdk/bootloader.hpp"

namespace kez::sdk {
namespace {

TEST(Bootloader, ImageHeaderAndChecksum) {
  const auto image = bootloader_image();
  // The image must fit the bootloader limit before anything else is checked, and the header must
  // then report the image's own length.
  ASSERT_LE(image.size(), kBootloaderMaxBytes);
  const auto header = check_bootloader_image(image);
  ASSERT_TRUE(header.has_value()) << header.error();
  EXPECT_EQ(header->image_bytes, image.size());
  EXPECT_EQ(header->load_address, 0x4C000u);
  EXPECT_EQ(header->tile_image_address, 0x4C010u);

  // As installed through the autoloader: padded with zeros to 1024 bytes.
  auto padded = image;
  padded.resize(1024, 0);
  EXPECT_TRUE(check_bootloader_image(padded).has_value());

  auto flipped = image;
  // Flipping the low bit of the first byte at entry_offset changes only code, so the refusal must
  // name the checksum.
  flipped[header->entry_offset] ^= 1;
  EXPECT_NE(check_bootloader_image(flipped).error().find("checksum"), std::string::npos);
  // Byte 1000 lies in the zero padding past the image; the message gives its offset in hex, 0x3e8.
  padded[1000] = 0xFF;
  EXPECT_EQ(check_bootloader_image(padded).error(), "bootloader padding byte at 0x3e8 is not zero");
  auto magic = image;
  magic[0] = 0;
  // The magic is read as a little-endian word, so zeroing byte 0 clears the lowest byte of the
  // reported value.
  EXPECT_EQ(check_bootloader_image(magic).error(), "bootloader magic 0x4c425a00 is not 0x4c425a4b");
  // Forty bytes are too few for a full header and must be refused.
  EXPECT_FALSE(check_bootloader_image(std::vector<std::uint8_t>(image.begin(), image.begin() + 40))
                   .has_value());
}

TEST(Bootloader, CodeWordsAreInstructions) {
  const auto image = bootloader_image();
  const auto header = check_bootloader_image(image);
  ASSERT_TRUE(header.has_value());
  for (std::size_t at = header->entry_offset; at < image.size(); at += 4) {
    // Assembles a little-endian word; the top byte is widened to 32 unsigned bits first, since
    // shifting a promoted int by 24 could reach its sign bit.
    const std::uint32_t word = image[at] | image[at + 1] << 8 | image[at + 2] << 16 |
                               static_cast<std::uint32_t>(image[at + 3]) << 24;
    EXPECT_TRUE(isa::decode(word).has_value()) << at;
  }
}

TEST(Bootloader, ElfLargerThanTheDescriptorAreaIsRefused) {
  // A 0x1000-byte image is accepted and one byte more is refused, so the limit is inclusive.
  EXPECT_FALSE(bootloader_elf(std::vector<std::uint8_t>(0x1001, 0)).has_value());
  EXPECT_TRUE(bootloader_elf(std::vector<std::uint8_t>(0x1000, 0)).has_value());
}

// The file the build installs in the SDK tree.
TEST(Bootloader, InstalledFileHasOneLoadSegmentAt0x4C000) {
  std::ifstream in(KEZ_SDK_ROOT "/bin/kez/tile_bootloader_kez2.elf", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // libelf requires elf_version before elf_memory; EV_NONE means the library cannot handle the
  // current version.
  ASSERT_NE(elf_version(EV_CURRENT), EV_NONE);
  Elf* elf = elf_memory(bytes.data(), bytes.size());
  ASSERT_NE(elf, nullptr);
  GElf_Ehdr ehdr;
  ASSERT_NE(gelf_getehdr(elf, &ehdr), nullptr);
  EXPECT_EQ(gelf_getclass(elf), ELFCLASS32);
  EXPECT_EQ(ehdr.e_ident[EI_DATA], ELFDATA2LSB);
  EXPECT_EQ(ehdr.e_machine, 0xF8);
  std::size_t count = 0;
  // elf_getphdrnum returns 0 on success and writes the program header count.
  ASSERT_EQ(elf_getphdrnum(elf, &count), 0);
  std::vector<GElf_Phdr> loads;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr phdr;
    ASSERT_NE(gelf_getphdr(elf, static_cast<int>(i), &phdr), nullptr);
    if (phdr.p_type == PT_LOAD) {
      loads.push_back(phdr);
    }
  }
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].p_vaddr, 0x4C000u);
  EXPECT_EQ(loads[0].p_paddr, 0x4C000u);
  EXPECT_GT(loads[0].p_filesz, 0u);
  EXPECT_LE(loads[0].p_filesz, 0x1000u);
  // The segment must lie inside the file before it is sliced out below.
  ASSERT_LE(loads[0].p_offset + loads[0].p_filesz, bytes.size());
  const std::vector<std::uint8_t> segment(
      bytes.begin() + static_cast<long>(loads[0].p_offset),
      bytes.begin() + static_cast<long>(loads[0].p_offset + loads[0].p_filesz));
  // The loaded bytes must be exactly the built image, not a padded copy.
  EXPECT_EQ(segment, bootloader_image());
  EXPECT_TRUE(check_bootloader_image(segment).has_value());
  elf_end(elf);
}

}  // namespace
}  // namespace kez::sdk
