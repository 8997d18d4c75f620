#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "../src/fabric_timing.hpp"

namespace kez::sim {
namespace {

struct Pair {
  std::uint32_t source;
  std::uint32_t destination;
  std::int32_t expected;
};

TEST(FabricTiming, RouteDisplacement) {
  // Neighbours in a group of four, and the next group.
  for (const auto& pair : {Pair{0, 2, 2}, Pair{2, 0, 1}, Pair{0, 4, 7}}) {
    EXPECT_EQ(route_displacement(pair.source, pair.destination), pair.expected)
        << pair.source << " -> " << pair.destination;
  }
}

TEST(FabricTiming, TimeToMultiplexer) {
  // Within a group, across columns, into the mirrored half and across rows.
  for (const auto& pair :
       {Pair{0, 2, -28}, Pair{2, 0, -29}, Pair{0, 9, -23}, Pair{0, 32, -4}, Pair{32, 53, 20}}) {
    EXPECT_EQ(time_to_mux(pair.source, pair.destination), pair.expected)
        << pair.source << " -> " << pair.destination;
  }
}

TEST(FabricTiming, DirectionFollowsTheSignOfTheDisplacement) {
  EXPECT_EQ(route_direction(0, 2), 1U);
  // A destination behind the sender, or on the sender's own position.
  for (std::uint32_t destination = 0; destination < kTileCount; ++destination) {
    const auto displacement = route_displacement(1400, destination);
    EXPECT_EQ(route_direction(1400, destination), displacement >= 1 ? 1U : 2U) << destination;
  }
}

// The route delay written out again from the card's description, step by
// step, and held against the card's over every pair of its tiles; the largest
// delay bounds how long the card keeps a sent word.
TEST(FabricTiming, TimeToMultiplexerOfEveryPairFollowsTheFormula) {
  const auto column = [](std::int32_t raw) { return raw <= 7 ? raw : raw ^ 0xF; };
  const auto edge = [](std::int32_t raw) { return raw <= 7 ? raw * 4 : (raw * 4) ^ 0x3C; };
  const auto displacement = [&](std::int32_t s, std::int32_t d) {
    const std::int32_t s_raw = (s >> 2) & 0xF;
    const std::int32_t d_raw = (d >> 2) & 0xF;
    const std::int32_t s_mux = column(s_raw) + ((s_raw >> 3) ^ (s & 1));
    const std::int32_t base = (column(d_raw) - s_mux) * 6;
    const std::int32_t lane = d & 3;
    const std::int32_t half = d_raw >> 3;
    if (lane <= 1) {
      return half == lane ? base + 1 : base + 5;
    }
    return half == (d & 1) ? base + 2 : base + 4;
  };
  const auto formula = [&](std::int32_t s, std::int32_t d) {
    const std::int32_t s_raw = (s >> 2) & 0xF;
    const std::int32_t d_raw = (d >> 2) & 0xF;
    const std::int32_t s_low = (s >> 2) & 7;
    const std::int32_t route = displacement(s, d);
    const std::int32_t local = ((s >> 2) & 8) | ((s >> 3) & 3);
    const std::int32_t crossing = local - d_raw + ((s_low >> 1) ^ 3);
    const bool same_region = ((s ^ d) & 0x20) == 0;
    const std::int32_t turn = same_region ? s_low + 1 : 16 - s_low;
    const std::int32_t groups = 2 * (((s >> 6) & 0x1F) - ((d >> 6) & 0x1F));
    return crossing + edge(s_raw) + turn - edge(d_raw) + groups + std::abs(route) - 34;
  };
  std::int32_t largest = formula(0, 0);
  std::uint64_t differing = 0;
  for (std::int32_t source = 0; source < static_cast<std::int32_t>(kTileCount); ++source) {
    for (std::int32_t destination = 0; destination < static_cast<std::int32_t>(kTileCount);
         ++destination) {
      const std::int32_t expected = formula(source, destination);
      largest = std::max(largest, expected);
      if (time_to_mux(static_cast<std::uint32_t>(source),
                      static_cast<std::uint32_t>(destination)) != expected) {
        ADD_FAILURE_AT(__FILE__, __LINE__) << source << " -> " << destination;
        if (++differing == 10) {
          return;
        }
      }
    }
  }
  EXPECT_EQ(kMaxTimeToMux, largest);
}

}  // namespace
}  // namespace kez::sim
