#pragma once

// The card's configuration space as the card knows it: the registers with a
// behaviour of their own. Everything else holds what was last written.

#include <cstdint>

namespace kez::sim::reg {

inline constexpr std::uint32_t kSpaceBytes = 0x80000;

inline constexpr std::uint32_t kCcsr = 0x2000;
// CCSR bits the exchange blocks need cleared while tile images stream in.
inline constexpr std::uint32_t kCcsrLoadingBits = (1U << 1) | (1U << 10);
// CCSR bits only the captured configuration sets (exchange clocking and the
// host path); a card that comes out of reset has the loading bits alone.
inline constexpr std::uint32_t kCcsrConfiguredBits = (1U << 2) | (1U << 11);
inline constexpr std::uint32_t kCcsrPowerUp = kCcsrLoadingBits;
// What CCSR must hold when the tiles are released to run.
inline constexpr std::uint32_t kCcsrOperational = kCcsrLoadingBits | kCcsrConfiguredBits;

inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderDescriptor = 0x206C;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr std::uint32_t kAutoloaderBusy = 1U << 8;

inline constexpr std::uint32_t kHspMark = 0x302C;
inline constexpr std::uint32_t kHspExternalSync = 0x3030;

// Host-buffer window configuration: host memory is reachable by the device
// only while it holds this value.
inline constexpr std::uint32_t kHostBufferConfig = 0x3044;
inline constexpr std::uint32_t kHostBufferWindow = 0x800;

// Exchange blocks 0..15: 0..7 from 0x5404, 8..15 from 0x19804, 0x400 apart.
inline constexpr std::uint32_t kExchangeBlocks = 16;
[[nodiscard]] constexpr std::uint32_t exchange_block(std::uint32_t instance) {
  return (instance < 8 ? 0x5404U : 0x19804U) + 0x400U * instance;
}
// An exchange block's control word carries one 6-bit request id four times
// (bits 3, 9, 15 and 21) above the always-set bit 1.
[[nodiscard]] constexpr std::uint32_t exchange_block_control(std::uint32_t request) {
  std::uint32_t value = 2;
  for (const std::uint32_t shift : {3U, 9U, 15U, 21U}) {
    value |= (request & 0x3FU) << shift;
  }
  return value;
}
// While images stream in, blocks 0..7 serve request 0 and blocks 8..15 are
// parked on the all-ones request; blocks power up parked.
inline constexpr std::uint32_t kExchangeBlockServing = exchange_block_control(0);
inline constexpr std::uint32_t kExchangeBlockParked = exchange_block_control(0x3F);
// When the tiles run, blocks 0..7 serve request 0 and blocks 8..15 request 1.
[[nodiscard]] constexpr std::uint32_t exchange_block_operational(std::uint32_t instance) {
  return exchange_block_control(instance / 8);
}

// Tile-debug windows: 16 registers per tile from 0x30000.
inline constexpr std::uint32_t kTileDebugBase = 0x30000;
inline constexpr std::uint32_t kTileDebugStride = 0x40;

namespace tdi {
inline constexpr std::uint32_t kContextState = 0;
inline constexpr std::uint32_t kRunBreak = 1;
inline constexpr std::uint32_t kInstruction = 3;
inline constexpr std::uint32_t kContextSelect = 4;
inline constexpr std::uint32_t kResume = 6;
inline constexpr std::uint32_t kDebugData = 7;
inline constexpr std::uint32_t kStatus = 8;
inline constexpr std::uint32_t kCommand = 9;
inline constexpr std::uint32_t kExecute = 6;
}  // namespace tdi

}  // namespace kez::sim::reg
