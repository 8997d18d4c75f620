#pragma once

// The card's register map as the host sees it: offsets in the configuration
// space, the tile debug registers, the context states they report and the
// tile memory the debug interface reaches, where the bootloader sits.

#include <cstddef>
#include <cstdint>

#include "kez/package/application.hpp"

namespace kez::driver {

// Configuration space and registers.
inline constexpr std::size_t kConfigSpaceSize = 0x80000;
inline constexpr std::uint32_t kMaxConfigOffset = 0x7FFFC;
inline constexpr std::uint32_t kCcsrRegister = 0x2000;
inline constexpr std::uint32_t kAutoloaderControlRegister = 0x2068;
inline constexpr std::uint32_t kAutoloaderDescriptorRegister = 0x206C;
inline constexpr std::uint32_t kAutoloaderDataRegister = 0x2070;
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
inline constexpr std::uint32_t kHspMarkRegister = 0x302C;
inline constexpr std::uint32_t kHspExternalSyncRegister = 0x3030;
inline constexpr std::uint32_t kHostBufferConfigRegister = 0x3044;
inline constexpr std::uint32_t kHostBufferConfigValue = 0x800;
inline constexpr std::uint32_t kTileDebugWindow = 0x30000;

// Tile debug interface registers (within a tile's 0x40-byte block, by number).
namespace tdi {
inline constexpr std::uint32_t kContextState = 0;
inline constexpr std::uint32_t kRunBreak = 1;
inline constexpr std::uint32_t kInstruction = 3;
inline constexpr std::uint32_t kContextSelect = 4;
inline constexpr std::uint32_t kResume = 6;
inline constexpr std::uint32_t kDebugData = 7;
inline constexpr std::uint32_t kStatus = 8;
inline constexpr std::uint32_t kCommand = 9;
inline constexpr std::uint32_t kExecuteCommand = 6;
}  // namespace tdi

// Context states of the context state register.
inline constexpr std::uint32_t kContextInactive = 0;
inline constexpr std::uint32_t kContextRunning = 1;
inline constexpr std::uint32_t kContextStopped = 2;
inline constexpr std::uint32_t kContextException = 3;

// Where the bootloader sits in every tile's memory.
inline constexpr std::uint32_t kBootloaderAddress = 0x4C000;

// Readable tile memory words.
inline constexpr std::uint32_t kTileMemoryFirst = package::kTileWindowStart;
inline constexpr std::uint32_t kTileMemoryLast = package::kTileWindowEnd - 4;

}  // namespace kez::driver
