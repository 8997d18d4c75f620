// Tile memory: pages exist only once something other than zero is stored,
// and clearing bytes leaves absent pages absent.

#include "../src/tile_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kez::sim {
namespace {

TEST(TileMemory, ZerosMakeNoPagesAndClearOnlyWhatIsThere) {
  PageArena arena;
  TileMemory memory(arena);
  const std::vector<std::uint8_t> zeros(6000, 0);
  ASSERT_TRUE(memory.write_bytes(0x4C010, zeros));
  EXPECT_EQ(memory.resident_pages(), 0U);

  // Bytes across a page boundary, then cleared in part.
  std::vector<std::uint8_t> bytes(16, 0xAB);
  ASSERT_TRUE(memory.write_bytes(0x4CFF8, bytes));
  EXPECT_EQ(memory.resident_pages(), 2U);
  ASSERT_TRUE(memory.clear_bytes(0x4CFFC, 8));
  EXPECT_EQ(memory.load(0x4CFF8), 0xABABABABU);
  EXPECT_EQ(memory.load(0x4CFFC), 0U);
  EXPECT_EQ(memory.load(0x4D000), 0U);
  EXPECT_EQ(memory.load(0x4D004), 0xABABABABU);
  ASSERT_TRUE(memory.clear_bytes(0x60000, 0x10000));  // absent pages stay absent
  EXPECT_EQ(memory.resident_pages(), 2U);

  // Outside the memory: refused, nothing written.
  EXPECT_FALSE(memory.write_bytes(0xE7FFC, bytes));
  EXPECT_FALSE(memory.clear_bytes(0xE7FFC, 8));
  EXPECT_FALSE(memory.clear_bytes(0x4BFFC, 4));
  EXPECT_TRUE(memory.clear_bytes(0xE8000, 0));
  EXPECT_EQ(memory.resident_pages(), 2U);
}

}  // namespace
}  // namespace kez::sim
