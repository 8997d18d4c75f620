// Loading and compute on the card: what the driver's loader streams in is
// exactly each tile's image, and the tiles run the kernels they are given.
// Loading ends with the tiles started: by then each start routine has
// stored its context base (the immediate of its second `setzi`) at its
// worker area (the immediate of its first), and nothing else has changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "card_fixture.hpp"
#include "kez/driver/loader.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/runtime/diagnostic.hpp"

namespace kez::sim::test {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::TensorId;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint32_t kFirstInput = 0x60000;
constexpr std::uint32_t kSecondInput = 0x60004;
constexpr std::uint32_t kOutput = 0x60008;

std::uint32_t first_operand(std::uint16_t tile) { return 0x80000000U + tile * 3U + 1; }
std::uint32_t second_operand(std::uint16_t tile) { return 0x90000000U + tile * 7U + 5; }

// One compute phase: every tile adds its two input words into its output
// word; the output binding gathers the 1472 sums by logical tile.
runtime::ExecutableGraph compute_graph() {
  runtime::ExecutableGraph graph;
  auto& schedule = graph.schedule;
  schedule.tile_count = kTiles;
  compiler::Phase::Compute compute{compiler::OpId{0}, {}};
  package::Binding sums{"sums", "u32", {kTiles}, {}};
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
    for (const auto& [tensor, address] :
         {std::pair{0, kFirstInput}, std::pair{1, kSecondInput}, std::pair{2, kOutput}}) {
      schedule.allocations.push_back(Allocation{AllocationKind::home(),
                                                TensorId{static_cast<std::size_t>(tensor)}, tile,
                                                address, 4, 0, compiler::kUnboundedLifetime});
    }
    compute.commands.push_back(compiler::KernelCommand{
        tile, {TensorId{0}, TensorId{1}}, TensorId{2}, {}, {"add_u32", {1}, "test", 4, 1}, {}});
    graph.initial_buffers.push_back(
        {tile, kFirstInput, {first_operand(tile), second_operand(tile)}});
    sums.slices.push_back(
        {std::uint64_t{tile} * 4, 4, exchange::k910_logical_to_physical(tile), kOutput});
  }
  schedule.phases.push_back(compiler::Phase{std::move(compute)});
  graph.outputs.push_back(std::move(sums));
  return graph;
}

std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// A tile's image from 0x4C010 as it stands once its start routine waits for
// the host, padded to whole words.
std::vector<std::uint8_t> started_image(const package::Application& app, std::uint32_t physical) {
  auto image = *app.tile_image(physical);
  image.resize((image.size() + 3) / 4 * 4, 0);
  const std::uint32_t worker_area = word_at(image, 0) & 0xFFFFF;
  const std::uint32_t context_base = word_at(image, 4) & 0xFFFFF;
  const std::size_t at = worker_area - 0x4C010;
  if (at + 4 > image.size()) {
    image.resize(at + 4, 0);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    image[at + i] = static_cast<std::uint8_t>(context_base >> (8 * i));
  }
  return image;
}

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes, std::uint64_t hash = 0xCBF29CE484222325) {
  for (const std::uint8_t byte : bytes) {
    hash = (hash ^ byte) * 0x100000001B3;
  }
  return hash;
}

class LoadingOnCard : public WithDeviceKernels<> {
 protected:
  void SetUp() override {
    WithDeviceKernels<>::SetUp();
    auto packaged = runtime::package_graph(compute_graph(), objects_);
    ASSERT_TRUE(packaged) << packaged.error().message;
    app_ = std::move(*packaged);
  }

  package::Application app_;
};

