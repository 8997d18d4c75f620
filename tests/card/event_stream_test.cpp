// Two runs of one package on two fresh cards tell the same story, event for
// event: the card is deterministic down to its trace of the fabric.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "card_fixture.hpp"
#include "kez/base/log_subscriber.hpp"
#include "kez/runtime/diagnostic.hpp"

namespace kez::sim::test {
namespace {

class EventStream : public WithDeviceKernels<> {};

// The subscriber is process-wide, so this binary holds this one test.
TEST_F(EventStream, TwoRunsOfOnePackageTellTheSameStory) {
  static std::ostringstream* const stream = new std::ostringstream;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
  log::Filter filter{log::Level::Debug, {{"kez_sim", log::Level::Trace}}};
  ASSERT_TRUE(
      log::install_subscriber(std::make_unique<log::Subscriber>(filter, log::Format::Json, sink)));

  const auto made = acceptance::acceptance_case("multicast");
  ASSERT_TRUE(made) << made.error().message;
  const auto app = runtime::package_graph(made->graph, objects_);
  ASSERT_TRUE(app) << app.error().message;

  std::vector<std::vector<nlohmann::json>> runs;
  for (int run = 0; run < 2; ++run) {
    stream->str("");
    auto device = open_card();
    ASSERT_TRUE(device) << device.error().message();
    const auto results =
        runtime::run_diagnostic_on(*device, *app, sdk_bootloader(), captured_configuration());
    ASSERT_TRUE(results) << results.error().message.substr(0, 2000);
    std::vector<nlohmann::json> events;
    std::istringstream lines(stream->str());
    for (std::string line; std::getline(lines, line);) {
      auto event = nlohmann::json::parse(line);
      event.erase("timestamp");
      events.push_back(std::move(event));
    }
    runs.push_back(std::move(events));
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  for (std::size_t i = 0; i < runs[0].size(); ++i) {
    ASSERT_EQ(runs[0][i], runs[1][i]) << "event " << i;
  }
  // The fabric's trace is part of what was compared.
  const auto sends = std::count_if(runs[0].begin(), runs[0].end(), [](const auto& event) {
    return event["message"] == "exchange send";
  });
  EXPECT_EQ(sends, 2);
}

}  // namespace
}  // namespace kez::sim::test
