#pragma once

// The tile bootloader file `bin/kez/tile_bootloader_kez2.elf`: an ELF
// executable with one load segment at 0x4C000 of at most 0x1000 bytes. The
// segment starts with a header that the simulated card checks when the
// bootloader is installed through the autoloader (layout in README.md).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace kez::sdk {

inline constexpr std::uint32_t kBootloaderAddress = 0x4C000;
inline constexpr std::uint32_t kBootloaderMaxBytes = 0x1000;
inline constexpr std::uint32_t kBootloaderMagic = 0x4C425A4B;  // "KZBL"
inline constexpr std::uint32_t kBootloaderVersion = 2;
inline constexpr std::uint32_t kBootloaderHeaderBytes = 48;

struct BootloaderHeader {
  std::uint32_t magic = kBootloaderMagic;
  std::uint32_t version = kBootloaderVersion;
  std::uint32_t image_bytes = 0;  // bytes of the segment covered by the checksum
  std::uint32_t checksum = 0;     // FNV-1a of those bytes with this field read as 0
  std::uint32_t load_address = kBootloaderAddress;
  std::uint32_t entry_offset = kBootloaderHeaderBytes;
  std::uint32_t tile_image_address = 0x4C010;  // where framed tile images are written
  std::uint32_t frame_bytes = 1024;
  std::uint32_t frame_payload_bytes = 992;
  std::uint32_t batch_tiles = 64;
  std::uint32_t transport_buffer = 0;  // host buffer index of the load transport
  std::uint32_t last_frame_flag = 0x08000000;
  bool operator==(const BootloaderHeader&) const = default;
};

// The segment's bytes: header, then the loader's code words.
[[nodiscard]] std::vector<std::uint8_t> bootloader_image();

// Checks an image as installed: the header, the checksum over `image_bytes`,
// and zeros after it (the autoloader pads to whole 1024-byte blocks).
[[nodiscard]] tl::expected<BootloaderHeader, std::string> check_bootloader_image(
    std::span<const std::uint8_t> bytes);

// The ELF executable that carries the image as its one load segment.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> bootloader_elf(
    std::span<const std::uint8_t> image);

}  // namespace kez::sdk
