/*
 * Validates a bootloader image before the simulated card accepts it, returning the first problem
 * as text, or nothing when the image passes. The header is read as little-endian words. The fixed
 * fields must equal the card's constants. Then the declared length and entry offset are bounded.
 * The checksum is recomputed over the first length bytes, and every byte past length must be zero.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "load_protocol.hpp"

namespace kez::sim::load {
namespace {

constexpr std::uint32_t kChecksumOffset = 12;

// Xor-then-multiply hash over every byte. The four bytes starting at skip_from hash as 0, so the
// stored checksum word does not feed its own value.
std::uint32_t fnv1a(std::span<const std::uint8_t> bytes, std::size_t skip_from) {
  std::uint32_t hash = 0x811C9DC5;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool in_checksum = i >= skip_from && i < skip_from + 4;
    hash = (hash ^ (in_checksum ? 0U : bytes[i])) * 0x01000193;
  }
  return hash;
}

struct Expected {
  std::size_t offset;
  std::uint32_t value;
  const char* field;
};

// Fields the card's loader implements exactly one way.
constexpr std::array<Expected, 9> kFixedFields{{
    {0, kBootloaderMagic, "magic"},
    {4, kBootloaderVersion, "version"},
    {16, kBootloaderLoadAddress, "load address"},
    {24, kImageAddress, "tile image address"},
    {28, kFrameBytes, "frame bytes"},
    {32, kFramePayloadBytes, "frame payload bytes"},
    {36, kTilesPerBatch, "tiles per batch"},
    {40, kTransportIndex, "transport host buffer"},
    {44, kLastFrameFlag, "last-frame flag"},
}};

}  // namespace

// Little-endian: bytes 78 56 34 12 at offset read as 0x12345678. There is no bounds check;
// check_bootloader calls this only after its header-size test.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::optional<std::string> check_bootloader(std::span<const std::uint8_t> image) {
  if (image.size() < kBootloaderHeaderBytes) {
    return "bootloader image is shorter than its header";
  }
  for (const auto& field : kFixedFields) {
    const std::uint32_t value = read_u32(image, field.offset);
    if (value != field.value) {
      return fmt::format("bootloader {} is {:#x}, the card implements {:#x}", field.field, value,
                         field.value);
    }
  }
  const std::uint32_t length = read_u32(image, 8);
  // The test against image.size() must come before image.first(length) below, which needs length
  // to fit inside the span.
  if (length < kBootloaderHeaderBytes || length > kBootloaderMaxBytes || length > image.size()) {
    return fmt::format("bootloader image length {} does not fit what was installed", length);
  }
  const std::uint32_t entry = read_u32(image, 20);
  // The entry must be a word-aligned offset past the header and before length; with length 256, an
  // entry of 256 is refused.
  if (entry < kBootloaderHeaderBytes || entry % 4 != 0 || entry >= length) {
    return fmt::format("bootloader entry offset {} lies outside its code", entry);
  }
  const auto covered = image.first(length);
  if (fnv1a(covered, kChecksumOffset) != read_u32(image, kChecksumOffset)) {
    return "bootloader checksum does not match its image";
  }
  if (!std::all_of(image.begin() + length, image.end(), [](std::uint8_t b) { return b == 0; })) {
    return "bootloader padding after its image is not zero";
  }
  return std::nullopt;
}

}  // namespace kez::sim::load
