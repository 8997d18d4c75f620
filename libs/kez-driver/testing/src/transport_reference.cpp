/*
 * Rebuilds the transport buffer independently of the loader. For each of the kBatchTiles tiles
 * from first_tile, the tile's image is padded, framed with frame_tile and copied after the
 * previous one from kFirstImage on. An eight-byte entry at the buffer's start records where each
 * image begins and how many frames it has. first_difference lets tests report the first
 * mismatching byte.
 */
#include "kez/driver/testing/transport_reference.hpp"

#include <algorithm>
#include <cstring>

#include "kez/base/little_endian.hpp"
#include "kez/driver/loader.hpp"

namespace kez::driver::testing {

namespace {

// Images start here, after the batch table at offset 0.
constexpr std::size_t kFirstImage = 0x1000;

}  // namespace

Result<std::vector<std::byte>> transport_as_offered(const package::Application& app,
                                                    std::size_t first_tile) {
  std::vector<std::byte> buffer(kTransportSize, std::byte{0});
  std::size_t offset = kFirstImage;
  for (std::size_t k = 0; k < kBatchTiles; ++k) {
    const std::uint32_t physical = app.tiles.at(first_tile + k).physical_tile;
    auto image = app.tile_image(physical);
    if (!image) {
      return tl::unexpected(DriverError(std::move(image.error())));
    }
    // Images shorter than kMinTileImage are zero-padded up to it; longer ones are kept as they
    // are.
    image->resize(std::max(image->size(), kMinTileImage), 0);
    auto framed = frame_tile(physical, *image);
    if (!framed) {
      return tl::unexpected(std::move(framed.error()));
    }
    // Checked before copying, so an oversized batch yields an error instead of writing past the
    // buffer.
    if (framed->size() > buffer.size() - offset) {
      return tl::unexpected(DriverError::invalid("tile batch exceeds transport"));
    }
    const std::span<std::byte> table(buffer);
    // Entry k holds the image offset at byte 8k and the frame count at byte 8k + 4. For k = 0, the
    // offset is 0x1000.
    base::store_le32(table, 8 * k, static_cast<std::uint32_t>(offset));
    base::store_le32(table, 8 * k + 4, static_cast<std::uint32_t>(framed->size() / kFrameSize));
    std::memcpy(buffer.data() + offset, framed->data(), framed->size());
    offset += framed->size();
  }
  return buffer;
}

std::optional<std::size_t> first_difference(std::span<const std::byte> seen,
                                            std::span<const std::byte> expected) {
  if (seen.size() == expected.size() &&
      std::memcmp(seen.data(), expected.data(), seen.size()) == 0) {
    return std::nullopt;  // the common case, without a byte-by-byte walk
  }
  const auto [at_seen, at_expected] =
      std::mismatch(seen.begin(), seen.end(), expected.begin(), expected.end());
  if (at_seen == seen.end() && at_expected == expected.end()) {
    return std::nullopt;
  }
  // When one span is a prefix of the other, the result is the shorter length. For example, 3
  // matching bytes seen against 5 expected gives 3.
  return static_cast<std::size_t>(at_seen - seen.begin());
}

}  // namespace kez::driver::testing
