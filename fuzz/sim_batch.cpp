// The simulated card's side of loading, driven through its public backend as
// the driver would: a valid bootloader installed through the autoloader
// registers, host buffer 0 made of the fuzz bytes attached through the ioctl
// record, then the mark register 0x302C written (sim_batch_input.hpp). A
// batch the card takes must leave each tile of its table loaded with the
// payload of its first frame at 0x4C010.
//
// One card serves every input: making a card with 1472 tiles per input would
// cost more than the parse. Each input installs the bootloader afresh, which
// forgets the tiles loaded before, and detaches its buffer at the end.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz_check.hpp"
#include "kez/driver/device.hpp"
#include "kez/driver/loader.hpp"
#include "kez/driver/records.hpp"
#include "kez/sdk/bootloader.hpp"
#include "kez/sim/card.hpp"
#include "sim_batch_input.hpp"

namespace {

constexpr std::uint32_t kImageAddress = 0x4C010;

std::uint32_t le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

struct Bench {
  std::shared_ptr<kez::sim::CardProbe> probe = std::make_shared<kez::sim::CardProbe>();
  std::optional<kez::driver::Device> device;
  std::optional<kez::driver::Loader> loader;
};

Bench& bench() {
  static Bench* made = [] {
    auto* b = new Bench;
    auto device = kez::driver::Device::open_with(kez::sim::backend(b->probe), kez::sim::kCardPath);
    KEZ_FUZZ_CHECK(device.has_value());
    b->device.emplace(std::move(*device));
    // Brought up once: the card's autoloader and marks answer only after it.
    KEZ_FUZZ_CHECK(b->device->initialize().has_value());
    // The SDK's real bootloader, as its ELF file.
    static const auto file = kez::sdk::bootloader_elf(kez::sdk::bootloader_image());
    KEZ_FUZZ_CHECK(file.has_value());
    auto loader = kez::driver::Loader::create(*b->device, *file);
    KEZ_FUZZ_CHECK(loader.has_value());
    b->loader.emplace(std::move(*loader));
    return b;
  }();
  return *made;
}

// Offers the buffer and gives the card the poll interval to act on it.
bool offer(const kez::driver::Device& device, const kez::sim::Card& card) {
  KEZ_FUZZ_CHECK(device.write_config(kez::driver::kHspMarkRegister, 1).has_value());
  device.sleep(kez::driver::kPollInterval);
  return kez::sim::register_value(card, kez::driver::kHspMarkRegister) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kez::fuzz::kSimBatchHeaderBytes;
  if (size < kSimBatchHeaderBytes) {
    return 0;
  }
  Bench& b = bench();
  const kez::driver::Device& device = *b.device;
  const kez::sim::Card& card = *b.probe->card;
  const std::size_t tiles = kez::driver::kBatchTiles * (1 + data[0] % 23);
  const std::uint8_t flags = data[1];
  KEZ_FUZZ_CHECK(device.clear_host_sync_marks().has_value());
  KEZ_FUZZ_CHECK(b.loader->install_bootloader(tiles).has_value());

  std::optional<kez::driver::ExchangeBufferGuard> guard;
  if ((flags & kez::fuzz::kSimBatchOperatingRegisters) == 0) {
    // As the driver loads: every block parked, then 0..7 back to serving.
    auto made = kez::driver::ExchangeBufferGuard::create(device);
    KEZ_FUZZ_CHECK(made.has_value() && made->restore_primary().has_value());
    guard.emplace(std::move(*made));
  }
  // A private copy: the card reads the buffer in place, as DMA would.
  const std::vector<std::uint8_t> buffer(data + kSimBatchHeaderBytes, data + size);
  KEZ_FUZZ_CHECK(
      device
          .write_config(kez::driver::kHostBufferConfigRegister, kez::driver::kHostBufferConfigValue)
          .has_value());
  const kez::driver::AttachBufferData record{
      .index = 0,
      .size = static_cast<std::uint32_t>(buffer.size()),
      .address = reinterpret_cast<std::uintptr_t>(buffer.data())};
  if (!device.ioctl_pointer(kez::driver::ioctl::kAttachBuffer, &record, "attach host buffer")) {
    return 0;  // an empty buffer
  }
  const bool taken = offer(device, card);
  if (taken) {
    for (std::size_t entry = 0; entry < kez::driver::kBatchTiles; ++entry) {
      const std::uint32_t offset = le32(buffer.data() + 8 * entry);
      const std::uint32_t tile = le32(buffer.data() + offset + 4);
      KEZ_FUZZ_CHECK(tile < 1472 && kez::sim::tile_loaded(card, static_cast<std::uint16_t>(tile)));
      const auto memory = kez::sim::read_memory(card, static_cast<std::uint16_t>(tile),
                                                kImageAddress, kez::driver::kFramePayload);
      KEZ_FUZZ_CHECK(std::equal(memory.begin(), memory.end(), buffer.begin() + offset + 16));
    }
  }
  if ((flags & kez::fuzz::kSimBatchSecondOffer) != 0) {
    (void)offer(device, card);
  }
  device.detach_buffer(0);
  return 0;
}
