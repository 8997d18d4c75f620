/*
 * Builds the two-word headers of host exchange packets and splits a host transfer into chunks of
 * one header each. Each header encoder checks the physical tile, then, for reads, turns the tile
 * address into a 32-byte receive block. It then picks a Short or Long size from offset and length
 * and ORs opcode, route bits, block and the address/length field into word0 and word1.
 * plan_host_transfer walks the transfer in page-bounded chunks and calls the encoder supplied by
 * plan_host_to_tile or plan_tile_to_host for each one, returning the first error.
 */
#include "kez/exchange/host_packets.hpp"

#include <algorithm>

#include "kez/base/checked.hpp"

namespace kez::exchange {
namespace {

// Both read opcodes set bit 9 (0x200), just above the block numbers 0..0x1FF that receive_block
// ORs into word0.
constexpr std::uint32_t kReadShortOpcode = 0xCC000200;
constexpr std::uint32_t kReadLongOpcode = 0xEC000200;
constexpr std::uint32_t kWriteShortOpcode = 0x80000000;
constexpr std::uint32_t kWriteLongOpcode = 0xA0000000;
// Read packets land in 32-byte blocks of 0x50000 .. 0x53FFF.
constexpr std::uint32_t kReadWindowBase = 0x50000;
constexpr std::uint32_t kReadWindowLast = 0x53FFF;
constexpr std::uint32_t kHostPageBytes = 0x1000;

tl::unexpected<ExchangeError> host_packet_error() {
  return tl::unexpected(ExchangeError{ExchangeError::HostPacket{}});
}

// The receive block of a read packet's tile address.
tl::expected<std::uint32_t, ExchangeError> receive_block(std::uint32_t tile_address) {
  if (tile_address < kReadWindowBase || tile_address % 32 != 0) {
    return host_packet_error();
  }
  if (tile_address > kReadWindowLast) {
    return host_packet_error();
  }
  return (tile_address - kReadWindowBase) >> 5;
}

}  // namespace

tl::expected<void, ExchangeError> validate_host_tile(std::uint16_t physical_tile) {
  if (physical_tile > kMaxHostTile) {
    return host_packet_error();
  }
  return {};
}

tl::expected<HostHierarchy, ExchangeError> host_hierarchy(std::uint16_t target_physical_tile) {
  if (auto valid = validate_host_tile(target_physical_tile); !valid) {
    return tl::unexpected(valid.error());
  }
  // The xreq tile keeps bits 0 and 2..5 of the target; e.g. target 71 (0b1000111) gives xreq tile
  // 5.
  return HostHierarchy{static_cast<std::uint16_t>(target_physical_tile & 0x3D),
                       target_physical_tile};
}

// Tile bits 1..11 go to bits 16..26 and bit 0 to bit 15; e.g. tile 5 gives 0x28000.
std::uint32_t host_route_word0(std::uint16_t physical_tile) {
  const std::uint32_t tile = physical_tile;
  return ((tile >> 1) << 16) | ((tile & 1) << 15);
}

// The tile's low bit again, in bit 31, which host_address_length keeps clear.
std::uint32_t host_route_word1(std::uint16_t physical_tile) {
  return (std::uint32_t{physical_tile} & 1) << 31;
}

tl::expected<std::uint32_t, ExchangeError> host_mux_for_tile(std::uint16_t physical_tile) {
  if (auto valid = validate_host_tile(physical_tile); !valid) {
    return tl::unexpected(valid.error());
  }
  // Same mask as host_hierarchy, so the selection names the xreq tile; e.g. tile 71 gives 0x605.
  return 0x600U + (std::uint32_t{physical_tile} & 0x3D);
}

// The byte ranges do not overlap, so at most one size fits; e.g. 32 bytes at offset 64 is Short,
// 128 at offset 64 is Long, and 96 fails.
tl::expected<HostPacketSize, ExchangeError> host_packet_size(std::uint32_t host_offset,
                                                             std::uint32_t bytes) {
  if (bytes >= 4 && bytes <= 60 && host_offset % 4 == 0 && bytes % 4 == 0) {
    return HostPacketSize::Short;
  }
  if (bytes >= 64 && bytes <= 1024 && host_offset % 64 == 0 && bytes % 64 == 0) {
    return HostPacketSize::Long;
  }
  return host_packet_error();
}

tl::expected<std::uint32_t, ExchangeError> host_address_length(std::uint32_t host_offset,
                                                               std::uint32_t bytes,
                                                               HostPacketSize size) {
  // Nothing here checks alignment; the shown callers pass only what host_packet_size accepted. The
  // offset, in packet units, sits above a 4-bit length: Long, offset 0x100, 128 bytes gives (4 <<
  // 4) | 2 = 0x42. A full 1024-byte Long packet is 16 units, which does not fit 4 bits, so it is
  // written as 0.
  const unsigned shift = size == HostPacketSize::Long ? 6 : 2;
  const std::uint32_t units = bytes >> shift;
  const std::uint32_t length = (size == HostPacketSize::Long && bytes == 1024) ? 0 : units;
  const std::uint64_t value = ((std::uint64_t{host_offset} >> shift) << 4) | length;
  // Bit 31 of word1 must stay free for the route bit.
  if (value > 0x7FFFFFFF) {
    return host_packet_error();
  }
  return static_cast<std::uint32_t>(value);
}

tl::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(std::uint16_t physical_tile,
                                                                  std::uint32_t tile_address,
                                                                  std::uint32_t host_offset,
                                                                  std::uint32_t bytes) {
  if (auto valid = validate_host_tile(physical_tile); !valid) {
    return tl::unexpected(valid.error());
  }
  // Read headers name the destination block in word0, so a bad tile address fails before the size
  // is looked at.
  const auto block = receive_block(tile_address);
  if (!block) {
    return tl::unexpected(block.error());
  }
  const auto size = host_packet_size(host_offset, bytes);
  if (!size) {
    return tl::unexpected(size.error());
  }
  const std::uint32_t opcode = *size == HostPacketSize::Long ? kReadLongOpcode : kReadShortOpcode;
  const auto address_length = host_address_length(host_offset, bytes, *size);
  if (!address_length) {
    return tl::unexpected(address_length.error());
  }
  return HostPacketHeader{opcode | host_route_word0(physical_tile) | *block,
                          host_route_word1(physical_tile) | *address_length};
}

// Unlike the read header, word0 carries only opcode and route; no tile address is encoded.
tl::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(std::uint16_t physical_tile,
                                                                  std::uint32_t host_offset,
                                                                  std::uint32_t bytes) {
  if (auto valid = validate_host_tile(physical_tile); !valid) {
    return tl::unexpected(valid.error());
  }
  const auto size = host_packet_size(host_offset, bytes);
  if (!size) {
    return tl::unexpected(size.error());
  }
  const std::uint32_t opcode = *size == HostPacketSize::Long ? kWriteLongOpcode : kWriteShortOpcode;
  const auto address_length = host_address_length(host_offset, bytes, *size);
  if (!address_length) {
    return tl::unexpected(address_length.error());
  }
  return HostPacketHeader{opcode | host_route_word0(physical_tile),
                          host_route_word1(physical_tile) | *address_length};
}

tl::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(
    std::uint16_t physical_tile, std::uint32_t dummy_tile_address) {
  if (auto valid = validate_host_tile(physical_tile); !valid) {
    return tl::unexpected(valid.error());
  }
  const auto block = receive_block(dummy_tile_address);
  if (!block) {
    return tl::unexpected(block.error());
  }
  // word1 holds only the route bit, so the host address and length fields are both 0.
  return HostPacketHeader{kReadShortOpcode | host_route_word0(physical_tile) | *block,
                          host_route_word1(physical_tile)};
}

tl::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  // Alignment here is only a first check: every chunk's tile address is checked again by
  // receive_block inside host_to_tile_packet.
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 32 != 0 || host_offset % 4 != 0) {
    return host_packet_error();
  }
  return plan_host_transfer(
      tile_address, host_offset, bytes, 1024,
      [physical_tile](std::uint32_t chunk_tile, std::uint32_t chunk_host, std::uint32_t count) {
        return host_to_tile_packet(physical_tile, chunk_tile, chunk_host, count);
      });
}

