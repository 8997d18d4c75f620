/*
 * Captures the JSON log events of one lowering and checks them in order. A process-wide subscriber
 * writes into an in-memory stream. A schedule with one exchange phase, which relays a tensor from
 * tile 0 through 736 to 1286, is lowered. Each written line is then parsed as one event.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "kez/base/log_subscriber.hpp"
#include "kez/compiler/schedule.hpp"

namespace kez::compiler {
namespace {

// The subscriber is process-wide, so every event check lives in this one test.
TEST(CompilerLogEvents, RelayedMulticastLowering) {
  // Never freed: the sink keeps a reference to this stream and the installed subscriber is
  // process-wide, so the stream must stay valid after the test returns.
  static std::ostringstream* const stream = new std::ostringstream;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
  // Info by default but Debug for the kez_compiler target, so the compiler's debug events are
  // written too.
  log::Filter filter{log::Level::Info, {{"kez_compiler", log::Level::Debug}}};
  ASSERT_TRUE(
      log::install_subscriber(std::make_unique<log::Subscriber>(filter, log::Format::Json, sink)));

  const TensorId t{2944};
  Schedule schedule;
  schedule.tile_count = 1472;
  // Each transfer is tensor, bytes, source tile, destination tile: tile 0 sends to 736 and 274,
  // and 736 relays on to 1286.
  schedule.phases.push_back(
      Phase{Phase::Exchange{{{t, 256, 0, 736}, {t, 256, 0, 274}, {t, 256, 736, 1286}}}});
  schedule.allocations.push_back(
      {AllocationKind::home(), t, 0, 0x61000, 256, 0, kUnboundedLifetime});
  for (const std::uint16_t tile : {736, 274, 1286}) {
    // Each destination tile gets a staging buffer for phase 0 that lives until phase 1.
    schedule.allocations.push_back({AllocationKind::staging(0), t, tile, 0x53000, 256, 0, 1});
  }
  ASSERT_TRUE(schedule.lower_tile_programs(exchange::Topology::k910()));

  std::vector<nlohmann::json> events;
  std::istringstream lines(stream->str());
  for (std::string line; std::getline(lines, line);) {
    events.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(events.size(), 5U) << stream->str();
  EXPECT_EQ(events[0]["message"], "lowered multicast rows");
  EXPECT_EQ(events[0]["level"], "DEBUG");
  EXPECT_EQ(events[0]["fields"]["source"], 0);
  // The destinations come out ascending, although 736 was listed before 274.
  EXPECT_EQ(events[0]["fields"]["destinations"], (std::vector<int>{274, 736}));
  EXPECT_EQ(events[0]["fields"]["destination_addresses"],
            (std::vector<std::string>{"0x53000", "0x53000"}));
  EXPECT_EQ(events[0]["fields"]["receivers"].size(), 2U);
  EXPECT_EQ(events[1]["fields"]["source"], 736);
  EXPECT_EQ(events[1]["fields"]["sender"].size(), 9U);

  EXPECT_EQ(events[2]["message"], "composed exchange programs");
  EXPECT_EQ(events[2]["fields"]["horizon"], 284);
  EXPECT_EQ(events[2]["fields"]["tile_rows"].size(), 4U);

  EXPECT_EQ(events[3]["message"], "lowered exchange schedule");
  EXPECT_EQ(events[3]["level"], "INFO");
  EXPECT_EQ(events[3]["fields"], (nlohmann::json{{"phases", 1}, {"launches", 1}}));
  EXPECT_EQ(events[4]["message"], "lowered per-tile programs");
  EXPECT_EQ(events[4]["fields"], (nlohmann::json{{"tiles", 1472}}));
}

}  // namespace
}  // namespace kez::compiler
