/*
 * Checks CompileError messages and causes: each kind prefixes its text, fmt formatting yields the
 * same string, memory and graph errors hold no cause, and an ExchangeError converted implicitly is
 * kept as the cause and takes part in equality.
 */
#include "kez/compiler/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kez::compiler {
namespace {

TEST(CompileError, DisplaysEachVariantWithItsPrefix) {
  const auto memory = CompileError::memory("missing home allocation for tensor 7 on tile 3");
  EXPECT_EQ(memory.message(),
            "SRAM allocation failed: missing home allocation for tensor 7 on tile 3");
  EXPECT_EQ(fmt::format("{}", memory), memory.message());
  EXPECT_EQ(memory.cause_as<exchange::ExchangeError>(), nullptr);
  EXPECT_EQ(memory.cause(), std::nullopt);

  const auto graph = CompileError::graph("invalid exchange transfer");
  EXPECT_EQ(graph.message(), "invalid graph: invalid exchange transfer");
  EXPECT_EQ(graph.cause_as<exchange::ExchangeError>(), nullptr);
}

TEST(CompileError, WrapsExchangeErrorsAsTheirCause) {
  const exchange::ExchangeError count{exchange::ExchangeError::Count{0}};
  const CompileError error = count;  // implicit, as inside the lowering
  EXPECT_EQ(error.message(), "exchange lowering failed: exchange count 0 is outside 1..=4148");
  ASSERT_NE(error.cause_as<exchange::ExchangeError>(), nullptr);
  EXPECT_EQ(*error.cause_as<exchange::ExchangeError>(), count);
  EXPECT_EQ(error.cause(), count.message());
  // Same kind with a different count: the errors differ, so the cause is part of the comparison.
  EXPECT_NE(error, CompileError(exchange::ExchangeError{exchange::ExchangeError::Count{1}}));
}

}  // namespace
}  // namespace kez::compiler
