/*
 * Rebuilds a tile's memory image from its segments. tile_image finds the tile and asks
 * tile_image_layout for an image size and a list of pieces. It then copies each piece into a
 * zero-filled buffer, so gaps between segments and memory beyond a segment's file bytes stay zero.
 * The pieces are spans over the application's blob bytes, not copies.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kez/base/log.hpp"
#include "kez/package/application.hpp"
#include "segment_check.hpp"

namespace kez::package {
namespace {

constexpr log::Target log{"kez_package"};

}  // namespace

tl::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(
    std::uint32_t physical_tile) const {
  // Only the first tile with this number is used; a later tile with the same number is never
  // reached.
  const auto tile = std::find_if(tiles.begin(), tiles.end(), [&](const TileImage& candidate) {
    return candidate.physical_tile == physical_tile;
  });
  if (tile == tiles.end()) {
    return tl::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  }
  auto layout = tile_image_layout(*tile);
  if (!layout) {
    return tl::unexpected(std::move(layout.error()));
  }
  std::vector<std::uint8_t> image(layout->bytes, 0);
  // Pieces are copied in segment order, so where segments overlap the later one wins. Each piece
  // fits, since offset plus file size is at most offset plus memory size, which is at most
  // layout->bytes.
  for (const ImagePiece& piece : layout->pieces) {
    std::memcpy(image.data() + piece.offset, piece.bytes.data(), piece.bytes.size());
  }
  return image;
}

tl::expected<TileImageLayout, PackageError> Application::tile_image_layout(
    const TileImage& tile) const {
  const std::uint32_t physical_tile = tile.physical_tile;
  if (tile.segments.empty()) {
    return tl::unexpected(PackageError::invalid("tile has no loadable segments"));
  }
  // The image may come from an application that never passed validate: the
  // same bounds keep every segment inside the window and its blob, which
  // bounds the image size and every piece below.
  for (const auto& segment : tile.segments) {
    if (auto end = detail::check_segment(blobs, physical_tile, segment); !end) {
      return tl::unexpected(end.error());
    }
  }

  // The lowest address, even an empty segment's, becomes image offset zero.
  std::uint32_t load_base = tile.segments.front().address;
  for (const auto& segment : tile.segments) {
    load_base = std::min(load_base, segment.address);
  }
  TileImageLayout layout;
  // Within the window, address - load_base + memory_size stays below 2^32.
  for (const auto& segment : tile.segments) {
    // Example: load base 0x4C010 and a 16-byte segment at 0x4C020 give 0x10 + 16 = 32 bytes.
    layout.bytes = std::max<std::size_t>(
        layout.bytes, std::size_t{segment.address - load_base} + segment.memory_size);
  }
  log.trace("reconstructing tile image", {{"physical_tile", physical_tile},
                                          {"load_base", log::Hex{load_base}},
                                          {"image_bytes", layout.bytes}});
  for (const auto& segment : tile.segments) {
    // A segment with no file bytes adds no piece; its memory stays zero from the buffer fill.
    if (segment.file_size == 0) {
      continue;
    }
    const auto& source = blobs[segment.blob].bytes;
    layout.pieces.push_back(ImagePiece{
        segment.address - load_base,
        std::span<const std::uint8_t>(source).subspan(segment.blob_offset, segment.file_size)});
  }
  return layout;
}

}  // namespace kez::package
