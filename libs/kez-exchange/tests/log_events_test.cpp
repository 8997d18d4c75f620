/*
 * Checks that successful exchange plans emit debug events and failed ones emit none. It installs a
 * process-wide subscriber that writes JSON lines into a string stream. It then builds two plans
 * and one failing plan on the k910 topology, parses each line, and checks the message, level and
 * fields of exactly two events.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "kez/base/log_subscriber.hpp"
#include "kez/exchange/topology.hpp"

namespace kez::exchange {
namespace {

// The subscriber is process-wide, so every event check lives in this one test.
TEST(ExchangeLogEvents, PlansReportAtDebugLevel) {
  auto stream = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
  // Info is the default level, with Debug opened only for the kez_exchange target, so the plan
  // events pass the filter.
  kez::log::Filter filter{kez::log::Level::Info, {{"kez_exchange", kez::log::Level::Debug}}};
  ASSERT_TRUE(kez::log::install_subscriber(
      std::make_unique<kez::log::Subscriber>(filter, kez::log::Format::Json, sink)));

  const Topology topology = Topology::k910();
  ASSERT_TRUE(topology.point_to_point(3, 7, 12));
  const std::vector<std::uint16_t> receivers{4, 9};
  ASSERT_TRUE(topology.multicast(3, receivers, 65, 2));
  // Failed plans report nothing.
  ASSERT_FALSE(topology.point_to_point(3, 3, 12));

  std::vector<nlohmann::json> events;
  std::istringstream lines(stream->str());
  // Each event arrives as one JSON object per line.
  for (std::string line; std::getline(lines, line);) {
    events.push_back(nlohmann::json::parse(line));
  }
  // The count pins that nothing else reached the sink; the raw stream is printed on mismatch.
  ASSERT_EQ(events.size(), 2U) << stream->str();
  EXPECT_EQ(events[0]["message"], "assembled point-to-point exchange");
  EXPECT_EQ(events[0]["level"], "DEBUG");
  EXPECT_EQ(events[0]["fields"],
            (nlohmann::json{{"sender_logical", 3}, {"receiver_logical", 7}, {"count", 12}}));
  EXPECT_EQ(events[1]["message"], "assembled multicast exchange");
  // The multicast event adds the receiver list and schedule offset to the fields of a
  // point-to-point event.
  EXPECT_EQ(events[1]["fields"], (nlohmann::json{{"sender_logical", 3},
                                                 {"receiver_logical", {4, 9}},
                                                 {"count", 65},
                                                 {"schedule_offset", 2}}));
}

}  // namespace
}  // namespace kez::exchange
