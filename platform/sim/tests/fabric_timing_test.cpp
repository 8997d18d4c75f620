#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kez::sim
