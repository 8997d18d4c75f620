/*
 * Drives a real Subscriber into a string stream and checks both renderings of the same fields. The
 * text form must have a leading ISO timestamp, the padded level, the message and quoted or
 * bracketed values. The JSON form must give one parseable object per line with typed numbers, hex
 * strings and arrays. Both must omit the target. Further cases check that filtering happens per
 * target and that invalid UTF-8 still yields valid JSON.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <array>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kez/base/log_subscriber.hpp"

namespace kez::log {
namespace {

// One field of each value kind. The path contains a blank so the text form must quote it, and the
// words include zero so hex lists show 0x0.
const Fields kFields = {
    {"count", 9u},
    {"offset", -3},
    {"path", "/tmp/a b.o"},
    {"plan_end", Hex{0x58024}},
    {"rows", list(std::array<std::uint32_t, 2>{1, 2})},
    {"seconds", 0.25},
    {"words", hex_list(std::array<std::uint32_t, 2>{0x41800003, 0})},
};

// The stream is declared first, so it is constructed before the subscriber whose sink writes to it
// and destroyed after it.
struct Captured {
  std::ostringstream stream;
  Subscriber subscriber;
  Captured(Filter filter, Format format)
      : subscriber(std::move(filter), format,
                   std::make_shared<spdlog::sinks::ostream_sink_mt>(stream)) {}
};

TEST(LogRender, TextShowsTimeLevelMessageAndFieldsButNoTarget) {
  Captured out(Filter{}, Format::Text);
  out.subscriber.write(Event{Level::Info, "kez_exchange", "assembled exchange", kFields});
  const std::string line = out.stream.str();
  EXPECT_TRUE(line.ends_with(
      " INFO assembled exchange count=9 offset=-3 path=\"/tmp/a b.o\" plan_end=0x58024 "
      "rows=[1, 2] seconds=0.25 words=[0x41800003, 0x0]\n"))
      << line;
  EXPECT_EQ(line.find("kez_exchange"), std::string::npos);
  // "YYYY-MM-DD" is ten characters, so the timestamp's 'T' sits at index 10. Neither the level nor
  // the message puts a 'T' earlier.
  EXPECT_EQ(line.find('T'), 10u) << "an ISO time stamp leads the line: " << line;
}

TEST(LogRender, JsonIsOneObjectPerLineWithTypedFields) {
  Captured out(Filter{}, Format::Json);
  out.subscriber.write(Event{Level::Info, "kez_exchange", "assembled \"exchange\"", kFields});
  // An event without fields still produces a line, whose "fields" member is an empty object.
  out.subscriber.write(Event{Level::Info, "kez_exchange", "second", {}});
  std::istringstream lines(out.stream.str());
  std::string first;
  std::string second;
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_TRUE(std::getline(lines, second));
  // Each line must parse alone, so every event is exactly one line.
  const auto event = nlohmann::json::parse(first);
  EXPECT_EQ(event["level"], "INFO");
  EXPECT_EQ(event["message"], "assembled \"exchange\"");
  EXPECT_TRUE(event["timestamp"].is_string());
  EXPECT_FALSE(event.contains("target"));
  EXPECT_EQ(event["fields"]["count"], 9);
  EXPECT_EQ(event["fields"]["offset"], -3);
  EXPECT_EQ(event["fields"]["plan_end"], "0x58024");
  EXPECT_EQ(event["fields"]["rows"], nlohmann::json::array({1, 2}));
  // 0.25 must stay a floating JSON number, not a string or an integer.
  EXPECT_TRUE(event["fields"]["seconds"].is_number_float());
  EXPECT_EQ(event["fields"]["seconds"], 0.25);
  EXPECT_EQ(event["fields"]["words"], nlohmann::json::array({"0x41800003", "0x0"}));
  EXPECT_EQ(nlohmann::json::parse(second)["message"], "second");
  EXPECT_EQ(first.find("kez_exchange"), std::string::npos);
}

TEST(LogRender, FilterDecidesPerTarget) {
  // Dereferences the parse result, since this string is known to parse.
  Captured out(*Filter::parse("info,kez_runtime=debug"), Format::Text);
  out.subscriber.write(Event{Level::Debug, "kez_runtime", "kept", {}});
  out.subscriber.write(Event{Level::Debug, "kez_compiler", "dropped", {}});
  // kez_runtime allows Debug but not Trace, so only the first event of the three appears.
  out.subscriber.write(Event{Level::Trace, "kez_runtime", "dropped too", {}});
  const std::string text = out.stream.str();
  EXPECT_NE(text.find("DEBUG kept"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(LogRender, InvalidUtf8DoesNotBreakJsonOutput) {
  Captured out(Filter{}, Format::Json);
  out.subscriber.write(Event{Level::Info, "kez_elf", "path", {{"source", "bad\xff"}}});
  // The 0xFF byte is replaced during the dump, so the whole output still parses as JSON.
  EXPECT_TRUE(nlohmann::json::accept(out.stream.str()));
}

}  // namespace
}  // namespace kez::log
