// Device::replay_configuration on a recording device. The expected outcome is
// worked out here independently: a well-formed file replays every record but
// the HSP ones, in order, then clears both HSP registers; anything else fails.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "kez/driver/device.hpp"
#include "kez/driver/testing/recording_backend.hpp"

namespace {

using kez::driver::testing::Access;

std::uint32_t le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The stores a well-formed file makes, or nothing when it must be refused.
bool expected_stores(const std::uint8_t* data, std::size_t size,
                     std::vector<std::pair<std::uint32_t, std::uint32_t>>& stores) {
  static constexpr std::uint8_t kMagic[8] = {'K', 'E', 'Z', 'C', 'F', 'G', '1', 0};
  if (size < 12 || !std::equal(kMagic, kMagic + 8, data)) {
    return false;
  }
  const std::uint64_t count = le32(data + 8);
  if (size != 12 + 8 * count) {
    return false;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t offset = le32(data + 12 + 8 * i);
    if (offset == kez::driver::kHspMarkRegister ||
        offset == kez::driver::kHspExternalSyncRegister) {
      continue;
    }
    if (offset % 4 != 0 || offset > kez::driver::kMaxConfigOffset) {
      return false;
    }
    stores.emplace_back(offset, le32(data + 16 + 8 * i));
  }
  stores.emplace_back(kez::driver::kHspMarkRegister, 0);
  stores.emplace_back(kez::driver::kHspExternalSyncRegister, 0);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto card = std::make_shared<kez::driver::testing::RecordingCard>();
  auto device = kez::driver::testing::open_recording(card);
  KEZ_FUZZ_CHECK(device.has_value());
  card->accesses.clear();
  const auto replayed = device->replay_configuration({data, size});
  std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
  const bool valid = expected_stores(data, size, expected);
  KEZ_FUZZ_CHECK(replayed.has_value() == valid);
  if (valid) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stores;
    for (const Access& access : card->of_kind(Access::Kind::Store)) {
      stores.emplace_back(access.offset, access.value);
    }
    KEZ_FUZZ_CHECK(stores == expected);
  }
  return 0;
}
