// The simulated card's bootloader check (load_protocol.hpp) on an image as the
// autoloader would receive it. An image the card accepts is one the SDK's
// own, looser check of the same header accepts too.

#include <cstdint>

#include "fuzz_check.hpp"
#include "kez/sdk/bootloader.hpp"
#include "load_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  if (!kez::sim::load::check_bootloader(image)) {
    KEZ_FUZZ_CHECK(kez::sdk::check_bootloader_image(image).has_value());
  }
  return 0;
}
