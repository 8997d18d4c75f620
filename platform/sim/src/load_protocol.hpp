#pragma once

// What the card's secondary bootloader expects of the host: the bootloader
// image installed through the autoloader, and the batches of framed tile
// images in host buffer 0.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kez::sim::load {

// Bootloader image header (u32 fields, little-endian).
inline constexpr std::uint32_t kBootloaderMagic = 0x4C425A4B;  // "KZBL"
inline constexpr std::uint32_t kBootloaderVersion = 2;
inline constexpr std::uint32_t kBootloaderHeaderBytes = 48;
inline constexpr std::uint32_t kBootloaderMaxBytes = 0x1000;
inline constexpr std::uint32_t kBootloaderLoadAddress = 0x4C000;
inline constexpr std::uint32_t kAutoloaderBlockBytes = 1024;

// Transport buffer and frames.
inline constexpr std::uint32_t kTransportIndex = 0;
inline constexpr std::uint32_t kTilesPerBatch = 64;
inline constexpr std::uint32_t kTableEntryBytes = 8;
inline constexpr std::uint32_t kFirstFrameOffset = 0x1000;
inline constexpr std::uint32_t kFrameBytes = 1024;
inline constexpr std::uint32_t kFrameHeaderBytes = 16;
inline constexpr std::uint32_t kFramePayloadBytes = 992;
inline constexpr std::uint32_t kFrameTailBytes = 16;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
inline constexpr std::uint32_t kImageAddress = 0x4C010;

// The reason a bootloader image is refused, or nothing when it is sound.
// `image` is what the autoloader received, padded to whole blocks.
[[nodiscard]] std::optional<std::string> check_bootloader(std::span<const std::uint8_t> image);

[[nodiscard]] std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace kez::sim::load
