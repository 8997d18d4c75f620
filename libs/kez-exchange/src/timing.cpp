/*
 * Derives routing and timing from physical tile numbers. Bits 2-5 give a raw column whose top half
 * is mirrored, bits 0-1 give a lane, bit 5 picks a half and bits 6-10 a group. route_displacement
 * gives a signed distance, direction takes its sign, and time_to_mux gives a cycle offset that can
 * be negative and that callers add to a start cycle. instruction_advance and
 * set_instruction_advance read and rewrite the number of cycles a timed instruction occupies.
 */
#include "kez/exchange/timing.hpp"

#include <cstdlib>

#include "kez/exchange/instructions.hpp"

namespace kez::exchange {
namespace {

// Raw columns 8..15 are the mirrored half of the array.
std::int32_t column_of(std::int32_t raw) { return raw <= 7 ? raw : (raw ^ 0xF); }

// Raw columns 0..7 give 0..28 in steps of 4. The mirrored half counts back down, so raw 8 gives 28
// and raw 15 gives 0.
std::int32_t edge_of(std::int32_t raw) { return raw <= 7 ? raw * 4 : ((raw * 4) ^ 0x3C); }

tl::unexpected<ExchangeError> schedule(std::string_view text) {
  return tl::unexpected(ExchangeError{ExchangeError::Schedule{text}});
}

}  // namespace

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const auto source_raw = static_cast<std::int32_t>((source >> 2) & 0xF);
  const auto destination_raw = static_cast<std::int32_t>((destination >> 2) & 0xF);
  const std::int32_t source_column = column_of(source_raw);
  const std::int32_t destination_column = column_of(destination_raw);
  const std::int32_t source_mux =
      source_column + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1));
  // For example, source 0 and destination 0x14 give source_mux 0 and destination column 5, so base
  // is 30. Lane 0 in half 0 then returns 31.
  const std::int32_t base = (destination_column - source_mux) * 6;
  const auto destination_lane = static_cast<std::int32_t>(destination & 3);
  const std::int32_t destination_half = destination_raw >> 3;
  if (destination_lane <= 1) {
    return destination_half == destination_lane ? base + 1 : base + 5;
  }
  return destination_half == static_cast<std::int32_t>(destination & 1) ? base + 2 : base + 4;
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  // A displacement of zero or less gives direction 2.
  return route_displacement(source, destination) >= 1 ? 1 : 2;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const auto source_raw = static_cast<std::int32_t>((source >> 2) & 0xF);
  const auto destination_raw = static_cast<std::int32_t>((destination >> 2) & 0xF);
  const auto source_low = static_cast<std::int32_t>((source >> 2) & 7);
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t source_edge = edge_of(source_raw);
  const std::int32_t destination_edge = edge_of(destination_raw);
  const auto local = static_cast<std::int32_t>(((source >> 2) & 8) | ((source >> 3) & 3));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source ^ destination) & 0x20) == 0;
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = 2 * (static_cast<std::int32_t>((source >> 6) & 0x1F) -
                                        static_cast<std::int32_t>((destination >> 6) & 0x1F));
  // For source 0 and destination 0x14 the terms are -2 + 0 + 1 - 20 + 0 + 31 - 34, which gives
  // -24.
  return crossing + source_edge + turn - destination_edge + group_delta + std::abs(displacement) -
         34;
}

std::uint32_t instruction_advance(std::uint32_t instruction) {
  // The delay opcode is tested before the 6-bit and 5-bit opcode groups. An instruction is timed
  // only if one of these tests matches, and anything else advances 0.
  if ((instruction & kDelayMask) == kDelayOpcode) {
    return (instruction & 0x7FFFF) + 1;
  }
  switch (instruction & kTop6Mask) {
    case kDelayPicOpcode:
      return ((instruction >> 19) & 0x7F) + 1;
    case kDelayXpicOpcode:
      return ((instruction >> 14) & 0xFFF) + 1;
    default:
      break;
  }
  switch (instruction & kTop5Mask) {
    case kSendOffOpcode:
      // This rebuilds the 12-bit count that send_off splits, so a send_off of 100 words advances
      // 100.
      return (((instruction >> 21) & 0x3F) | (((instruction >> 14) & 0x3F) << 6)) + 1;
    case kSendOpcode:
      return ((instruction >> 21) & 0x3F) + 1;
    default:
      return 0;
  }
}

// Only delays can be retimed, and a send as the first timed event is refused. The new advance must
// be at least 1 and fit the field. For example, an advance of 80 stores 79.
tl::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                          std::uint32_t advance) {
  if (advance == 0) {
    return schedule("zero event advance");
  }
  const std::uint32_t immediate = advance - 1;
  if ((instruction & kDelayMask) == kDelayOpcode) {
    if (immediate > 0x7FFFF) {
      return schedule("delay advance overflow");
    }
    instruction = (instruction & ~0x7FFFFU) | immediate;
    return {};
  }
  if ((instruction & kTop6Mask) == kDelayPicOpcode) {
    if (immediate > 0x7F) {
      return schedule("PIC delay advance overflow");
    }
    instruction = (instruction & ~(0x7FU << 19)) | (immediate << 19);
    return {};
  }
  if ((instruction & kTop6Mask) == kDelayXpicOpcode) {
    if (immediate > 0xFFF) {
      return schedule("XPIC delay advance overflow");
    }
    instruction = (instruction & ~(0xFFFU << 14)) | (immediate << 14);
    return {};
  }
  return schedule("first scheduled event is not a delay");
}

}  // namespace kez::exchange
