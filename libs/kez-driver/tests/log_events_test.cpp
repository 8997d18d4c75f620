/*
 * Runs one bring-up through a recording card with a JSON log subscriber installed, then parses the
 * captured lines and checks each event's message and fields in order. The filter keeps Info and
 * above for all targets and everything down to Trace for kez_driver. The steps are: open and
 * initialize the device, replay a configuration, wait for an external sync mark, load a 64-tile
 * application, and attach a one-page host session. The load's own mark waits are dropped before
 * comparison, so the list does not depend on how many handshakes a load makes.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "kez/base/log_subscriber.hpp"
#include "kez/driver/host_session.hpp"
#include "kez/driver/loader.hpp"
#include "kez/driver/testing/elf_file.hpp"
#include "kez/driver/testing/recording_backend.hpp"
#include "test_application.hpp"

namespace kez::driver {
namespace {

using namespace std::chrono_literals;

// The subscriber is process-wide, so every event check lives in this one test.
TEST(DriverLogEvents, BringUpLoadAndSession) {
  // The subscriber outlives this test, so its stream lives as long as the process.
  static std::ostringstream* const stream = new std::ostringstream;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
  log::Filter filter{log::Level::Info, {{"kez_driver", log::Level::Trace}}};
  ASSERT_TRUE(
      log::install_subscriber(std::make_unique<log::Subscriber>(filter, log::Format::Json, sink)));

  auto card = std::make_shared<testing::RecordingCard>();
  card->consumed_marks = {kHspMarkRegister};
  card->autoloader_idle = true;
  auto device = Device::open_with(testing::recording_backend(card), "/dev/kez7");
  ASSERT_TRUE(device.has_value());
  ASSERT_TRUE(device->initialize().has_value());
  const std::vector<std::uint8_t> configuration{'K', 'E', 'Z',  'C',  'F', 'G', '1', 0, 1, 0,
                                                0,   0,   0x2C, 0x30, 0,   0,   5,   0, 0, 0};
  ASSERT_TRUE(device->replay_configuration(configuration).has_value());
  // With the register preset to 4, the wait sees the expected mark on its first read.
  card->registers[kHspExternalSyncRegister] = 4;
  ASSERT_TRUE(device->wait_mark(kHspExternalSyncRegister, 4, 1500ms).has_value());
  // The 4-byte bootloader is padded to the 1024 bytes reported later in the log.
  auto loader = Loader::create(*device, testing::elf_file({{.data = {1, 2, 3, 4}}}));
  ASSERT_TRUE(loader.has_value());
  ASSERT_TRUE(loader->load(test::application(64), 0).has_value());
  package::HostExchange protocol;
  protocol.pages = {{1, 8}};
  protocol.attach_order = {1};
  auto session = HostSession::create(*device, protocol);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->attach().has_value());

  std::vector<nlohmann::json> events;
  // The JSON format writes one event object per line.
  std::istringstream lines(stream->str());
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line);
    // Leave out the mark waits of the load.
    if (event["message"] == "waiting for HSP mark" || event["message"] == "observed HSP mark") {
      // Only this test's explicit wait on 0x3030 is kept.
      if (event["fields"]["register"] != "0x3030") {
        continue;
      }
    }
    events.push_back(std::move(event));
  }
  // transport_bytes is the 0x1000 table area plus 64 tiles of 17 frames of 1024 bytes: 0x1000 +
  // 0x110000 = 0x111000.
  const std::vector<std::pair<std::string, nlohmann::json>> expected{
      {"opening KEZ device", {{"path", "/dev/kez7"}}},
      {"KEZ device attached", {{"path", "/dev/kez7"}}},
      {"initializing KEZ device", nlohmann::json::object()},
      {"KEZ device initialized", nlohmann::json::object()},
      {"replaying device configuration", {{"register_writes", 1}}},
      {"discarded captured HSP protocol writes", {{"skipped_host_sync_writes", 1}}},
      {"waiting for HSP mark", {{"register", "0x3030"}, {"expected", 4}, {"timeout_ms", 1500}}},
      {"observed HSP mark", {{"register", "0x3030"}, {"observed", 4}}},
      {"loading application", {{"tile_count", 64}, {"final_mark", 0}}},
      {"installing secondary bootloader", {{"tile_count", 64}, {"bootloader_bytes", 1024}}},
      {"submitting application tile batch",
       {{"batch", 0}, {"first_tile", 0}, {"transport_bytes", 0x1000 + 64 * 17 * 1024}}},
      {"application loaded and initial synchronization completed", {{"tile_count", 64}}},
      {"attaching host exchange pages", {{"pages", 1}}},
  };
  // On a count mismatch the raw stream is printed, including the events the loop above dropped.
  ASSERT_EQ(events.size(), expected.size()) << stream->str();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i]["message"], expected[i].first) << i;
    // Events logged without fields compare equal to an empty object.
    const nlohmann::json fields =
        events[i].contains("fields") ? events[i]["fields"] : nlohmann::json::object();
    EXPECT_EQ(fields, expected[i].second) << i << " " << events[i].dump();
  }
}

}  // namespace
}  // namespace kez::driver
