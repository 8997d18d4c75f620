/*
 * Builds an in-memory ELF32 little-endian executable: a 52-byte file header, one 32-byte program
 * header per TestSegment, then each segment's data back to back in the same order, with no section
 * headers.
 */
#pragma once

// Minimal ELF32 little-endian executables for bootloader tests.

#include <cstdint>
#include <vector>

namespace kez::driver::testing {

struct TestSegment {
  std::uint32_t type = 1;  // PT_LOAD
  std::uint32_t address = 0x4C000;
  std::vector<std::uint8_t> data;
  std::uint32_t memory_size = 0;  // 0: the data's length
};

inline std::vector<std::uint8_t> elf_file(const std::vector<TestSegment>& segments) {
  std::vector<std::uint8_t> bytes;
  auto u16 = [&bytes](std::uint32_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&u16](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  // Identification bytes: the ELF magic, 32-bit class, little-endian data and version 1,
  // zero-padded to 16 bytes.
  bytes = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  u16(2);     // ET_EXEC
  u16(0xF8);  // machine
  u32(1);
  u32(0x4C000);  // entry
  u32(52);       // program headers
  u32(0);        // no section headers
  u32(0);
  u16(52);
  u16(32);
  u16(static_cast<std::uint32_t>(segments.size()));
  u16(40);
  u16(0);
  u16(0);
  // Segment data starts after all program headers. With two segments it begins at 52 + 2 * 32 =
  // 116, and each later header's offset moves on by the previous segment's length.
  std::uint32_t data_offset = 52 + 32 * static_cast<std::uint32_t>(segments.size());
  for (const TestSegment& s : segments) {
    const auto size = static_cast<std::uint32_t>(s.data.size());
    u32(s.type);
    u32(data_offset);
    u32(s.address);
    u32(s.address);
    u32(size);
    u32(s.memory_size != 0 ? s.memory_size : size);
    // Flags 5 (read and execute) and alignment 4 are the same for every segment.
    u32(5);
    u32(4);
    data_offset += size;
  }
  for (const TestSegment& s : segments) {
    bytes.insert(bytes.end(), s.data.begin(), s.data.end());
  }
  return bytes;
}

}  // namespace kez::driver::testing
