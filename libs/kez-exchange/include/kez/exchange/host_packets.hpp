#pragma once

// Host path packet headers and the splitting of one host transfer into
// packets that each fit one header.

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <vector>

#include "kez/exchange/error.hpp"

namespace kez::exchange {

// Physical tiles a host packet can name (12 bits).
inline constexpr std::uint16_t kMaxHostTile = 4095;

struct HostHierarchy {
  // The tile that sends the request bitmap for the target (target AND 0x3D).
  std::uint16_t xreq_physical_tile = 0;
  // The tile whose memory is transferred.
  std::uint16_t target_physical_tile = 0;
  bool operator==(const HostHierarchy&) const = default;
};

// Size class of a packet: Short carries 4..60 bytes in 4-byte units, Long
// 64..1024 bytes in 64-byte units.
enum class HostPacketSize : std::uint8_t { Short = 0, Long = 1 };

// The two header words, sent in this order.
struct HostPacketHeader {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;
  bool operator==(const HostPacketHeader&) const = default;
};

// One packet of a planned transfer.
struct HostTransferChunk {
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  HostPacketHeader header;
  bool operator==(const HostTransferChunk&) const = default;
};

// Encodes the header of one chunk: (tile_address, host_offset, bytes).
using HostPacketEncoder = std::function<tl::expected<HostPacketHeader, ExchangeError>(
    std::uint32_t, std::uint32_t, std::uint32_t)>;

// HostPacket when physical_tile > 4095.
[[nodiscard]] tl::expected<void, ExchangeError> validate_host_tile(std::uint16_t physical_tile);

[[nodiscard]] tl::expected<HostHierarchy, ExchangeError> host_hierarchy(
    std::uint16_t target_physical_tile);

// Route parts of word0 and word1; no check.
[[nodiscard]] std::uint32_t host_route_word0(std::uint16_t physical_tile);
[[nodiscard]] std::uint32_t host_route_word1(std::uint16_t physical_tile);

// 0x600 plus the tile's xreq tile: the host multiplexer selection.
[[nodiscard]] tl::expected<std::uint32_t, ExchangeError> host_mux_for_tile(
    std::uint16_t physical_tile);

[[nodiscard]] tl::expected<HostPacketSize, ExchangeError> host_packet_size(
    std::uint32_t host_offset, std::uint32_t bytes);

// word1 without its route bit: host address in units, then the length.
[[nodiscard]] tl::expected<std::uint32_t, ExchangeError> host_address_length(
    std::uint32_t host_offset, std::uint32_t bytes, HostPacketSize size);

// Header of a read of host memory into tile memory at tile_address
// (0x50000 .. 0x53FFF, 32-byte aligned).
[[nodiscard]] tl::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// Header of a write of tile memory to host memory.
[[nodiscard]] tl::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(
    std::uint16_t physical_tile, std::uint32_t host_offset, std::uint32_t bytes);

// Header of a read of nothing, naming a dummy tile address.
[[nodiscard]] tl::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(
    std::uint16_t physical_tile, std::uint32_t dummy_tile_address);

// Chunks of a read of `bytes` bytes at host_offset into tile_address.
[[nodiscard]] tl::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// Chunks of a write of `bytes` bytes at tile_address to host_offset.
[[nodiscard]] tl::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// The chunking shared by both planners: no chunk crosses a 4096-byte host
// page; Long chunks of at most long_max_bytes where the offset allows them.
[[nodiscard]] tl::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_transfer(
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t long_max_bytes, const HostPacketEncoder& packet);

}  // namespace kez::exchange
