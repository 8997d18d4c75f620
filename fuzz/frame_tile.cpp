// kez::driver::frame_tile on a physical tile (the first four bytes, LE) and an
// image (the rest). The frames must number from 0, name the tile, flag only
// the last one, end in 16 bytes of 0xFF and carry the image back to back.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fuzz_check.hpp"
#include "kez/driver/loader.hpp"

namespace {

std::uint32_t le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kez::driver::kFramePayload;
  using kez::driver::kFrameSize;
  if (size < 4) {
    return 0;
  }
  const std::uint32_t tile = le32(data);
  const std::uint8_t* image = data + 4;
  const std::size_t image_size = size - 4;
  const auto framed = kez::driver::frame_tile(tile, {image, image_size});
  KEZ_FUZZ_CHECK(framed.has_value() == (image_size != 0));
  if (!framed) {
    return 0;
  }
  const std::size_t frames = (image_size + kFramePayload - 1) / kFramePayload;
  KEZ_FUZZ_CHECK(framed->size() == frames * kFrameSize);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const std::uint8_t* at = framed->data() + frame * kFrameSize;
    KEZ_FUZZ_CHECK(le32(at) == frame);
    KEZ_FUZZ_CHECK(le32(at + 4) == tile);
    KEZ_FUZZ_CHECK(le32(at + 8) == (frame + 1 == frames ? kez::driver::kLastFrameFlag : 0));
    KEZ_FUZZ_CHECK(le32(at + 12) == 0);
    const std::size_t first = frame * kFramePayload;
    const std::size_t length = std::min(kFramePayload, image_size - first);
    KEZ_FUZZ_CHECK(std::memcmp(at + 16, image + first, length) == 0);
    KEZ_FUZZ_CHECK(std::all_of(at + 16 + length, at + 16 + kFramePayload,
                               [](std::uint8_t b) { return b == 0; }));
    KEZ_FUZZ_CHECK(std::all_of(at + 16 + kFramePayload, at + kFrameSize,
                               [](std::uint8_t b) { return b == 0xFF; }));
  }
  return 0;
}
