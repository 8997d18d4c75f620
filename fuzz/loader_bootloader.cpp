// Loader::create with the fuzz bytes as the bootloader file, on a recording
// device; an accepted bootloader is then installed for one batch. The segment
// taken must be whole 1024-byte blocks of at most 0x1000 bytes, and the
// autoloader must receive exactly its words.

#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_check.hpp"
#include "kez/driver/loader.hpp"
#include "kez/driver/testing/recording_backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto card = std::make_shared<kez::driver::testing::RecordingCard>();
  card->autoloader_idle = true;
  auto device = kez::driver::testing::open_recording(card);
  KEZ_FUZZ_CHECK(device.has_value());
  const auto loader = kez::driver::Loader::create(*device, {data, size});
  if (!loader) {
    return 0;
  }
  const auto& bootloader = loader->bootloader();
  KEZ_FUZZ_CHECK(!bootloader.empty());
  KEZ_FUZZ_CHECK(bootloader.size() % kez::driver::kFrameSize == 0);
  KEZ_FUZZ_CHECK(bootloader.size() <= kez::driver::kMaxBootloaderSize);
  card->accesses.clear();
  KEZ_FUZZ_CHECK(loader->install_bootloader(kez::driver::kBatchTiles).has_value());
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i < bootloader.size(); i += 4) {
    words.push_back(static_cast<std::uint32_t>(bootloader[i]) |
                    static_cast<std::uint32_t>(bootloader[i + 1]) << 8 |
                    static_cast<std::uint32_t>(bootloader[i + 2]) << 16 |
                    static_cast<std::uint32_t>(bootloader[i + 3]) << 24);
  }
  KEZ_FUZZ_CHECK(card->stores_to(kez::driver::kAutoloaderDataRegister) == words);
  return 0;
}
