// Application::validate, then tile_image of every tile, on applications drawn
// by the structured generator. A valid application must give every tile with
// segments an image that holds each segment's file bytes at its address.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "application_generator.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const kez::package::Application app = kez::fuzz::ApplicationReader(in).read();
  const bool valid = app.validate().has_value();
  for (const auto& tile : app.tiles) {
    const auto image = app.tile_image(tile.physical_tile);
    if (!valid) {
      continue;
    }
    if (tile.segments.empty()) {
      KEZ_FUZZ_CHECK(!image);
      continue;
    }
    KEZ_FUZZ_CHECK(image.has_value());
    std::uint32_t base = tile.segments.front().address;
    std::size_t end = 0;
    for (const auto& segment : tile.segments) {
      base = std::min(base, segment.address);
    }
    for (const auto& segment : tile.segments) {
      end = std::max<std::size_t>(end, std::size_t{segment.address - base} + segment.memory_size);
    }
    KEZ_FUZZ_CHECK(image->size() == end);
    for (const auto& segment : tile.segments) {
      if (segment.file_size == 0) {
        continue;
      }
      const auto& blob = app.blobs[segment.blob].bytes;
      KEZ_FUZZ_CHECK(std::memcmp(image->data() + (segment.address - base),
                                 blob.data() + segment.blob_offset, segment.file_size) == 0);
    }
  }
  return 0;
}
