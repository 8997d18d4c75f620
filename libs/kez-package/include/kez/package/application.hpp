#pragma once

// The application model: everything needed to load and run one program on
// the accelerator. Tile memory contents are stored once per distinct byte
// sequence as content-addressed blobs; tiles refer to ranges of blobs.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kez/package/binding.hpp"
#include "kez/package/digest.hpp"
#include "kez/package/error.hpp"
#include "kez/package/host_exchange.hpp"

namespace kez::package {

// Every loadable segment and binding slice lies in [start, end) of a tile's
// memory.
inline constexpr std::uint32_t kTileWindowStart = 0x4C000;
inline constexpr std::uint32_t kTileWindowEnd = 0xE8000;
// Where every tile image begins: the support image's link base, every tile's
// entry point and the address the loader's secondary stage requires of a
// tile's lowest segment, just past the bootloader.
inline constexpr std::uint32_t kSupportImageBase = 0x4C010;

struct Blob {
  std::vector<std::uint8_t> bytes;
  Digest digest{};  // SHA-256 of bytes

  bool operator==(const Blob&) const = default;
};

// Bytes [blob_offset, blob_offset + file_size) of a blob placed at `address`;
// the segment occupies memory_size bytes, zero past file_size.
struct Segment {
  std::size_t blob = 0;  // index into Application::blobs
  std::uint64_t blob_offset = 0;
  std::uint32_t address = 0;
  std::uint32_t file_size = 0;
  std::uint32_t memory_size = 0;  // 0: occupies nothing, ignored by overlap checks
  std::uint32_t flags = 0;        // recorded only: 5 for code and host plans, 3 for tensor data

  bool operator==(const Segment&) const = default;
};

// One segment's file bytes at their offset in a flat tile image.
struct ImagePiece {
  std::size_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

struct TileImageLayout {
  std::size_t bytes = 0;  // the image's size
  std::vector<ImagePiece> pieces;
};

struct TileImage {
  std::uint32_t physical_tile = 0;  // unique within an application
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;  // the tile's completion word
  std::vector<Segment> segments;

  bool operator==(const TileImage&) const = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;  // the start handshake counts as the first

  bool operator==(const EntryPoint&) const = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;  // a multiple of 4, unique within an application
  std::uint32_t value = 0;

  bool operator==(const DeviceConfigWrite&) const = default;
};

struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<Blob> blobs;  // fill only through add_blob
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::unordered_map<Digest, std::size_t, DigestHash> blob_indices;

  // Stores `bytes` as a blob unless an identical blob exists; returns the
  // index of the blob holding them. Two different contents with the same
  // digest (or a blob store changed behind add_blob's back) stop the process.
  std::size_t add_blob(std::vector<std::uint8_t> bytes);

  // Checks every structural rule; the first broken rule decides the error,
  // always PackageError::Invalid.
  [[nodiscard]] tl::expected<void, PackageError> validate() const;

  // The flat memory image of the first tile numbered `physical_tile`: byte 0
  // belongs at the lowest segment address. Segment bounds are checked again,
  // so an unvalidated application yields an error, never an out-of-bounds read.
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, PackageError> tile_image(
      std::uint32_t physical_tile) const;
  // The same image of `tile` (one of `tiles`) as its size and the file
  // bytes of its segments with their offsets in it (every other byte is
  // zero), checked as tile_image checks them. The bytes view the blobs: a
  // loader copies them where the image goes without building it first.
  [[nodiscard]] tl::expected<TileImageLayout, PackageError> tile_image_layout(
      const TileImage& tile) const;

  bool operator==(const Application&) const = default;
};

}  // namespace kez::package
