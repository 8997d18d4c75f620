/*
 * Pins hex output: zero prints as 0x0, letters are lowercase, and there is no padding.
 */
#include <gtest/gtest.h>

#include "kez/base/hex.hpp"

namespace kez::base {
namespace {

TEST(Hex, LowerCaseWithPrefixAndNoLeadingZeros) {
  EXPECT_EQ(hex(0), "0x0");
  EXPECT_EQ(hex(0x58180), "0x58180");
  EXPECT_EQ(hex(0xABCDEF), "0xabcdef");
  // All sixteen digits appear only because the value needs them.
  EXPECT_EQ(hex(0xFFFFFFFFFFFFFFFFull), "0xffffffffffffffff");
}

}  // namespace
}  // namespace kez::base
