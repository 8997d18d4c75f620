/*
 * Checks the checked arithmetic, narrowing and alignment helpers at the exact edges of their
 * types. Each helper returns nullopt when the result does not fit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "kez/base/checked.hpp"

namespace kez::base {
namespace {

constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();

TEST(Checked, ArithmeticDetectsOverflowAtTheBoundary) {
  EXPECT_EQ(checked_add<std::uint32_t>(kU32Max - 1, 1), kU32Max);
  EXPECT_EQ(checked_add<std::uint32_t>(kU32Max, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint32_t>(0, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::int32_t>(-5, 3), -8);
  // 0x10000 times 0xFFFF is 0xFFFF0000, which fits; 0x10000 squared is 2^32, one past the maximum.
  EXPECT_EQ(checked_mul<std::uint32_t>(0x10000, 0xFFFF), 0xFFFF0000u);
  EXPECT_EQ(checked_mul<std::uint32_t>(0x10000, 0x10000), std::nullopt);
}

TEST(Checked, NarrowingKeepsOnlyRepresentableValues) {
  EXPECT_EQ(checked_narrow<std::uint16_t>(std::uint64_t{0xFFFF}), 0xFFFF);
  EXPECT_EQ(checked_narrow<std::uint16_t>(std::uint64_t{0x10000}), std::nullopt);
  EXPECT_EQ(checked_narrow<std::uint32_t>(-1), std::nullopt);
  // 0x80000000 is one more than INT32_MAX, so it cannot narrow to int32.
  EXPECT_EQ(checked_narrow<std::int32_t>(std::uint32_t{0x80000000}), std::nullopt);
}

TEST(Checked, AlignUpRoundsToThePowerOfTwo) {
  // 0x58001 rounds up to the next multiple of 8, 0x58008; an already aligned value stays.
  EXPECT_EQ(align_up<std::uint32_t>(0x58001, 8), 0x58008u);
  EXPECT_EQ(align_up<std::uint32_t>(0x58008, 8), 0x58008u);
  EXPECT_EQ(align_up<std::uint32_t>(0, 64), 0u);
  EXPECT_EQ(align_up<std::uint32_t>(7, 1), 7u);
  // kU32Max - 7 is 0xFFFFFFF8, already aligned. One more would round up to 2^32, which overflows.
  EXPECT_EQ(align_up<std::uint32_t>(kU32Max - 7, 8), kU32Max - 7);
  EXPECT_EQ(align_up<std::uint32_t>(kU32Max - 6, 8), std::nullopt);
}

}  // namespace
}  // namespace kez::base