tl::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  // The tile address only needs 4-byte alignment, since the encoder lambda ignores it.
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 4 != 0 || host_offset % 4 != 0) {
    return host_packet_error();
  }
  // 256 bytes: the 64 words one send instruction carries.
  return plan_host_transfer(
      tile_address, host_offset, bytes, 256,
      [physical_tile](std::uint32_t, std::uint32_t chunk_host, std::uint32_t count) {
        return tile_to_host_packet(physical_tile, chunk_host, count);
      });
}

tl::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_transfer(
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t long_max_bytes, const HostPacketEncoder& packet) {
  std::vector<HostTransferChunk> chunks;
  while (bytes != 0) {
    // Bytes up to the next 4096-byte host page boundary, so no chunk crosses it.
    const std::uint32_t page_bytes = kHostPageBytes - (host_offset & 0xFFF);
    const std::uint32_t available = std::min(bytes, page_bytes);
    std::uint32_t count = 0;
    // Offset 0xFC0 with 200 bytes gives chunks 64 (page end), then 128 at 0x1000, then 8 at 0x1080
    // through the Short branch.
    if (host_offset % 64 == 0 && available >= 64) {
      count = std::min(available, long_max_bytes) & ~0x3FU;
    } else if (available <= 60) {
      count = available;
    } else {
      // Unaligned offset with more than 60 bytes left: a 32-byte Short packet, which from a
      // 32-aligned offset such as 0x20 reaches the 64-byte boundary 0x40.
      count = 32;
    }
    // A zero count would never finish the transfer.
    if (count == 0) {
      // available is at least 1 here, so only long_max_bytes below 64, masked by ~0x3F, can give
      // zero.
      return host_packet_error();
    }
    const auto header = packet(tile_address, host_offset, count);
    if (!header) {
      return tl::unexpected(header.error());
    }
    chunks.push_back(HostTransferChunk{tile_address, host_offset, count, *header});
    // Both next addresses are computed even after the last chunk, so a transfer ending exactly at
    // 2^32 is rejected too.
    const auto next_tile = kez::base::checked_add(tile_address, count);
    const auto next_host = kez::base::checked_add(host_offset, count);
    if (!next_tile || !next_host) {
      return host_packet_error();
    }
    tile_address = *next_tile;
    host_offset = *next_host;
    bytes -= count;
  }
  return chunks;
}

}  // namespace kez::exchange
