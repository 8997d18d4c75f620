/*
 * Decodes the two header words of a host packet and refuses, with a fixed text, any header the
 * card does not accept. The checks run in a fixed order: the sender's tile bits, then the opcode
 * with its read bit, then the unused bits, then the length against the size class. The opcode's
 * size class picks the unit of the address and length. A short read with length 0 is accepted only
 * at address 0, as the zero-byte read.
 */
#include "host_header.hpp"

namespace kez::sim {
namespace {

constexpr std::uint32_t kReadBit = 1U << 9;
constexpr std::uint32_t kUnusedBits = 0x7C00;  // bits 14-10 of word0
// Opcode bits 31-26 with their two low bits (27-26) masked for reads.
constexpr std::uint32_t kShortRead = 0x30;
constexpr std::uint32_t kLongRead = 0x38;
constexpr std::uint32_t kShortWrite = 0x20;
constexpr std::uint32_t kLongWrite = 0x28;

}  // namespace

tl::expected<HostHeader, std::string_view> decode_host_header(std::uint16_t sender,
                                                              std::uint32_t word0,
                                                              std::uint32_t word1) {
  // Tiles of the card are below 0x800, so bit 26 belongs to the opcode alone.
  if (((word0 >> 15) & 0x7FF) != (sender & 0x7FFU) || (word1 >> 31) != (sender & 1U)) {
    return tl::unexpected(std::string_view("host packet header does not name its sender"));
  }
  // The six top bits; bit 9 is checked apart from them as read_bit.
  const std::uint32_t opcode = word0 >> 26;
  const bool read_bit = (word0 & kReadBit) != 0;
  HostHeader header;
  bool long_size = false;
  // A read's two low opcode bits must be 00 or 11, so 01 and 10 fall through to the refusal.
  if (read_bit && ((opcode & 0x3C) == kShortRead || (opcode & 0x3C) == kLongRead) &&
      ((opcode & 3) == 0 || (opcode & 3) == 3)) {
    header.access = HostAccess::Read;
    header.last = (opcode & 3) == 3;
    header.block = word0 & 0x1FF;
    long_size = (opcode & 0x3C) == kLongRead;
  } else if (!read_bit && (opcode == kShortWrite || opcode == kLongWrite) && (word0 & 0x1FF) == 0) {
    header.access = HostAccess::Write;
    long_size = opcode == kLongWrite;
  } else {
    return tl::unexpected(std::string_view("host packet with an undefined opcode"));
  }
  // Tested after the opcode, and with the same text, so any bit set in 14..10 reads as an
  // undefined opcode.
  if ((word0 & kUnusedBits) != 0) {
    return tl::unexpected(std::string_view("host packet with an undefined opcode"));
  }
  const std::uint64_t address = (word1 >> 4) & 0x7FFFFFF;
  const std::uint32_t length = word1 & 0xF;
  if (long_size) {
    // In 64-byte units: address 2 with length 3 gives offset 128 and 192 bytes, and length 0 means
    // 1024 bytes.
    header.host_offset = address << 6;
    header.bytes = length == 0 ? 1024 : length << 6;
  } else if (length != 0) {
    header.host_offset = address << 2;
    header.bytes = length << 2;
  } else if (header.access == HostAccess::Read && address == 0) {
    header.access = HostAccess::ZeroByteRead;
  } else {
    return tl::unexpected(std::string_view("host packet whose length does not fit its size class"));
  }
  return header;
}

}  // namespace kez::sim
