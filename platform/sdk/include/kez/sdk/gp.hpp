#pragma once

// The `.gp` container written by `sovc` and read by `sov-objdump`: a fixed
// header, the metadata JSON and the ELF object (layout in README.md).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace kez::sdk {

inline constexpr std::uint32_t kGpVersion = 1;
inline constexpr std::size_t kGpHeaderSize = 24;

struct GpFile {
  std::string metadata;              // JSON text
  std::vector<std::uint8_t> object;  // ELF32 relocatable object
  bool operator==(const GpFile&) const = default;
};

[[nodiscard]] std::vector<std::uint8_t> write_gp(const GpFile& file);
// Fails with a message naming what is wrong (magic, version, sizes, checksum).
[[nodiscard]] tl::expected<GpFile, std::string> read_gp(std::span<const std::uint8_t> bytes);

// What a read container holds, checked: the metadata a JSON object of format "sov-gp-metadata",
// version 1, the object a well-formed tile ELF relocatable object (elf_reader.hpp).
[[nodiscard]] tl::expected<void, std::string> check_gp_contents(const GpFile& file);

// 32-bit FNV-1a, the checksum of `.gp` files and of the tile bootloader.
[[nodiscard]] std::uint32_t fnv1a(std::span<const std::uint8_t> bytes,
                                  std::uint32_t state = 0x811C9DC5u);

}  // namespace kez::sdk
