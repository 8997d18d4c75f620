/*
 * Tests of the K910 topology: the logical-to-physical tile map, range and count checks, and the
 * instruction rows that point_to_point and multicast build for a sender and its receivers. Each
 * test plans through a Topology from Topology::k910() and compares whole ExchangeRow values, or
 * single words, against words built with encode_send, delay, delay_pic, delay_xpic and send_off.
 * Timing rests on time_to_mux between physical tiles: the sender waits so that the first word
 * reaches the mux at a fixed cycle, and the receivers' rows start from that cycle. The error tests
 * pin the order of the checks, since the first failing check decides the error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kez/exchange/instructions.hpp"
#include "kez/exchange/timing.hpp"
#include "kez/exchange/topology.hpp"

namespace kez::exchange {
namespace {

// Fixture that gives each test a K910 topology of its own.
class TopologyTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no test sees another's topology.
  Topology topology = Topology::k910();
};

// Spot-checks the map for a few tiles, then proves it is a bijection over 1472 tiles: the table
// sorted must read 0..1471, and physical_to_logical must invert every entry.
TEST(K910MapTest, KnownTilesAndBijection) {
  // Pairs of (logical, physical); 45 -> 1410 but 46 -> 1409, so the map is not monotonic.
  const std::pair<std::uint16_t, std::uint16_t> known[] = {
      {0, 0}, {1, 2}, {2, 64}, {45, 1410}, {46, 1409}, {47, 1411}, {91, 3}, {92, 4}, {1471, 63},
  };
  for (const auto& [logical, physical] : known) {
    EXPECT_EQ(k910_logical_to_physical(logical), physical) << logical;
  }
  const Topology topology = Topology::k910();
  // Asserted, not expected, so that the indexing up to 1471 below stays in bounds.
  ASSERT_EQ(topology.tile_count(), 1472U);
  // A permutation of 0..1471 sorts to the identity, so any duplicate or gap fails at the first
  // index where it shows.
  std::vector<std::uint16_t> sorted = topology.logical_to_physical;
  std::sort(sorted.begin(), sorted.end());
  for (std::uint16_t i = 0; i < 1472; ++i) {
    ASSERT_EQ(sorted[i], i);
  }
  for (std::uint16_t logical = 0; logical < 1472; ++logical) {
    ASSERT_EQ(k910_physical_to_logical(k910_logical_to_physical(logical)), logical);
  }
  // Both the first number past the map and the largest 32-bit value give nullopt.
  EXPECT_EQ(k910_physical_to_logical(1472), std::nullopt);
  EXPECT_EQ(k910_physical_to_logical(0xFFFFFFFF), std::nullopt);
}

// physical() returns an expected: the physical tile for a logical tile below 1472, otherwise a
// Tile error that carries the number it was given.
TEST_F(TopologyTest, PhysicalChecksTheRange) {
  EXPECT_EQ(topology.physical(45), 1410);
  EXPECT_EQ(topology.physical(1471), 63);
  // The expected converts to false when it holds an error.
  ASSERT_FALSE(topology.physical(1472));
  EXPECT_EQ(topology.physical(1472).error().message(), "logical tile 1472 is out of range");
  EXPECT_EQ(topology.physical(0xFFFF).error(), ExchangeError{ExchangeError::Tile{0xFFFF}});
}

// Valid counts are 1 to 4148 inclusive; each neighbour outside fails with a Count error that
// carries the value.
TEST(ValidateCountTest, Bounds) {
  EXPECT_TRUE(validate_count(1));
  EXPECT_TRUE(validate_count(4148));
  EXPECT_EQ(validate_count(0).error(), ExchangeError{ExchangeError::Count{0}});
  EXPECT_EQ(validate_count(4149).error().message(), "exchange count 4149 is outside 1..=4148");
}

TEST_F(TopologyTest, PointToPointSingleWord) {
  // Logical 0 -> physical 0, logical 1 -> physical 2: time_to_mux -28, so the
  // send waits 139 + 1 cycles and its word arrives at cycle 112.
  const auto plan = topology.point_to_point(0, 1, 1);
  // Asserted so that the rows below are never read from an error.
  ASSERT_TRUE(plan) << plan.error().message();
  // Sync, one timed word, the send, the return, then zeros to the row's end.
  const ExchangeRow sender{kSyncExchange, 0x40A0008B, 0x78000001, kReturnM10, 0, 0, 0, 0, 0};
  // A point-to-point receiver row holds a 1 ahead of its sync word; the multicast receiver rows
  // below start with the sync itself.
  const ExchangeRow receiver{1,          kSyncExchange, 0x641C0000, 0x64000640, 0x61900000,
                             0x40A00005, kReturnM10,    0,          0};
  EXPECT_EQ(plan->sender, sender);
  EXPECT_EQ(plan->receiver, receiver);
}

// Words 3 to 5 of the receiver row follow the count. Below 52 the xpic word comes first with count
// - 1, the pic word holds 53 - count and the delay is count + 4 (count 51: 50, 2, 55). From 52 on,
// the pic word leads with min(count, 53), the xpic word holds max(count - 53, 0) and the delay
// stays at 56 (count 4148: 53, 4095, 56).
TEST_F(TopologyTest, PointToPointReceiverRowByCount) {
  // Logical 2 is physical 64 (group 1): receiver phase 2.
  struct Case {
    std::uint32_t count;
    // Expected words 3 to 5; words 0 to 2 and 6 are the same for every count.
    std::uint32_t w3, w4, w5;
  };
  const Case cases[] = {
      {1, delay_xpic(0, 0, 0x640), delay_pic(52, 0, 0), delay(5)},
      {51, delay_xpic(50, 0, 0x640), delay_pic(2, 0, 0), delay(55)},
      {52, delay_pic(52, 0, 0), delay_xpic(0, 0, 0x640), delay(56)},
      {53, delay_pic(53, 0, 0), delay_xpic(0, 0, 0x640), delay(56)},
      {4148, delay_pic(53, 0, 0), delay_xpic(4095, 0, 0x640), delay(56)},
  };
  for (const auto& c : cases) {
    const auto plan = topology.point_to_point(0, 2, c.count);
    ASSERT_TRUE(plan) << c.count;
    const ExchangeRow expected{
        1, kSyncExchange, delay_xpic(112, 0, 0), c.w3, c.w4, c.w5, kReturnM10, 0, 0};
    EXPECT_EQ(plan->receiver, expected) << c.count;
  }
}

// One send word covers at most 64 words: encode_send takes count - 1, so 64 gives 63. Past 64, a
// send_off word follows and carries count - 65, so 65 gives 0 and 4148 gives 4083.
TEST_F(TopologyTest, PointToPointLongSendsAddTheTail) {
  // Logical 0 and 1 sit at physical 0 and 2.
  const std::uint32_t dir = direction(0, 2);
  const auto at64 = topology.point_to_point(0, 1, 64);
  ASSERT_TRUE(at64);
  EXPECT_EQ(at64->sender, (ExchangeRow{kSyncExchange, delay(139), *encode_send(63, dir, 0),
                                       kReturnM10, 0, 0, 0, 0, 0}));
  const auto at65 = topology.point_to_point(0, 1, 65);
  ASSERT_TRUE(at65);
  EXPECT_EQ(at65->sender, (ExchangeRow{kSyncExchange, delay(139), *encode_send(63, dir, 0),
                                       send_off(0, dir, 0), kReturnM10, 0, 0, 0, 0}));
  const auto at4148 = topology.point_to_point(0, 1, 4148);
  ASSERT_TRUE(at4148);
  // Word 0 is the sync, 1 the delay, 2 the first send, so the tail word sits at index 3.
  EXPECT_EQ(at4148->sender[3], send_off(4083, dir, 0));
}

TEST_F(TopologyTest, PointToPointTrailingDelayAndImmediateSend) {
  // Logical 780 is physical 1440; its mux time to physical 0 is 112, the
  // largest on the board: the sender delay is -1 and the send opens the row.
  // Short sends are padded to end at cycle 5.
  ASSERT_EQ(time_to_mux(1440, 0), 112);
  // A receiver's logical tile, the count, and the sender row expected for it.
  struct Case {
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeRow sender;
  };
  // Padding shrinks by one for each extra word: to physical 0, count 1 pads delay(4), count 5 pads
  // delay(0) and count 6 needs none. To physical 2, delay(0) leads because delay(0) still costs
  // one cycle (1 + 111 = 112), and the padding starts one lower: count 1 pads delay(3), count 4
  // pads delay(0).
  const Case cases[] = {
      {0, 1, {kSyncExchange, 0x78000002, delay(4), kReturnM10, 0, 0, 0, 0, 0}},
      {0, 5, {kSyncExchange, *encode_send(4, 2, 0), delay(0), kReturnM10, 0, 0, 0, 0, 0}},
      {0, 6, {kSyncExchange, *encode_send(5, 2, 0), kReturnM10, 0, 0, 0, 0, 0, 0}},
      // Physical 2: mux time 111, sender delay 0.
      {1, 1, {kSyncExchange, delay(0), 0x78000002, delay(3), kReturnM10, 0, 0, 0, 0}},
      {1, 4, {kSyncExchange, delay(0), *encode_send(3, 2, 0), delay(0), kReturnM10, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto plan = topology.point_to_point(780, c.receiver, c.count);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->sender, c.sender) << c.receiver << " " << c.count;
  }
}

TEST_F(TopologyTest, PointToPointFirstWordArrivesAtCycle112) {
  // Every pair of a sample of tiles plans, and the send starts exactly
  // 112 - time_to_mux cycles after the sync.
  for (std::uint16_t s = 0; s < 1472; s += 37) {
    for (std::uint16_t r = 1; r < 1472; r += 41) {
      if (s == r) continue;
      const auto plan = topology.point_to_point(s, r, 4);
      ASSERT_TRUE(plan) << s << "->" << r << ": " << plan.error().message();
      // Sums instruction_advance over the timed words from word 1 up to the first word whose top
      // five bits (mask 0xF8000000) equal 0x78000000; that sum is the send's start cycle.
      std::uint32_t cycle = 0;
      std::size_t i = 1;
      while ((plan->sender[i] & 0xF8000000U) != 0x78000000U) {
        cycle += instruction_advance(plan->sender[i++]);
      }
      // For logical 0 -> 1 this reads 140 + (-28) = 112.
      EXPECT_EQ(static_cast<std::int32_t>(cycle) +
                    time_to_mux(topology.logical_to_physical[s], topology.logical_to_physical[r]),
                112);
    }
  }
}

// The order of the checks is count, distinct endpoints, sender range, count bound, receiver range.
// Tiles 3 and 3 with count 0 give Count, not a duplicate error; 1472 and 1472 give DuplicateTile
// before any range check; 1472 and 1500 name the sender; and count 4149 fails ahead of receiver
// 1500.
TEST_F(TopologyTest, PointToPointChecksInOrder) {
  EXPECT_EQ(topology.point_to_point(3, 3, 0).error(), ExchangeError{ExchangeError::Count{0}});
  EXPECT_EQ(topology.point_to_point(3, 3, 1).error().message(),
            "exchange endpoints must be distinct");
  EXPECT_EQ(topology.point_to_point(1472, 1472, 1).error(),
            ExchangeError{ExchangeError::DuplicateTile{}});
  EXPECT_EQ(topology.point_to_point(1472, 1500, 1).error(),
            ExchangeError{ExchangeError::Tile{1472}});
  EXPECT_EQ(topology.point_to_point(0, 1500, 4149).error(),
            ExchangeError{ExchangeError::Count{4149}});
  EXPECT_EQ(topology.point_to_point(0, 1500, 1).error(), ExchangeError{ExchangeError::Tile{1500}});
}

// With one receiver, the start is 28 = -time_to_mux. delay(27) costs 28 cycles, and that
// receiver's cycle is 28 + (-28) = 0.
TEST_F(TopologyTest, MulticastSingleReceiver) {
  // 0 -> 2 physical: time_to_mux -28, so the start cycle is 28.
  const std::uint16_t receivers[] = {1};
  // Arguments: sender logical tile, receivers, count, start offset.
  const auto plan = topology.multicast(0, receivers, 1, 0);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->sender, (ExchangeRow{kSyncExchange, delay(27), *encode_send(0, 1, 0), kReturnM10,
                                       0, 0, 0, 0, 0}));
  ASSERT_EQ(plan->receivers.size(), 1U);
  // A single word closes the multiplexer behind it like any short receive.
  EXPECT_EQ(plan->receivers[0],
            (ExchangeRow{kSyncExchange, delay_xpic(0, 0, 0), delay_xpic(0, 0, 0x640), 0x61914000,
                         delay(5), kReturnM10, 0, 0, 0}));

  // The first send goes the receiver's way, the long tail always in 3.
  const auto long_plan = topology.multicast(0, receivers, 65, 0);
  ASSERT_TRUE(long_plan);
  // Word 2 is the first send (count 65 - 1 capped at 63) and word 3 its tail, send_off(0).
  EXPECT_EQ(long_plan->sender[2], *encode_send(63, 1, 0));
  EXPECT_EQ(long_plan->sender[3], send_off(0, 3, 0));
}

// Three receivers in an order other than their tile order: each receiver's row must sit at the
// receiver's own index.
TEST_F(TopologyTest, MulticastReceiverRowsFollowTheirOrder) {
  const std::uint16_t receivers[] = {2, 1, 45};
  const std::uint32_t physical[] = {64, 2, 1410};
  const std::uint32_t count = 60;
  const std::uint32_t offset = 7;
  const auto plan = topology.multicast(0, receivers, count, offset);
  ASSERT_TRUE(plan) << plan.error().message();

  // Starts at the largest int32, so that the first mux time always replaces it.
  std::int32_t minimum = 0x7FFFFFFF;
  for (const std::uint32_t p : physical) minimum = std::min(minimum, time_to_mux(0, p));
  // The most negative mux time sets how late the sender may begin, so that no receiver gets a
  // negative cycle; with every mux time positive, the start is just the offset.
  const std::int32_t start = std::max(-minimum, 0) + static_cast<std::int32_t>(offset);

  // delay(n) takes n + 1 cycles, so start - 1 makes the send begin at start.
  EXPECT_EQ(plan->sender[1], delay(static_cast<std::uint32_t>(start - 1)));
  // Count 60 fits in one send (60 - 1 = 59); with these three receivers, the send goes in
  // direction 3.
  EXPECT_EQ(plan->sender[2], *encode_send(59, 3, 0));
  // No tail word, since 60 is at most 64.
  EXPECT_EQ(plan->sender[3], kReturnM10);
  ASSERT_EQ(plan->receivers.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto cycle = static_cast<std::uint32_t>(start + time_to_mux(0, physical[i]));
    // E.g. physical 1410 gives 1410 >> 6 = 22, so phase 44 and a pic word of 95; physical 2 gives
    // phase 0 and 51.
    const std::uint32_t phase = (physical[i] >> 6) * 2;
    const ExchangeRow expected{kSyncExchange,
                               delay_xpic(cycle, 0, 0),
                               delay_pic(phase + 51, 0, 0) | 0x14000,
                               delay_xpic(count - 53, 0, 0x640),
                               delay(56),
                               kReturnM10,
                               0,
                               0,
                               0};
    EXPECT_EQ(plan->receivers[i], expected) << i;
  }
}

// Multicast receiver rows follow the point-to-point pattern by count, but with 0x14000 ORed into
// the pic word.
TEST_F(TopologyTest, MulticastReceiverRowByCount) {
  // Sender logical 1 (physical 2) to logical 2 (physical 64, phase 2).
  const std::uint16_t receivers[] = {2};
  const std::uint32_t source = 2;
  struct Case {
    std::uint32_t count;
    std::vector<std::uint32_t> tail;
  };
  const Case cases[] = {
      {1, {delay_xpic(0, 0, 0x640), delay_pic(52, 0, 0) | 0x14000, delay(5), kReturnM10}},
      {2, {delay_xpic(1, 0, 0x640), delay_pic(51, 0, 0) | 0x14000, delay(6), kReturnM10}},
      {51, {delay_xpic(50, 0, 0x640), delay_pic(2, 0, 0) | 0x14000, delay(55), kReturnM10}},
      {52, {delay_pic(52, 0, 0) | 0x14000, delay_xpic(0, 0, 0x640), delay(56), kReturnM10}},
      {53, {delay_pic(53, 0, 0) | 0x14000, delay_xpic(0, 0, 0x640), delay(56), kReturnM10}},
  };
  for (const auto& c : cases) {
    const auto plan = topology.multicast(1, receivers, c.count, 0);
    ASSERT_TRUE(plan) << c.count;
    const ExchangeRow& row = plan->receivers[0];
    EXPECT_EQ(row[0], kSyncExchange);
    // The low 13 bits of word 1 hold the sender's physical tile, as the third argument of
    // delay_xpic does at the end of this file.
    EXPECT_EQ(row[1] & 0x1FFFU, source) << c.count;
    for (std::size_t i = 0; i < c.tail.size(); ++i) {
      EXPECT_EQ(row[2 + i], c.tail[i]) << c.count << " word " << 2 + i;
    }
    // Every word past the return must be zero.
    for (std::size_t i = 2 + c.tail.size(); i < kRowWords; ++i) {
      EXPECT_EQ(row[i], 0U);
    }
  }
}

// The order is count, sender range, then the receiver set. Empty, holding the sender, repeated or
// out-of-range receivers all give ReceiverSet; unknown tile 1472 among the receivers does not give
// a Tile error.
TEST_F(TopologyTest, MulticastChecksInOrder) {
  const ExchangeError set = ExchangeError::ReceiverSet{};
  const std::vector<std::uint16_t> none;
  const std::vector<std::uint16_t> self = {1, 0};
  const std::vector<std::uint16_t> repeat = {1, 2, 1};
  const std::vector<std::uint16_t> unknown = {1, 1472};
  EXPECT_EQ(topology.multicast(0, none, 0, 0).error(), ExchangeError{ExchangeError::Count{0}});
  EXPECT_EQ(topology.multicast(1472, none, 1, 0).error(), ExchangeError{ExchangeError::Tile{1472}});
  EXPECT_EQ(topology.multicast(0, none, 1, 0).error(), set);
  EXPECT_EQ(topology.multicast(0, self, 1, 0).error(), set);
  EXPECT_EQ(topology.multicast(0, repeat, 1, 0).error(), set);
  EXPECT_EQ(topology.multicast(0, unknown, 1, 0).error().message(),
            "invalid multicast receiver set");
}

// The start cycle must fit in 4095. Offset 4067 on the natural start 28 gives 4095, so the sender
// delay is 4094 and the receiver's cycle is 4095 - 28 = 4067. Offset 4068 and the largest 32-bit
// offset both fail.
TEST_F(TopologyTest, MulticastStartCycleLimit) {
  const std::uint16_t receivers[] = {1};
  // natural start 28 for 0 -> 1: 28 + 4067 = 4095 is the last encodable start.
  const auto last = topology.multicast(0, receivers, 1, 4067);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->sender[1], delay(4094));
  EXPECT_EQ(last->receivers[0][1], delay_xpic(4095 - 28, 0, 0));
  for (const std::uint32_t offset : {4068U, 0xFFFFFFFFU}) {
    const auto plan = topology.multicast(0, receivers, 1, offset);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), "exchange schedule is not encodable: multicast start cycle");
  }
}

TEST_F(TopologyTest, MulticastStartingAtCycleZeroSendsAtOnce) {
  // Physical 1410 reaches physical 0 with mux time 15: the start cycle is 0,
  // the sender delay -1, and the send is the row's first timed word.
  ASSERT_EQ(time_to_mux(1410, 0), 15);
  const std::uint16_t receivers[] = {0};
  // Count 8 sends at once with encode_send(7) and needs no padding; count 1 pads delay(4) after
  // its send, as the point-to-point short sends do.
  const auto eight = topology.multicast(45, receivers, 8, 0);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->sender, (ExchangeRow{kSyncExchange, *encode_send(7, direction(1410, 0), 0),
                                        kReturnM10, 0, 0, 0, 0, 0, 0}));
  // Cycle 0 + 15 = 15, and the sender's physical tile 1410 appears as the source.
  EXPECT_EQ(eight->receivers[0][1], delay_xpic(15, 0, 1410));
  const auto one = topology.multicast(45, receivers, 1, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->sender, (ExchangeRow{kSyncExchange, *encode_send(0, direction(1410, 0), 0),
                                      delay(4), kReturnM10, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kez::exchange
