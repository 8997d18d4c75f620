#pragma once

// A host packet header as the card's host path reads it: two words naming
// the sending tile, the kind of access, its size class, the receive block
// of a read and the host offset and length.
//
// word0: bits 31-26 and 9 the opcode (a read 110011 or 111011 with bit 9
// set, its two low opcode bits cleared in every packet of a request but the
// last; a write 100000 or 101000 with bit 9 clear), bits 25-15 the sending
// tile, bits 8-0 a read's receive block (a 32-byte block from 0x50000).
// word1: bit 31 the sending tile's bit 0, bits 30-4 the host address and
// bits 3-0 the length, both in 4-byte units for the short size class and in
// 64-byte units for the long one (length 0 is 1024 bytes there). A short
// read of length 0 at address 0 is the zero-byte read.

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

namespace kez::sim {

enum class HostAccess : std::uint8_t { Read, Write, ZeroByteRead };

struct HostHeader {
  HostAccess access = HostAccess::Read;
  bool last = false;        // the request's last packet (reads; a zero-byte read)
  std::uint32_t block = 0;  // receive block of a read
  std::uint64_t host_offset = 0;
  std::uint32_t bytes = 0;

  // The tile address a read's data starts at.
  [[nodiscard]] std::uint32_t tile_address() const { return 0x50000 + 32 * block; }
};

// The header `sender` sent, or why the card refuses it (a fixed text).
[[nodiscard]] tl::expected<HostHeader, std::string_view> decode_host_header(std::uint16_t sender,
                                                                            std::uint32_t word0,
                                                                            std::uint32_t word1);

}  // namespace kez::sim
