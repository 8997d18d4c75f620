/*
 * Builds the instruction words and packet-header words for host transfers: a request-bitmap
 * program for one tile, programs that move data between a tile and the host in planned chunks, and
 * wrappers that frame an operation with multiplexer setup, an entry sync and a fixed epilogue. The
 * chunk lists come from plan_host_to_tile and plan_tile_to_host, and their headers are laid out as
 * packet words starting at packet_address, 8 bytes per header. The instructions then send those
 * headers by word address, so every assembler first rejects a packet_address that is not 8-byte
 * aligned. Each wrapper needs an operation that ends in kReturnM10. It drops that return and
 * appends an epilogue that ends in kReturnM10 again.
 */
#include "kez/exchange/host_programs.hpp"

#include "kez/base/checked.hpp"
#include "kez/exchange/instructions.hpp"

namespace kez::exchange {
namespace {

// All sends of host programs go in direction 3.
constexpr std::uint32_t kHostDirection = 3;
// Bits 27-26 of word0 mark the last header of a multi-chunk read.
constexpr std::uint32_t kNotLastHeaderMask = 0xF3FFFFFF;
// The request bitmap has two words: indices 0..23 and 24..55.
constexpr std::uint32_t kBitmapFirstWordBits = 24;
constexpr std::uint32_t kBitmapIndices = 56;

tl::unexpected<ExchangeError> host_packet_error() {
  return tl::unexpected(ExchangeError{ExchangeError::HostPacket{}});
}

tl::unexpected<ExchangeError> schedule(std::string_view text) {
  return tl::unexpected(ExchangeError{ExchangeError::Schedule{text}});
}

// A send of two words from the given byte address.
tl::expected<std::uint32_t, ExchangeError> send_pair(std::uint32_t byte_address) {
  // A count_minus_one of 1 sends two words, one packet header. The byte address becomes a word
  // address, and encode_send rejects any word address above 0x3FFFF, so byte addresses from
  // 0x100000 up fail here.
  return encode_send(1, kHostDirection, byte_address >> 2);
}

void append_epilogue(std::vector<std::uint32_t>& words) {
  // The tail ends in kReturnM10, so every wrapped result still ends in a return.
  words.insert(words.end(), {kSyncHostTarget, kSetM8ExchangeMux, kPutHostMux, kReturnM10});
}

bool ends_with_return(std::span<const std::uint32_t> operation) {
  // An empty operation has no return and is rejected rather than read through back().
  return !operation.empty() && operation.back() == kReturnM10;
}

}  // namespace

tl::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program(
    std::uint16_t target_physical_tile, std::uint32_t packet_address) {
  // Tiles that validate_host_tile refuses never reach the bitmap arithmetic.
  if (auto valid = validate_host_tile(target_physical_tile); !valid) {
    return tl::unexpected(valid.error());
  }
  if (packet_address % 8 != 0) {
    return host_packet_error();
  }
  const std::uint32_t target = target_physical_tile;
  // Two bitmap bits per 64-tile group, chosen by bit 1 of the tile. For example, tile 0x2C3 gives
  // 11 * 2 + 1 = 23, the top bit of word 0, and tile 0x600 gives 48, which is bit 24 of word 1.
  const std::uint32_t bitmap_index = (target >> 6) * 2 + ((target >> 1) & 1);
  // Tiles from 0x700 up have no bit in the two-word bitmap.
  if (bitmap_index >= kBitmapIndices) {
    return host_packet_error();
  }
  // The bitmap always has two words, and exactly one bit is set across them.
  std::vector<std::uint32_t> bitmap{0, 0};
  if (bitmap_index < kBitmapFirstWordBits) {
    bitmap[0] = 1U << bitmap_index;
  } else {
    bitmap[1] = 1U << (bitmap_index - kBitmapFirstWordBits);
  }
  const auto send = send_pair(packet_address);
  if (!send) {
    return tl::unexpected(send.error());
  }
  // The program sends the two-word request packet at packet_address, then returns.
  return TileToHostProgram{{*send, kReturnM10}, std::move(bitmap)};
}

tl::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address) {
  // Planning errors are reported before the packet alignment check.
  const auto chunks = plan_host_to_tile(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) {
    return tl::unexpected(chunks.error());
  }
  if (packet_address % 8 != 0) {
    return host_packet_error();
  }
  TileToHostProgram program;
  // Special register 0xA6 takes the whole transfer in words.
  program.instructions.push_back(setzi_m(8, bytes >> 2));
  program.instructions.push_back(kPutHostCount);
  const auto first = send_pair(packet_address);
  if (!first) {
    return tl::unexpected(first.error());
  }
  program.instructions.push_back(*first);
  // The first header goes out through the explicit send above, and each further chunk adds one
  // kSendNextHeader. Three chunks therefore give two of them.
  for (std::size_t i = 1; i < chunks->size(); ++i) {
    program.instructions.push_back(kSendNextHeader);
  }
  program.instructions.push_back(kSyncHostClose);
  program.instructions.push_back(kReturnM10);

  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const HostPacketHeader& header = (*chunks)[i].header;
    const bool last = i + 1 == chunks->size();
    // Every header except the last has bits 27 and 26 cleared, so only the final chunk's header
    // keeps its last-header bits.
    program.packet_words.push_back(last ? header.word0 : (header.word0 & kNotLastHeaderMask));
    program.packet_words.push_back(header.word1);
  }
  return program;
}

