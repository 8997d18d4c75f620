/*
 * Checks Filter::parse and Filter::enabled. A bare level sets the default and target=level
 * overrides it for that exact target. A later directive for the same target wins, blanks around
 * directives are ignored, and any malformed piece rejects the whole string.
 */
#include <gtest/gtest.h>

#include "kez/base/log_subscriber.hpp"

namespace kez::log {
namespace {

TEST(LogFilter, ParsesDefaultAndPerTargetLevels) {
  const auto filter = Filter::parse("info,kez_runtime=debug");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->default_level, Level::Info);
  EXPECT_TRUE(filter->enabled("kez_runtime", Level::Debug));
  EXPECT_FALSE(filter->enabled("kez_runtime", Level::Trace));
  // kez_compiler has no directive, so the info default applies and Debug is dropped.
  EXPECT_FALSE(filter->enabled("kez_compiler", Level::Debug));
  EXPECT_TRUE(filter->enabled("kez_compiler", Level::Info));
}

TEST(LogFilter, LaterDirectiveForATargetWinsAndOffSilences) {
  // Blanks around each directive are trimmed. The second kez_elf entry overrides the first, so Off
  // silences even Info.
  const auto filter = Filter::parse("trace, kez_elf=debug ,kez_elf=off");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled("kez_driver", Level::Trace));
  EXPECT_FALSE(filter->enabled("kez_elf", Level::Info));
}

TEST(LogFilter, RejectsAnyMalformedDirective) {
  // In order, these are rejected for: empty, blank, unknown level, unknown level after a target,
  // empty target, empty directive, blank inside a target, and an uppercase name.
  for (const char* text : {"", "  ", "loud", "info,kez_runtime=loud", "info,=debug", "info,,debug",
                           "kez runtime=debug", "INFO"}) {
    EXPECT_EQ(Filter::parse(text), std::nullopt) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace kez::log
