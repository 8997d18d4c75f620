#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/trace.hpp"
#include "kez/sim/card.hpp"

namespace kez::sim {
namespace {

std::vector<std::uint32_t> selected(const std::vector<bool>& flags) {
  std::vector<std::uint32_t> tiles;
  for (std::uint32_t tile = 0; tile < flags.size(); ++tile) {
    if (flags[tile]) {
      tiles.push_back(tile);
    }
  }
  return tiles;
}

TEST(TraceTiles, ListsAndRangesSelectTheirTiles) {
  const auto tiles = parse_trace_tiles(" 0-3, 17 ,1470 - 1471,2");
  ASSERT_TRUE(tiles) << tiles.error();
  EXPECT_EQ(selected(*tiles), (std::vector<std::uint32_t>{0, 1, 2, 3, 17, 1470, 1471}));
  const auto all = parse_trace_tiles("all");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(selected(*all).size(), 1472U);
  const auto one = parse_trace_tiles("5-5");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(selected(*one), (std::vector<std::uint32_t>{5}));
}

TEST(TraceTiles, MistakesNameTheEntry) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"0-3,1472", "1472: not a physical tile below 1472"},
      {"1400-1500", "1400-1500: not a physical tile below 1472"},
      {"9-3", "9-3: the range runs backwards"},
      {"3,x", "x: not a tile number or range (e.g. 0-3,17,1400-1471 or all)"},
      {"-4", "-4: not a tile number or range (e.g. 0-3,17,1400-1471 or all)"},
      {"1-2-3", "1-2-3: not a tile number or range (e.g. 0-3,17,1400-1471 or all)"},
      {"+7", "+7: not a tile number or range (e.g. 0-3,17,1400-1471 or all)"},
      {"99999999999", "99999999999: not a tile number or range (e.g. 0-3,17,1400-1471 or all)"},
      {"1,,2", "empty entry; name tiles as 0-3,17,1400-1471 or all"},
      {"1,", "empty entry; name tiles as 0-3,17,1400-1471 or all"},
      {"all,3", "all: not a tile number or range (e.g. 0-3,17,1400-1471 or all)"},
  };
  for (const auto& mistake : cases) {
    SCOPED_TRACE(mistake.text);
    const auto tiles = parse_trace_tiles(mistake.text);
    ASSERT_FALSE(tiles);
    EXPECT_EQ(tiles.error(), mistake.error);
    EXPECT_EQ(trace_tiles_error(mistake.text), mistake.error);
  }
}

TEST(TraceTiles, ABlankValueCountsAsUnset) {
  EXPECT_EQ(trace_tiles_error(""), std::nullopt);
  EXPECT_EQ(trace_tiles_error(" \t"), std::nullopt);
}

}  // namespace
}  // namespace kez::sim
