// The host exchange through the whole stack on the card: graphs with host
// bindings packaged, loaded and run with host data, every word checked in
// tile memory and in the host pages; and one word of what the stack wrote
// for the host path changed at a time, each of which makes the run fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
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

std::uint16_t logical_of(std::uint16_t physical) {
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

Allocation home(std::uint32_t tensor, std::uint16_t physical, std::uint32_t address,
                std::uint32_t size) {
  return Allocation{
      AllocationKind::home(),      TensorId{tensor}, logical_of(physical), address, size, 0,
      compiler::kUnboundedLifetime};
}

// The words of `words` at `address` of a physical tile as the card holds them.
std::vector<std::uint32_t> card_words(const Card& card, std::uint16_t tile, std::uint32_t address,
                                      std::uint32_t words) {
  const auto bytes = read_memory(card, tile, address, 4 * words);
  std::vector<std::uint32_t> out(words);
  std::memcpy(out.data(), bytes.data(), std::min<std::size_t>(bytes.size(), 4 * words));
  return out;
}

// Rewrites the word at `address` of a physical tile's image through a blob of its own.
void edit_word(package::Application& app, std::uint32_t physical, std::uint32_t address,
               const std::function<std::uint32_t(std::uint32_t)>& edit) {
  for (auto& tile : app.tiles) {
    if (tile.physical_tile != physical) {
      continue;
    }
    for (auto& segment : tile.segments) {
      if (address < segment.address || address + 4 > segment.address + segment.file_size) {
        continue;
      }
      auto bytes = app.blobs[segment.blob].bytes;
      const std::size_t at = segment.blob_offset + (address - segment.address);
      std::uint32_t value = 0;
      std::memcpy(&value, bytes.data() + at, 4);
      value = edit(value);
      std::memcpy(bytes.data() + at, &value, 4);
      segment.blob = app.add_blob(std::move(bytes));
      return;
    }
  }
  FAIL() << "no segment of tile " << physical << " holds 0x" << std::hex << address;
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

// Host inputs and outputs on several tiles: staged and direct inputs, tiles
// that are their own xreq tile (0, 5) and tiles that are not (2, 69, 1410),
// two transfers on one tile, a binding of two slices, outputs of 4 to 1040
// bytes, an exchange phase that sends what a host input delivered, and runs
// of active and idle host phases on every tile.
TEST_F(HostExchangeOnCard, HostBindingsOnSeveralTilesMoveEveryWord) {
  auto graph = host_graph();
  graph.host_inputs = {
      binding("in-a", {{0, 64, 5, 0x60000}}),
      binding("in-b", {{0, 128, 1410, 0x52000}}),
      binding("in-c", {{0, 8, 5, 0x61000}}),
      binding("in-d", {{0, 32, 0, 0x52100}, {32, 16, 69, 0x60100}}),
  };
  graph.host_outputs = {
      binding("out-a", {{0, 128, 1410, 0x52000}}),
      binding("out-b", {{0, 4, 2, 0x62000}}),
      binding("out-c", {{0, 1040, 69, 0x62000}}),
      binding("out-d", {{0, 64, 5, 0x60000}}),
  };
  graph.outputs = {
      binding("a-at-home", {{0, 64, 5, 0x60000}}),
      binding("b-direct", {{0, 128, 1410, 0x52000}}),
      binding("c-at-home", {{0, 8, 5, 0x61000}}),
      binding("d-split", {{0, 32, 0, 0x52100}, {32, 16, 69, 0x60100}}),
      binding("relayed", {{0, 128, 2, 0x53000}}),
  };
  // What the host outputs start from, and one exchange: in-b's words from
  // tile 1410 to tile 2.
  auto& schedule = graph.schedule;
  schedule.allocations = {
      home(1, 2, 0x62000, 4), home(2, 69, 0x62000, 1040), home(3, 1410, 0x52000, 128),
      Allocation{AllocationKind::staging(0), TensorId{3}, logical_of(2), 0x53000, 128, 0, 1}};
  const auto out_b = pattern(2, 1);
  const auto out_c = pattern(3, 260);
  graph.initial_buffers = {{logical_of(2), 0x62000, out_b}, {logical_of(69), 0x62000, out_c}};
  schedule.phases.push_back(compiler::Phase{compiler::Phase::Exchange{
      {compiler::Transfer{TensorId{3}, 128, logical_of(1410), logical_of(2)}}}});

  const auto app = package(graph);
  runtime::HostData host;
  host.inputs = {{"in-a", pattern(10, 16)},
                 {"in-b", pattern(11, 32)},
                 {"in-c", pattern(12, 2)},
                 {"in-d", pattern(13, 12)}};
  host.outputs = {"out-a", "out-b", "out-c", "out-d"};
  const auto result = run(app, host);
  ASSERT_TRUE(result.results) << result.results.error().message.substr(0, 3000);
  const auto& tiles = result.results->bindings;
  EXPECT_EQ(tiles.at("a-at-home"), host.inputs["in-a"]);
  EXPECT_EQ(tiles.at("b-direct"), host.inputs["in-b"]);
  EXPECT_EQ(tiles.at("c-at-home"), host.inputs["in-c"]);
  EXPECT_EQ(tiles.at("d-split"), host.inputs["in-d"]);
  EXPECT_EQ(tiles.at("relayed"), host.inputs["in-b"]);
  const auto& pages = result.results->host_outputs;
  ASSERT_EQ(pages.size(), 4U);
  EXPECT_EQ(pages.at("out-a"), host.inputs["in-b"]);
  EXPECT_EQ(pages.at("out-b"), out_b);
  EXPECT_EQ(pages.at("out-c"), out_c);
  EXPECT_EQ(pages.at("out-d"), host.inputs["in-a"]);
}

// The card's trace draws each host packet and a flow to where its data
// landed: in the tile for a read, in host memory for a write.
TEST_F(HostExchangeOnCard, TheTraceShowsPacketsAndWhereTheirDataLanded) {
  auto graph = host_graph();
  graph.host_inputs.push_back(binding("input", {{0, 8, 5, 0x60000}}));
  graph.host_outputs.push_back(binding("output", {{0, 8, 5, 0x60000}}));
  graph.outputs.push_back(binding("delivered", {{0, 8, 5, 0x60000}}));
  const auto app = package(graph);
  std::string pattern_path =
      (std::filesystem::temp_directory_path() / "kez-host-trace-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern_path.data()), nullptr);
  const std::filesystem::path dir = pattern_path;
  {
    CardOptions options;
    options.trace_path = (dir / "trace.json").string();
    options.trace_tiles = std::vector<std::uint16_t>{5};
    auto device = driver::Device::open_with(backend(nullptr, options), kCardPath);
    ASSERT_TRUE(device) << device.error().message();
    const auto results =
        runtime::run_with_host_data_on(*device, app, {{{"input", {1, 2}}}, {"output"}},
                                       sdk_bootloader(), captured_configuration());
    ASSERT_TRUE(results) << results.error().message.substr(0, 2000);
    EXPECT_EQ(results->host_outputs.at("output"), (std::vector<std::uint32_t>{1, 2}));
  }
  const auto bytes = read_file(dir / "trace.json");
  std::filesystem::remove_all(dir);
  const auto trace = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  ASSERT_FALSE(trace.is_discarded());
  std::map<std::string, int> slices;
  std::map<std::uint64_t, std::pair<int, int>> host_flows;  // id -> (starts, ends)
  for (const auto& event : trace["traceEvents"]) {
    if (event.value("cat", "") != "host") {
      continue;
    }
    if (event["ph"] == "X") {
      ++slices[event["name"].get<std::string>()];
    } else if (event["ph"] == "s") {
      ++host_flows[event["id"].get<std::uint64_t>()].first;
    } else if (event["ph"] == "f") {
      ++host_flows[event["id"].get<std::uint64_t>()].second;
    }
  }
  for (const char* name : {"request bitmap", "host read", "host data landed", "host write",
                           "host memory written", "zero-byte read", "host answer"}) {
    EXPECT_GE(slices[name], 1) << name;
  }
  ASSERT_EQ(host_flows.size(), 3U);  // the read, the write and its closing zero-byte read
  for (const auto& [id, ends] : host_flows) {
    EXPECT_EQ(ends, std::make_pair(1, 1)) << "flow " << id;
  }
}

// One word of what the stack wrote for the host path of the staged-input
// graph (tile 5, its own xreq tile, reading 8 bytes into 0x50180), changed
// in tile 5's image before the load: each makes the run fail.
TEST_F(HostExchangeOnCard, AOneWordChangeToTheHostPathFailsTheRun) {
  auto graph = host_graph();
  graph.host_inputs.push_back(binding("input", {{0, 8, 5, 0x60000}}));
  graph.outputs.push_back(binding("delivered", {{0, 8, 5, 0x60000}}));
  const auto app = package(graph);
  const std::vector<std::uint32_t> words{0x11223344, 0x55667788};
  const runtime::HostData host{{{"input", words}}, {}};

  // Where the host layout put tile 5's host plans (no exchange plans: from 0x58000).
  const auto layout = runtime::build_static_host_layout(graph);
  ASSERT_TRUE(layout) << layout.error().message;
  const auto plans = runtime::layout_tile_host_plans(5, 0x58000, layout->inputs, 1);
  ASSERT_TRUE(plans) << plans.error().message;
  const std::uint32_t program = plans->addresses[0];
  const std::uint32_t packets = plans->packet_copies[0]->source;  // bitmap, then the header
  const std::uint32_t run_table = *plans->run_tables[0];

  struct Change {
    const char* name;
    std::uint32_t address;
    std::function<std::uint32_t(std::uint32_t)> edit;
    bool run_fails;  // else it completes with other words
  };
  const Change changes[] = {
      {"the header names tile 4", packets + 8, [](std::uint32_t w) { return w ^ (1U << 15); },
       true},
      {"the header reads another host offset", packets + 12,
       [](std::uint32_t w) { return w + 0x10; }, false},
      {"the bitmap requests no target", packets, [](std::uint32_t) { return 0U; }, true},
      {"the multiplexer names xreq tile 4", program, [](std::uint32_t w) { return w - 1; }, true},
      {"the read waits for three completions", program + 12, [](std::uint32_t w) { return w + 1; },
       true},
      {"the run table copies one staged word", run_table + 12,
       [](std::uint32_t w) { return w - 1; }, false},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    auto changed = app;
    ASSERT_NO_FATAL_FAILURE(edit_word(changed, 5, change.address, change.edit));
    const auto result = run(changed, host);
    if (change.run_fails) {
      EXPECT_FALSE(result.results) << "the run completed";
    } else {
      ASSERT_TRUE(result.results) << result.results.error().message.substr(0, 2000);
      EXPECT_NE(result.results->bindings.at("delivered"), words);
    }
  }
}

}  // namespace
}  // namespace kez::sim::test
