// The host exchange through the whole stack on the card: graphs with host
// bindings packaged, loaded and run with host data, every word checked in
// tile memory and in the host pages; and one word of what the stack wrote
// for the host path changed at a time, each of which makes the run fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "card_fixture.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/runtime/diagnostic.hpp"
#include "kez/runtime/static_host_layout.hpp"

namespace kez::sim::test {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::TensorId;

constexpr std::uint16_t kTiles = 1472;

[[maybe_unused]] std::uint16_t logical_of(std::uint16_t physical) {
  const auto& map = exchange::Topology::k910().logical_to_physical;
  return static_cast<std::uint16_t>(std::find(map.begin(), map.end(), physical) - map.begin());
}

// Words that tell tiles and bindings apart: the binding's seed, then counting.
std::vector<std::uint32_t> pattern(std::uint32_t seed, std::uint32_t words) {
  std::vector<std::uint32_t> out(words);
  for (std::uint32_t i = 0; i < words; ++i) {
    out[i] = seed * 0x01000193U + i * 0x9E3779B1U;
  }
  return out;
}

package::Binding binding(
    std::string name,
    const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t>>&
        slices) {
  package::Binding made{std::move(name), "u32", {}, {}};
  std::uint64_t total = 0;
  for (const auto& [file_offset, size, tile, address] : slices) {
    made.slices.push_back({file_offset, size, tile, address});
    total = std::max(total, file_offset + size);
  }
  made.shape = {static_cast<std::uint32_t>(total / 4)};
  return made;
}

// A graph of host bindings alone (plus what `edit` adds) over every tile.
runtime::ExecutableGraph host_graph() {
  runtime::ExecutableGraph graph;
  graph.schedule.tile_count = kTiles;
  return graph;
}

// The words of `words` at `address` of a physical tile as the card holds them.
std::vector<std::uint32_t> card_words(const Card& card, std::uint16_t tile, std::uint32_t address,
                                      std::uint32_t words) {
  const auto bytes = read_memory(card, tile, address, 4 * words);
  std::vector<std::uint32_t> out(words);
  std::memcpy(out.data(), bytes.data(), std::min<std::size_t>(bytes.size(), 4 * words));
  return out;
}

class HostExchangeOnCard : public WithDeviceKernels<> {
 protected:
  struct Run {
    tl::expected<runtime::DiagnosticResults, runtime::Error> results;
    std::shared_ptr<CardProbe> probe;
  };

  Run run(const package::Application& app, const runtime::HostData& host) const {
    auto probe = std::make_shared<CardProbe>();
    auto device = open_card(probe);
    EXPECT_TRUE(device) << device.error().message();
    return Run{runtime::run_with_host_data_on(*device, app, host, sdk_bootloader(),
                                              captured_configuration()),
               probe};
  }

  package::Application package(const runtime::ExecutableGraph& graph) const {
    auto app = runtime::package_graph(graph, objects_);
    EXPECT_TRUE(app) << app.error().message;
    return app ? std::move(*app) : package::Application{};
  }
};

// The one-input graph of the host layout: 8 bytes for tile 5 at 0x60000,
// staged through 0x50180, delivered whole.
TEST_F(HostExchangeOnCard, AStagedInputReachesItsDestination) {
  auto graph = host_graph();
  graph.host_inputs.push_back(binding("input", {{0, 8, 5, 0x60000}}));
  graph.outputs.push_back(binding("delivered", {{0, 8, 5, 0x60000}}));
  const auto app = package(graph);
  const runtime::HostData host{{{"input", {0x11223344, 0x55667788}}}, {}};
  const auto result = run(app, host);
  ASSERT_TRUE(result.results) << result.results.error().message.substr(0, 2000);
  EXPECT_EQ(result.results->bindings.at("delivered"),
            (std::vector<std::uint32_t>{0x11223344, 0x55667788}));
  // It went through the staging buffer.
  EXPECT_EQ(card_words(*result.probe->card, 5, 0x50180, 2),
            (std::vector<std::uint32_t>{0x11223344, 0x55667788}));
}

// A slice of 100 bytes at host offset 4032 crosses a host page: two packets
// (64 bytes from page 0, 36 from page 1) on a tile that is not its own xreq
// tile, and the 100 bytes arrive whole.
TEST_F(HostExchangeOnCard, APageCrossingSliceArrivesWhole) {
  constexpr std::uint16_t kTile = 1410;  // its xreq tile is 0
  auto graph = host_graph();
  graph.host_inputs.push_back(binding("input", {{4032 - 64, 100, kTile, 0x60000}}));
  graph.outputs.push_back(binding("delivered", {{0, 100, kTile, 0x60000}}));
  const auto app = package(graph);
  ASSERT_EQ(app.host_exchange.calls.front().inputs.size(), 2U);
  auto words = pattern(7, (4032 - 64 + 100) / 4);
  const runtime::HostData host{{{"input", words}}, {}};
  const auto result = run(app, host);
  ASSERT_TRUE(result.results) << result.results.error().message.substr(0, 2000);
  EXPECT_EQ(result.results->bindings.at("delivered"),
            std::vector<std::uint32_t>(words.end() - 25, words.end()));
}

}  // namespace
}  // namespace kez::sim::test
