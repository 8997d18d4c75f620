/*
 * Tests how tracing_config derives the log filter (first argument) and the output format (second
 * argument) from optional variable values, and checks that init_tracing installs the process-wide
 * subscriber only once.
 */
#include "kez/runtime/tracing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace kez::runtime {
namespace {

const log::Filter kInfo{};

TEST(TracingConfig, FormatIsJsonOnlyForExactlyJson) {
  struct Case {
    std::optional<std::string_view> variable;
    log::Format expected;
  };
  // Only the exact lowercase "json" selects JSON; other casing, a trailing space, empty and unset
  // all give text.
  for (const auto& [variable, expected] :
       {Case{std::nullopt, log::Format::Text}, Case{"json", log::Format::Json},
        Case{"JSON", log::Format::Text}, Case{"json ", log::Format::Text},
        Case{"", log::Format::Text}}) {
    EXPECT_EQ(tracing_config(std::nullopt, variable).format, expected)
        << (variable ? *variable : "unset");
  }
}

TEST(TracingConfig, FilterFallsBackToInfo) {
  EXPECT_EQ(tracing_config(std::nullopt, std::nullopt).filter, kInfo);
  // One bad directive discards the whole string rather than keeping its valid part.
  EXPECT_EQ(tracing_config("kez_runtime=debug,bogus=", std::nullopt).filter, kInfo);
  EXPECT_EQ(tracing_config("\xff\xfe", std::nullopt).filter, kInfo);
  const auto filter = tracing_config("info,kez_runtime=debug", std::nullopt).filter;
  EXPECT_TRUE(filter.enabled("kez_runtime", log::Level::Debug));
  EXPECT_FALSE(filter.enabled("kez_driver", log::Level::Debug));
}

// The installed subscriber is process-wide, so the whole life cycle is one test.
TEST(InitTracing, InstallsFromTheEnvironmentOnceAndWritesToStandardOutput) {
  ASSERT_EQ(setenv("SPDLOG_LEVEL", "info,kez_runtime=debug", 1), 0);
  ASSERT_EQ(setenv("KEZ_LOG_FORMAT", "json", 1), 0);
  init_tracing();
  ASSERT_EQ(setenv("KEZ_LOG_FORMAT", "text", 1), 0);
  ASSERT_EQ(setenv("SPDLOG_LEVEL", "off", 1), 0);
  init_tracing();  // keeps the first configuration

  constexpr log::Target runtime{"kez_runtime"};
  constexpr log::Target compiler{"kez_compiler"};
  testing::internal::CaptureStdout();
  // Only this event passes the filter: kez_runtime is at debug while kez_compiler stays at info.
  // The capture therefore holds a single JSON object that parses whole.
  runtime.debug("packed device exchange plans", {{"plan_end", log::Hex{0x58024}}});
  compiler.debug("composed exchange programs");
  const std::string out = testing::internal::GetCapturedStdout();

  const auto event = nlohmann::json::parse(out);
  EXPECT_EQ(event["message"], "packed device exchange plans");
  EXPECT_EQ(event["fields"]["plan_end"], "0x58024");
  EXPECT_EQ(event["level"], "DEBUG");
  // Unset afterwards so the rest of the process does not see these values.
  unsetenv("SPDLOG_LEVEL");
  unsetenv("KEZ_LOG_FORMAT");
}

}  // namespace
}  // namespace kez::runtime
