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
  const auto tile = std::find_if(tiles.begin(), tiles.end(), [&](const TileImage& candidate) {
    return candidate.physical_tile == physical_tile;
  });
  if (tile == tiles.end()) {
    return tl::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  }
  std::vector<std::uint8_t> image;
  if (auto made = tile_image_into(*tile, image); !made) {
    return tl::unexpected(std::move(made.error()));
  }
  return image;
}

tl::expected<void, PackageError> Application::tile_image_into(
    const TileImage& tile, std::vector<std::uint8_t>& image) const {
  const std::uint32_t physical_tile = tile.physical_tile;
  if (tile.segments.empty()) {
    return tl::unexpected(PackageError::invalid("tile has no loadable segments"));
  }
  // The image may come from an application that never passed validate: the
  // same bounds keep every segment inside the window and its blob, which
  // bounds the image size and every copy below.
  for (const auto& segment : tile.segments) {
    if (auto end = detail::check_segment(blobs, physical_tile, segment); !end) {
      return tl::unexpected(end.error());
    }
  }

  std::uint32_t load_base = tile.segments.front().address;
  for (const auto& segment : tile.segments) {
    load_base = std::min(load_base, segment.address);
  }
  // Within the window, address - load_base + memory_size stays below 2^32.
  std::size_t image_bytes = 0;
  for (const auto& segment : tile.segments) {
    image_bytes = std::max<std::size_t>(
        image_bytes, std::size_t{segment.address - load_base} + segment.memory_size);
  }

  log.trace("reconstructing tile image", {{"physical_tile", physical_tile},
                                          {"load_base", log::Hex{load_base}},
                                          {"image_bytes", image_bytes}});

  image.assign(image_bytes, 0);
  for (const auto& segment : tile.segments) {
    if (segment.file_size == 0) {
      continue;
    }
    const auto& source = blobs[segment.blob].bytes;
    std::memcpy(image.data() + (segment.address - load_base), source.data() + segment.blob_offset,
                segment.file_size);
  }
  return {};
}

}  // namespace kez::package