tl::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address) {
  const auto chunks = plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) {
    return tl::unexpected(chunks.error());
  }
  if (packet_address % 8 != 0) {
    return host_packet_error();
  }
  TileToHostProgram program;
  // Headers are stored in chunk order, two words each. Header i lies at packet_address + 8 * i,
  // which is the address tile_to_host_target_instructions sends from.
  for (const HostTransferChunk& chunk : *chunks) {
    program.packet_words.push_back(chunk.header.word0);
    program.packet_words.push_back(chunk.header.word1);
  }
  // The closing zero-byte read lies just after the last chunk header.
  const auto packet_bytes = kez::base::checked_mul<std::uint64_t>(program.packet_words.size(), 4);
  const auto close_address =
      packet_bytes
          ? kez::base::checked_narrow<std::uint32_t>(std::uint64_t{packet_address} + *packet_bytes)
          : std::nullopt;
  if (!close_address) {
    return host_packet_error();
  }
  // The zero-byte read packet is appended right after the headers, which puts it exactly at
  // close_address.
  const auto close = zero_byte_read_packet(physical_tile, command_address);
  if (!close) {
    return tl::unexpected(close.error());
  }
  program.packet_words.push_back(close->word0);
  program.packet_words.push_back(close->word1);
  auto instructions = tile_to_host_target_instructions(*chunks, packet_address, *close_address);
  if (!instructions) {
    return tl::unexpected(instructions.error());
  }
  program.instructions = std::move(*instructions);
  return program;
}

// For each chunk, this sends its header from the packet area and then its data from tile memory.
// The data count is chunk.bytes / 4 - 1, so a 256-byte chunk sends 64 words, the most encode_send
// accepts. A chunk under 4 bytes wraps to a huge count that encode_send rejects. The close packet
// is sent last.
tl::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address,
    std::uint32_t close_address) {
  if (chunks.empty() || packet_address % 8 != 0) {
    return host_packet_error();
  }
  std::vector<std::uint32_t> words{kSetM8One, kPutHostCount};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The address is computed in 64 bits, so a long chunk list cannot wrap. It is then narrowed,
    // and failure is reported as a host packet error.
    const std::uint64_t header_address = std::uint64_t{packet_address} + 8 * std::uint64_t{i};
    const auto header_address32 = kez::base::checked_narrow<std::uint32_t>(header_address);
    if (!header_address32) {
      return host_packet_error();
    }
    const auto header = send_pair(*header_address32);
    if (!header) {
      return tl::unexpected(header.error());
    }
    words.push_back(*header);
    const HostTransferChunk& chunk = chunks[i];
    const auto data = encode_send(chunk.bytes / 4 - 1, kHostDirection, chunk.tile_address >> 2);
    if (!data) {
      return tl::unexpected(data.error());
    }
    words.push_back(*data);
  }
  const auto close = send_pair(close_address);
  if (!close) {
    return tl::unexpected(close.error());
  }
  // A one-cycle delay comes before the close send, and the program ends with a sync and a return.
  words.insert(words.end(), {kDelayOne, *close, kSyncHostClose, kReturnM10});
  return words;
}

tl::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  // The two wrappers differ only in the entry sync placed after the multiplexer setup.
  return wrap_host_operation(physical_tile, operation, kSyncHost);
}

tl::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, kSyncHostTarget);
}

tl::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t entry_sync) {
  if (!ends_with_return(operation)) {
    return schedule("host target operation return");
  }
  const auto mux = host_mux_for_tile(physical_tile);
  if (!mux) {
    return tl::unexpected(mux.error());
  }
  // $m8 is loaded with the tile's host multiplexer and written out before the entry sync runs.
  std::vector<std::uint32_t> words{setzi_m(8, *mux), kPutHostMux, entry_sync};
  // Everything except the operation's final return is copied. The epilogue supplies the return.
  words.insert(words.end(), operation.begin(), operation.end() - 1);
  append_epilogue(words);
  return words;
}

tl::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t xreq_packet_address) {
  if (!ends_with_return(operation)) {
    return schedule("local host operation return");
  }
  // The body is the operation without its closing return. It needs at least the two prefix words
  // that are moved ahead of the request send.
  const auto body = operation.first(operation.size() - 1);
  if (body.size() < 2 || xreq_packet_address % 8 != 0) {
    return schedule("local host operation prefix");
  }
  const auto mux = host_mux_for_tile(physical_tile);
  if (!mux) {
    return tl::unexpected(mux.error());
  }
  const auto xreq_send = send_pair(xreq_packet_address);
  if (!xreq_send) {
    return tl::unexpected(xreq_send.error());
  }
  // The target program's prefix ($m8 and special register 0xA6) runs before
  // the tile sends its own request bitmap.
  std::vector<std::uint32_t> words{setzi_m(8, *mux), kPutHostMux, kSyncHost,
                                   body[0],          body[1],     *xreq_send};
  // The rest of the body follows the request send in its original order.
  words.insert(words.end(), body.begin() + 2, body.end());
  append_epilogue(words);
  return words;
}

}  // namespace kez::exchange
