// What the card reads in the transport buffer at every mark of a load: for a
// tile batch, exactly a zeroed buffer with the batch table and the batch's
// frames; for the execute sentinel, all 0xff. The "all" case's batches differ
// in length, so a short batch follows a longer one.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "card_fixture.hpp"
#include "filtering_backend.hpp"
#include "kez/base/bytes.hpp"
#include "kez/base/little_endian.hpp"
#include "kez/driver/loader.hpp"
#include "kez/driver/records.hpp"
#include "kez/driver/testing/transport_reference.hpp"
#include "kez/runtime/diagnostic.hpp"

namespace kez::sim::test {
namespace {

constexpr std::uint32_t kMark = 0x302C;

// Where a batch's frames end, from its table.
std::size_t batch_end(std::span<const std::byte> buffer) {
  const std::span<const std::uint8_t> transport(
      reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
  std::size_t end = 0;
  for (std::size_t k = 0; k < driver::kBatchTiles; ++k) {
    const std::size_t offset = base::load_le32(transport, 8 * k);
    const std::size_t frames = base::load_le32(transport, 8 * k + 4);
    end = std::max(end, offset + frames * driver::kFrameSize);
  }
  return end;
}

class TransportOnCard : public WithDeviceKernels<> {};

TEST_F(TransportOnCard, EveryMarkOffersExactlyTheBatchOrTheSentinel) {
  auto packaged = package_case("all", objects_);
  ASSERT_TRUE(packaged) << packaged.error();
  const package::Application& app = packaged->app;
  const std::size_t batches = app.tiles.size() / driver::kBatchTiles;

  std::optional<driver::AttachBufferData> transport;
  std::size_t offers = 0;
  std::vector<std::size_t> ends;
  std::vector<std::string> differences;
  Filter look;
  look.swallow_ioctl = [&](std::uint64_t request, std::uintptr_t argument) {
    if (request == driver::ioctl::kAttachBuffer) {
      driver::AttachBufferData data{};
      std::memcpy(&data, reinterpret_cast<const void*>(argument), sizeof(data));
      if (data.index == 0) {
        transport = data;
      }
    }
    return false;
  };
  look.drop_store = [&](const HostProgress&, std::uint32_t offset, std::uint32_t value) {
    if (offset != kMark || value == 0 || !transport || offers > batches) {
      return false;
    }
    const std::span<const std::byte> seen(reinterpret_cast<const std::byte*>(transport->address),
                                          transport->size);
    const std::size_t offer = offers++;
    if (offer == batches) {
      if (!base::every_byte_is({reinterpret_cast<const std::uint8_t*>(seen.data()), seen.size()},
                               0xFF)) {
        differences.emplace_back("the execute sentinel's buffer is not all 0xff");
      }
      return false;
    }
    auto expected = driver::testing::transport_as_offered(app, offer * driver::kBatchTiles);
    if (!expected) {
      differences.push_back(expected.error().message());
      return false;
    }
    if (const auto at = driver::testing::first_difference(seen, *expected)) {
      differences.push_back(fmt::format("batch {}: byte {:#x}", offer, *at));
    }
    ends.push_back(batch_end(*expected));
    return false;
  };

  auto device =
      driver::Device::open_with(std::make_unique<FilteringBackend>(backend(), look), kCardPath);
  ASSERT_TRUE(device) << device.error().message();
  const auto results =
      runtime::run_diagnostic_on(*device, app, sdk_bootloader(), captured_configuration());
  ASSERT_TRUE(results) << results.error().message.substr(0, 2000);
  EXPECT_EQ(offers, batches + 1);
  EXPECT_TRUE(differences.empty()) << fmt::format("{}", fmt::join(differences, "; "));
  // The case is only a test of clearing if some batch is shorter than the one before.
  EXPECT_TRUE(std::adjacent_find(ends.begin(), ends.end(), std::greater<>()) != ends.end())
      << fmt::format("batch ends: {}", fmt::join(ends, ", "));
}

}  // namespace
}  // namespace kez::sim::test
