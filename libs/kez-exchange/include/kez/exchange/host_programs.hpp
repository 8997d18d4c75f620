#pragma once

// The small tile programs of host transfers (target programs that emit the
// headers and, for writes, the data; the xreq program that sends the request
// bitmap) and the wrappers that point the host multiplexer at the host path
// and back.

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <vector>

#include "kez/exchange/error.hpp"
#include "kez/exchange/host_packets.hpp"
#include "kez/exchange/instructions.hpp"

namespace kez::exchange {

// special register 0xA0 := $m8 (host multiplexer selection).
inline constexpr std::uint32_t kPutHostMux = kPutSpecialM8Opcode | 0xA0;
// special register 0xA6 := $m8.
inline constexpr std::uint32_t kPutHostCount = kPutSpecialM8Opcode | 0xA6;
// $m8 := 0x640, the multiplexer value every epilogue restores.
inline constexpr std::uint32_t kSetM8ExchangeMux = kSetziMOpcode | 8U << 20 | 0x640;
// $m8 := 1.
inline constexpr std::uint32_t kSetM8One = kSetziMOpcode | 8U << 20 | 1;
// `sync` 7: entry of a target operation and first word of every epilogue.
inline constexpr std::uint32_t kSyncHostTarget = kSyncOpcode | 7;
// `sync` 0: closes every target program.
inline constexpr std::uint32_t kSyncHostClose = kSyncOpcode;
// `delay`(1).
inline constexpr std::uint32_t kDelayOne = kDelayOpcode | 1;
// `send_off`(1, 3, 0): the next two words after the previous send's.
inline constexpr std::uint32_t kSendNextHeader = kSendOffOpcode | 1U << 21 | 3;

struct TileToHostProgram {
  // The tile program, ending with the return word 0x43A00000.
  std::vector<std::uint32_t> instructions;
  // Words the caller places in tile memory from the packet address.
  std::vector<std::uint32_t> packet_words;
  bool operator==(const TileToHostProgram&) const = default;
};

// The xreq tile's program: sends the two-word request bitmap with the
// target's bit, stored at packet_address.
[[nodiscard]] tl::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program(
    std::uint16_t target_physical_tile, std::uint32_t packet_address);

// The target's program for a read of host memory into tile memory.
[[nodiscard]] tl::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address);

// The target's program for a write of tile memory to host memory, closed by a
// zero-byte read naming command_address.
[[nodiscard]] tl::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address);

// The instruction part of the write program.
[[nodiscard]] tl::expected<std::vector<std::uint32_t>, ExchangeError>
tile_to_host_target_instructions(std::span<const HostTransferChunk> chunks,
                                 std::uint32_t packet_address, std::uint32_t close_address);

// wrap_host_operation with the xreq entry sync 0x4180000F.
[[nodiscard]] tl::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);

// wrap_host_operation with the target entry sync 0x41800007.
[[nodiscard]] tl::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);

// Selects the tile's host multiplexer, runs the operation after entry_sync
// and restores the exchange multiplexer.
[[nodiscard]] tl::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t entry_sync);

// A target operation that also sends its own xreq packet, for a tile that is
// its own xreq tile.
[[nodiscard]] tl::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t xreq_packet_address);

}  // namespace kez::exchange