TEST_F(LoadingOnCard, EveryTileHoldsItsImage) {
  auto probe = std::make_shared<CardProbe>();
  auto device = open_card(probe);
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(device->initialize());
  ASSERT_TRUE(device->replay_configuration(captured_configuration()));
  auto loader = driver::Loader::create(*device, sdk_bootloader());
  ASSERT_TRUE(loader) << loader.error().message();
  const auto loaded = loader->load(app_, 0);
  ASSERT_TRUE(loaded) << loaded.error().message();

  // Every tile's memory from the image address on, against its image.
  std::uint64_t expected_digest = 0xCBF29CE484222325;
  std::uint64_t card_digest = 0xCBF29CE484222325;
  for (const auto& tile : app_.tiles) {
    ASSERT_TRUE(app_.tile_image(tile.physical_tile)) << tile.physical_tile;
    const auto image = started_image(app_, tile.physical_tile);
    const auto length = static_cast<std::uint32_t>(image.size());
    expected_digest = fnv1a(image, expected_digest);
    card_digest = fnv1a(
        read_memory(*probe->card, static_cast<std::uint16_t>(tile.physical_tile), 0x4C010, length),
        card_digest);
    ASSERT_TRUE(tile_loaded(*probe->card, static_cast<std::uint16_t>(tile.physical_tile)));
  }
  EXPECT_EQ(card_digest, expected_digest);

  // A few tiles word by word through the tile-debug interface, read through
  // an idle worker so the waiting supervisors are left alone.
  for (const std::uint16_t logical : {0, 1, 735, 1471}) {
    const auto physical = exchange::k910_logical_to_physical(logical);
    const auto image = started_image(app_, physical);
    for (std::uint32_t offset = 0; offset < image.size(); offset += 4) {
      const std::uint32_t expected = word_at(image, offset);
      const auto word = device->read_tile_word_from_inactive_context(physical, 1, 0x4C010 + offset);
      ASSERT_TRUE(word) << word.error().message();
      ASSERT_EQ(*word, expected) << "tile " << physical << " offset " << offset;
    }
    // Past the image the card holds zeros.
    const auto beyond = device->read_tile_word_from_inactive_context(
        physical, 1, 0x4C010 + static_cast<std::uint32_t>(image.size()));
    ASSERT_TRUE(beyond);
    EXPECT_EQ(*beyond, 0U);
  }
}

TEST_F(LoadingOnCard, TilesComputeTheirSums) {
  auto device = open_card();
  ASSERT_TRUE(device) << device.error().message();
  const auto results =
      runtime::run_diagnostic_on(*device, app_, sdk_bootloader(), captured_configuration());
  ASSERT_TRUE(results) << results.error().message.substr(0, 2000);
  const auto& sums = results->bindings.at("sums");
  ASSERT_EQ(sums.size(), kTiles);
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
    ASSERT_EQ(sums[tile], first_operand(tile) + second_operand(tile)) << tile;
  }
  EXPECT_EQ(results->bindings.at("runtime-completion"), std::vector<std::uint32_t>{1});
}

// The card executes the kernel it is given: an add kernel that subtracts
// changes every sum of the reduction.
TEST_F(LoadingOnCard, AKernelThatSubtractsChangesTheReduction) {
  const auto made = acceptance::acceptance_case("reduction");
  ASSERT_TRUE(made) << made.error().message;
  std::string source = R"(
    .section .text.kez_stack_add_u32, "ax", @progbits
    .globl kez_stack_add_u32
    .type kez_stack_add_u32, @function
    .align 4
kez_stack_add_u32:
    ldw     $m0, $m3, 0
    ldw     $m1, $m4, 0
    sub     $m0, $m0, $m1
    stw     $m0, $m2, 0
    br      $m10
    .size kez_stack_add_u32, . - kez_stack_add_u32
)";
  const auto subtracting = runtime::testing::build_kernel_text(source, "add_u32");
  ASSERT_TRUE(subtracting) << subtracting.error();
  for (const bool subtract : {false, true}) {
    auto objects = objects_;
    if (subtract) {
      objects[1] = *subtracting;
    }
    const auto app = runtime::package_graph(made->graph, objects);
    ASSERT_TRUE(app) << app.error().message;
    auto device = open_card();
    ASSERT_TRUE(device);
    const auto results =
        runtime::run_diagnostic_on(*device, *app, sdk_bootloader(), captured_configuration());
    ASSERT_TRUE(results) << results.error().message.substr(0, 2000);
    const auto sum = results->bindings.at("sum");
    ASSERT_EQ(sum.size(), 1U);
    if (subtract) {
      EXPECT_NE(sum[0], made->expected_sum);
    } else {
      EXPECT_EQ(sum[0], made->expected_sum);
    }
  }
}

}  // namespace
}  // namespace kez::sim::test
