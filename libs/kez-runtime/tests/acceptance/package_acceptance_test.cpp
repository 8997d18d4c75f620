// Every acceptance case packaged with the real device kernels: the memory
// map follows from the lowered row lengths, and the package validates.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "../device_kernels.hpp"
#include "kez/acceptance/acceptance.hpp"
#include "kez/acceptance/cases.hpp"
#include "kez/base/hex.hpp"
#include "kez/base/log_subscriber.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/runtime/package_graph.hpp"

namespace kez::runtime {
namespace {

// Rounds value up to the next multiple of alignment, which must be a power of two for the mask to
// work; for example up(0x58001, 8) gives 0x58008 and up(0x58008, 8) stays 0x58008.
std::uint32_t up(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// One registry case and the logical tile on which its runtime completion binding is expected to
// land.
struct CaseExpectation {
  std::string name;
  std::uint16_t completion_logical_tile = 0;
};

// The suite builds the device kernels once and hands their object bytes to every case through
// objects_.
class PackageAcceptance
    : public testing::WithDeviceKernels<::testing::TestWithParam<CaseExpectation>> {};

TEST_P(PackageAcceptance, PackagesAndValidates) {
  const auto made = acceptance::acceptance_case(GetParam().name);
  ASSERT_TRUE(made) << made.error().message;
  const auto& graph = made->graph;
  const auto packaged = package_graph_with_layout(graph, objects_);
  ASSERT_TRUE(packaged) << packaged.error().message;
  const auto& app = packaged->application;
  const auto& layout = packaged->layout;
  ASSERT_TRUE(app.validate());

  // The plan area packs, per launch, the longest lowered row of any tile.
  const auto programs = graph.schedule.lower_tile_programs(exchange::Topology::k910());
  ASSERT_TRUE(programs) << programs.error().message();
  // longest[k] becomes the longest exchange row of the k-th exchange step over all tiles; tiles
  // with more exchange steps grow the vector. For example rows {3, 5} on one tile and {4} on
  // another give {4, 5}.
  std::vector<std::size_t> longest;
  for (const auto& program : *programs) {
    std::size_t k = 0;
    for (const auto& step : program.steps) {
      if (const auto* exchange = std::get_if<compiler::LoweredTileStep::Exchange>(&step.kind)) {
        if (longest.size() <= k) {
          longest.push_back(0);
        }
        longest[k] = std::max(longest[k], exchange->row.size());
        ++k;
      }
    }
  }
  // Each launch starts on an 8-byte boundary and takes 4 bytes per row word; for longest {3, 5}
  // this gives 0x58000 + 12 = 0x5800C, rounded to 0x58010, plus 20 ends at 0x58024.
  std::uint32_t plan_end = 0x58000;
  for (const auto words : longest) {
    plan_end = up(plan_end, 8) + static_cast<std::uint32_t>(4 * words);
  }
  EXPECT_EQ(layout.exchange_launches, longest.size());
  EXPECT_EQ(layout.plan_end, plan_end);
  // No host bindings: the host plans are the 8-byte run state alone.
  const auto completion = up(up(up(plan_end, 4) + 8, 8) + 336, 64);
  EXPECT_EQ(layout.completion_address, completion);

  EXPECT_EQ(layout.completion_logical_tile, GetParam().completion_logical_tile);
  const auto completion_physical =
      exchange::k910_logical_to_physical(GetParam().completion_logical_tile);
  ASSERT_FALSE(app.outputs.empty());
  // The packager appends the completion binding as the last output: one u32 on the physical tile
  // of the expected logical tile, at the completion address.
  EXPECT_EQ(app.outputs.back(),
            (package::Binding{
                "runtime-completion", "u32", {1}, {{0, 4, completion_physical, completion}}}));
  // Exactly one binding is added to the graph's own outputs.
  EXPECT_EQ(app.outputs.size(), graph.outputs.size() + 1);

  ASSERT_EQ(app.tiles.size(), 1472U);
  for (std::size_t i = 0; i < app.tiles.size(); ++i) {
    const auto& tile = app.tiles[i];
    if (i > 0) {
      // Physical tile numbers must strictly increase, which also rules out a tile appearing twice.
      EXPECT_LT(app.tiles[i - 1].physical_tile, tile.physical_tile);
    }
    ASSERT_GE(tile.segments.size(), 3U);
    // The support image is the lowest address, as the loader requires.
    for (const auto& segment : tile.segments) {
      EXPECT_GE(segment.address, 0x4C010U);
    }
    EXPECT_EQ(tile.segments[0].address, 0x4C010U);
    // The second segment must end at or below 0x50000, the same bound that program_end is held to
    // below.
    EXPECT_LE(tile.segments[1].address + tile.segments[1].memory_size, 0x50000U);
    EXPECT_EQ(tile.diagnostic_address, completion);
  }
  EXPECT_LE(layout.program_end, 0x50000U);
  // The completion tile's image must also build from the package, not only validate.
  const auto image = app.tile_image(completion_physical);
  ASSERT_TRUE(image) << image.error().message();
}

// The subscriber is process-wide; this is the only test that installs one.
TEST(PackageAcceptanceEvents, AllCaseReportsPlansAndThePackage) {
  // This test is not in the fixture, so it builds the kernels itself.
  auto built = testing::build_device_kernels();
  ASSERT_TRUE(built) << built.error();
  const auto made = acceptance::acceptance_case("all");
  ASSERT_TRUE(made) << made.error().message;

  // The stream is never destroyed, so the process-wide sink can still write into it after this
  // test returns.
  static std::ostringstream* const stream = new std::ostringstream;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
  // Info for everything else, but Debug for kez_runtime, so the debug-level device-plan event
  // reaches the sink.
  log::Filter filter{log::Level::Info, {{"kez_runtime", log::Level::Debug}}};
  ASSERT_TRUE(
      log::install_subscriber(std::make_unique<log::Subscriber>(filter, log::Format::Json, sink)));
  const auto packaged = package_graph_with_layout(made->graph, *built);
  ASSERT_TRUE(packaged) << packaged.error().message;
  const auto& layout = packaged->layout;

  std::vector<nlohmann::json> events;
  std::istringstream lines(stream->str());
  // Each sink line is one JSON event; only the packing events and the static host transfer event
  // are kept, so other log lines do not shift the indices checked below.
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line);
    const auto message = event["message"].get<std::string>();
    if (message.find("pack") != std::string::npos || message == "planned static host transfer") {
      events.push_back(event);
    }
  }
  // Same run-state end as in the completion formula above; with no host bindings the minimum and
  // maximum host ends coincide.
  const auto host_end = base::hex(up(layout.plan_end, 4) + 8);
  // The order is fixed: device plans, then host plans, then the packaged-graph summary.
  ASSERT_EQ(events.size(), 3U) << stream->str();
  EXPECT_EQ(events[0]["message"], "packed device exchange plans");
  EXPECT_EQ(events[0]["level"], "DEBUG");
  EXPECT_EQ(events[0]["fields"], (nlohmann::json{{"plan_end", base::hex(layout.plan_end)}}));
  EXPECT_EQ(events[1]["message"], "packed host exchange plans");
  EXPECT_EQ(events[1]["fields"],
            (nlohmann::json{{"minimum_end", host_end}, {"maximum_end", host_end}}));
  EXPECT_EQ(events[2]["message"], "packaged static executable graph");
  EXPECT_EQ(events[2]["level"], "INFO");
  EXPECT_EQ(events[2]["fields"],
            (nlohmann::json{{"tiles", 1472},
                            {"exchange_launches", layout.exchange_launches},
                            {"host_inputs", 0},
                            {"host_outputs", 0},
                            {"max_program_bytes", layout.program_end - layout.program_base},
                            {"program_base", base::hex(layout.program_base)}}));
}

// Every case of the registry; the ones that compare the multicast's tap
// first complete on its tile.
std::vector<CaseExpectation> case_expectations() {
  std::vector<CaseExpectation> cases;
  for (const auto name : acceptance::CaseRegistry::standard().names()) {
    // Only these three names expect their completion on logical tile 274; every other case expects
    // tile 0.
    const bool tap_first = name == "multicast" || name == "fanout" || name == "point";
    cases.push_back({std::string(name), static_cast<std::uint16_t>(tap_first ? 274 : 0)});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, PackageAcceptance, ::testing::ValuesIn(case_expectations()),
                         [](const ::testing::TestParamInfo<CaseExpectation>& info_) {
                           // Parameter names may hold only letters, digits and underscores in
                           // GoogleTest, so hyphens in case names become underscores.
                           std::string name = info_.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace kez::runtime
