/*
 * Tests exchange lowering end to end and the slot helpers behind it. Schedules hold one exchange
 * phase on 1472 tiles and are lowered against Topology::k910; the tests check that transfers merge
 * into multicasts, that the colouring matches a plain all-pairs scan on random inputs, that relays
 * follow what they forward, the exact words emitted per tile, and the message of the first failing
 * check.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "kez/compiler/exchange_slots.hpp"
#include "kez/compiler/schedule.hpp"

namespace kez::compiler {
namespace {

using Words = std::vector<std::uint32_t>;

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return Allocation{AllocationKind::home(), TensorId{tensor}, tile, address, size, 0,
                    kUnboundedLifetime};
}

// Staging buffers here live exactly through their own phase, from `phase` to `phase + 1`.
Allocation staging(std::size_t phase, std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint32_t size) {
  return Allocation{
      AllocationKind::staging(phase), TensorId{tensor}, tile, address, size, phase, phase + 1};
}

// A schedule of one exchange phase on 1472 tiles holding the given transfers and allocations.
Schedule one_exchange(std::vector<Transfer> transfers, std::vector<Allocation> allocations) {
  Schedule schedule;
  schedule.tile_count = 1472;
  schedule.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
  schedule.allocations = std::move(allocations);
  return schedule;
}

// Tile 0 multicasts 64 words to 736 and 274; 736 relays them to 1286.
Schedule relay_schedule() {
  const TensorId t{2944};
  return one_exchange({{t, 256, 0, 736}, {t, 256, 0, 274}, {t, 256, 736, 1286}},
                      {home(2944, 0, 0x61000, 256), staging(0, 2944, 736, 0x53000, 256),
                       staging(0, 2944, 274, 0x53000, 256), staging(0, 2944, 1286, 0x53000, 256)});
}

// Lowers against Topology::k910 unless told otherwise and gives "ok" or the error message.
std::string lowering_error(const Schedule& schedule,
                           const exchange::Topology& topology = exchange::Topology::k910()) {
  const auto lowered = schedule.lower_exchanges(topology);
  return lowered ? std::string("ok") : lowered.error().message();
}

TEST(ExchangeLowering, ComposesTheRelayedMulticastWordForWord) {
  const auto lowered = relay_schedule().lower_exchanges(exchange::Topology::k910());
  ASSERT_TRUE(lowered) << lowered.error().message();
  ASSERT_EQ(lowered->size(), 1U);
  const auto& phase = lowered->front();
  EXPECT_EQ(phase.phase, 0U);
  EXPECT_EQ(phase.cost, (ExchangeCost{284, 128, 1}));
  ASSERT_EQ(phase.epochs.size(), 1U);
  const auto& epoch = phase.epochs.front();
  EXPECT_EQ(epoch.cost, phase.cost);

  ASSERT_EQ(epoch.groups.size(), 2U);
  EXPECT_EQ(epoch.groups[0].source_tile, 0U);
  // Destinations come back sorted and without duplicates, whatever order the transfers listed them
  // in.
  EXPECT_EQ(epoch.groups[0].destination_tiles, (std::vector<std::uint16_t>{274, 736}));
  EXPECT_EQ(epoch.groups[0].addressing, ExchangeAddressing::Absolute);
  EXPECT_EQ(epoch.groups[0].receivers.size(), 2U);
  // The relay group comes after the group feeding tile 736, since tile 736 holds nothing before
  // the phase.
  EXPECT_EQ(epoch.groups[1].source_tile, 736U);
  EXPECT_EQ(epoch.groups[1].destination_tiles, (std::vector<std::uint16_t>{1286}));
  EXPECT_EQ(epoch.groups[1].tensor, TensorId{2944});
  EXPECT_EQ(epoch.groups[1].bytes, 256U);

  const std::map<std::uint16_t, Words> expected{
      {0, {0x41800003, 0x40A00016, 0x7FEC2003, 0x40A000C4, 0x43A00000}},
      {274, {0x41800003, 0x64000000, 0x61994C00, 0x6402C640, 0x40A00038, 0x40A000A1, 0x43A00000}},
      {736,
       {0x41800003, 0x6404C000, 0x61994C00, 0x6402C640, 0x40A00038, 0x40A00000, 0x7FEA6002,
        0x40A0004D, 0x43A00000}},
      {1286, {0x41800003, 0x40A0008D, 0x64050020, 0x61994C00, 0x6402C640, 0x40A00038, 0x43A00000}},
  };
  // Each touched tile's row is compared word for word against its expected encoding.
  EXPECT_EQ(epoch.tile_rows, expected);
  EXPECT_EQ(epoch.row_for(736), expected.at(736));
  // A tile that no transfer touches still gets a row, the same nine words long as tile 736's.
  EXPECT_EQ(epoch.row_for(5), (Words{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));
}

// An exchange phase with no transfers and one built empty both lower to an entry with no epochs,
// and the compute phase between them gets none, so the entries keep schedule indices 0 and 2.
TEST(ExchangeLowering, PhasesWithoutTransfersHaveNoEpochAndZeroCost) {
  Schedule schedule = one_exchange({}, {});
  schedule.phases.push_back(Phase{Phase::Compute{OpId{1}, {}}});
  schedule.phases.push_back(Phase{Phase::Exchange{}});
  const auto lowered = schedule.lower_exchanges(exchange::Topology::k910());
  ASSERT_TRUE(lowered);
  ASSERT_EQ(lowered->size(), 2U);
  EXPECT_EQ((*lowered)[0].phase, 0U);
  EXPECT_EQ((*lowered)[1].phase, 2U);
  for (const auto& phase : *lowered) {
    EXPECT_TRUE(phase.epochs.empty());
    EXPECT_EQ(phase.cost, ExchangeCost{});
  }
}

TEST(ExchangeLowering, GroupsSameDataFromOneSourceIntoOneMulticast) {
  const TensorId t{7};
  const auto same = one_exchange(
      {{t, 8, 0, 736}, {t, 8, 0, 274}},
      {home(7, 0, 0x61000, 8), staging(0, 7, 736, 0x53000, 8), staging(0, 7, 274, 0x53000, 8)});
  const auto lowered = same.lower_exchanges(exchange::Topology::k910());
  ASSERT_TRUE(lowered);
  const auto& epoch = lowered->front().epochs.front();
  ASSERT_EQ(epoch.groups.size(), 1U);
  EXPECT_EQ(epoch.groups[0].destination_tiles, (std::vector<std::uint16_t>{274, 736}));
  // The 8-byte tensor counts once for the multicast, two words, not once per receiver.
  EXPECT_EQ(lowered->front().cost.payload_words, 2U);

  // Different sizes make two groups; they share their source, so they get two
  // slots, and on an otherwise equal key the later group is coloured first.
  const std::vector<Transfer> split{{t, 4, 0, 736}, {t, 8, 0, 274}};
  const auto groups = group_transfers(split);
  ASSERT_EQ(groups.size(), 2U);
  // Both groups have source 0, tensor 7, saturation 0 and degree 1, so the full tie goes to the
  // later index: group 1 takes colour 0 and group 0 colour 1.
  EXPECT_EQ(colour_groups(groups), (std::vector<std::uint32_t>{1, 0}));
  const auto two = one_exchange(split, {home(7, 0, 0x61000, 8), staging(0, 7, 736, 0x53000, 4),
                                        staging(0, 7, 274, 0x53000, 8)});
  const auto lowered_two = two.lower_exchanges(exchange::Topology::k910());
  ASSERT_TRUE(lowered_two) << lowered_two.error().message();
  const auto& groups_two = lowered_two->front().epochs.front().groups;
  ASSERT_EQ(groups_two.size(), 2U);
  // Both sources hold their data, so slots run in colour order and the 8-byte group of colour 0
  // comes first; payload is 1 + 2 = 3 words.
  EXPECT_EQ(groups_two[0].bytes, 8U);
  EXPECT_EQ(groups_two[1].bytes, 4U);
  EXPECT_EQ(lowered_two->front().cost.payload_words, 3U);
}

TEST(ExchangeSlots, ColouringPrefersSaturationThenDegreeThenLowerSourceThenTensor) {
  // 0->1 and 1->4 share tile 1; 2->3 and 5->6 are free. The tied pair is
  // resolved by the lower source, its neighbour then is the most saturated;
  // among the free groups the lower source goes first; both get colour 0.
  const std::vector<PendingGroup> groups{{5, TensorId{1}, 4, {6}},
                                         {1, TensorId{2}, 4, {4}},
                                         {0, TensorId{3}, 4, {1}},
                                         {2, TensorId{0}, 4, {3}}};
  // Trace: groups 1 and 2 tie on saturation 0 and degree 1, group 2's source 0 wins and takes
  // colour 0; group 1 then has saturation 1 and takes colour 1; group 3 (source 2) goes before
  // group 0 (source 5), both taking 0.
  EXPECT_EQ(colour_groups(groups), (std::vector<std::uint32_t>{0, 1, 0, 0}));

  // A triangle plus a pendant: the pendant's neighbour is coloured with the
  // smallest colour its neighbours leave free.
  const std::vector<PendingGroup> triangle{{0, TensorId{0}, 4, {1}},
                                           {1, TensorId{1}, 4, {2}},
                                           {2, TensorId{2}, 4, {0, 3}},
                                           {3, TensorId{3}, 4, {4}}};
  const auto colours = colour_groups(triangle);
  ASSERT_TRUE(colours);
  // Trace: group 2 has the highest degree, 3, and takes 0; groups 0 and 1 then both have
  // saturation 1 and degree 2, and source 0 wins colour 1; group 1 now sees 0 and 1 and takes 2;
  // group 3 sees only 0 and takes 1.
  EXPECT_EQ(*colours, (std::vector<std::uint32_t>{1, 2, 0, 1}));
}

// The colouring written the plain way: all pairs tested for conflicts, and
// every step scans all uncoloured groups for the largest (saturation, degree,
// -source, -tensor), the later group winning a full tie.
std::vector<std::uint32_t> colour_by_scan(const std::vector<PendingGroup>& groups) {
  // Neighbours come from testing every ordered pair with exchange_groups_conflict, the reference
  // the tile-based conflict graph must agree with.
  const std::size_t count = groups.size();
  std::vector<std::vector<std::size_t>> neighbours(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < count; ++j) {
      if (i != j && exchange_groups_conflict(groups[i].source, groups[i].destinations,
                                             groups[j].source, groups[j].destinations)) {
        neighbours[i].push_back(j);
      }
    }
  }
  std::vector<std::optional<std::uint32_t>> colours(count);
  // The count of distinct colours among i's neighbours is its saturation.
  const auto neighbour_colours = [&](std::size_t i) {
    std::set<std::uint32_t> seen;
    for (const auto j : neighbours[i]) {
      if (colours[j]) {
        seen.insert(*colours[j]);
      }
    }
    return seen;
  };
  for (std::size_t step = 0; step < count; ++step) {
    std::optional<std::size_t> best;
    std::tuple<std::size_t, std::size_t, long, long> best_key{};
    for (std::size_t i = 0; i < count; ++i) {
      if (colours[i]) {
        continue;
      }
      // Source and tensor are negated so the lower one ranks higher under tuple ordering.
      const std::tuple<std::size_t, std::size_t, long, long> key{
          neighbour_colours(i).size(), neighbours[i].size(), -long{groups[i].source},
          -static_cast<long>(groups[i].tensor.value)};
      // `>=` with increasing i hands a full tie to the later group.
      if (!best || key >= best_key) {
        best = i;
        best_key = key;
      }
    }
    const auto used = neighbour_colours(*best);
    // Smallest colour no neighbour uses.
    std::uint32_t colour = 0;
    while (used.contains(colour)) {
      ++colour;
    }
    colours[*best] = colour;
  }
  std::vector<std::uint32_t> result;
  for (const auto& colour : colours) {
    result.push_back(*colour);
  }
  return result;
}

TEST(ExchangeSlots, ColouringPicksWhatAFullScanPicks) {
  // Few tiles and tensors make ties on every part of the key common.
  std::mt19937 random(2944);
  for (int round = 0; round < 300; ++round) {
    // Each round draws 1 to 14 groups over tiles 0 to 7 and tensors 0 to 2, every other tile
    // joining as a destination with chance about one in five.
    std::vector<PendingGroup> groups(1 + random() % 14);
    for (auto& group : groups) {
      group.source = static_cast<std::uint16_t>(random() % 8);
      group.tensor = TensorId{random() % 3};
      group.bytes = 4;
      for (std::uint16_t tile = 0; tile < 8; ++tile) {
        if (tile != group.source && random() % 5 == 0) {
          group.destinations.push_back(tile);
        }
      }
      // A group needs at least one receiver; the next tile, wrapping from 7 to 0, is used.
      if (group.destinations.empty()) {
        group.destinations.push_back(static_cast<std::uint16_t>((group.source + 1) % 8));
      }
    }
    const auto colours = colour_groups(groups);
    ASSERT_TRUE(colours) << colours.error().message();
    // The colours must equal the scan's exactly, not just their count.
    ASSERT_EQ(*colours, colour_by_scan(groups)) << "round " << round;
  }
}

// 94 -> 878 -> 1226 -> 550 of one tensor: the first and last groups share no
// tile and take one colour, so that colour's slot and the middle group's
// slot each wait for the other. The ready first group runs alone first.
TEST(ExchangeLowering, ARelayOfARelayFollowsWhatItForwards) {
  const TensorId t{15};
  const auto schedule =
      one_exchange({{t, 16, 94, 878}, {t, 16, 878, 1226}, {t, 16, 1226, 550}},
                   {home(15, 94, 0x60000, 16), staging(0, 15, 878, 0x50000, 16),
                    staging(0, 15, 1226, 0x50100, 16), staging(0, 15, 550, 0x50200, 16)});
  // Group 878 -> 1226 touches both others, so with degree 2 it is coloured first with 0 and the
  // outer two share colour 1.
  const auto groups = group_transfers(schedule.phases[0].exchange()->transfers);
  const auto colours = colour_groups(groups);
  ASSERT_TRUE(colours);
  ASSERT_EQ((*colours)[0], (*colours)[2]);

  const auto lowered = schedule.lower_exchanges(exchange::Topology::k910());
  ASSERT_TRUE(lowered) << lowered.error().message();
  const auto& epoch = lowered->front().epochs.front();
  ASSERT_EQ(epoch.groups.size(), 3U);
  // Colour 0's slot holds only the middle group, whose source has nothing yet, and colour 1's
  // holds 94's ready group beside 1226's unready one; 94's group runs alone, then the middle
  // group, then 1226's, giving forwarding order.
  EXPECT_EQ(epoch.groups[0].source_tile, 94U);
  EXPECT_EQ(epoch.groups[1].source_tile, 878U);
  EXPECT_EQ(epoch.groups[2].source_tile, 1226U);
}

TEST(ExchangeLowering, ReportsTheFirstFailingCheck) {
  const TensorId t{7};
  struct Case {
    const char* what;
    Schedule schedule;
    std::string expected;
  };
  // Each case fails one check: a self transfer; tiles 1 and 2 relaying to each other with no home,
  // so no group can start; 6 bytes; a receiver without a staging buffer; a receive address the
  // encoder rejects; and 4149 words, one past the limit the message gives.
  std::vector<Case> cases{
      {"self transfer", one_exchange({{t, 4, 3, 3}}, {}),
       "invalid graph: invalid exchange transfer"},
      {"circular relay",
       one_exchange({{t, 4, 1, 2}, {t, 4, 2, 1}},
                    {staging(0, 7, 1, 0x53000, 4), staging(0, 7, 2, 0x53000, 4)}),
       "invalid graph: exchange staging dependencies contain a cycle"},
      {"half words", one_exchange({{t, 6, 1, 2}}, {home(7, 1, 0x60000, 8)}),
       "invalid graph: tensor 7 exchange size is not whole words"},
      {"no staging", one_exchange({{t, 4, 1, 2}}, {home(7, 1, 0x60000, 4)}),
       "SRAM allocation failed: missing staging allocation for tensor 7 on tile 2"},
      {"receive buffer outside the window",
       one_exchange({{t, 4, 1, 2}}, {home(7, 1, 0x60000, 4), staging(0, 7, 2, 0x4F000, 4)}),
       "exchange lowering failed: tile address 0x4f000 is not encodable"},
      {"too many words",
       one_exchange({{t, 4149 * 4, 1, 2}},
                    {home(7, 1, 0x60000, 4149 * 4), staging(0, 7, 2, 0x50000, 4149 * 4)}),
       "exchange lowering failed: exchange count 4149 is outside 1..=4148"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowering_error(c.schedule), c.expected) << c.what;
  }

  Schedule small = one_exchange({}, {});
  small.tile_count = 3;
  // A topology built from two values is refused for a schedule of three tiles, while one built
  // from three values is accepted.
  EXPECT_EQ(lowering_error(small, exchange::Topology{{0, 1}}),
            "invalid graph: exchange topology has too few tiles");
  EXPECT_EQ(lowering_error(small, exchange::Topology{{0, 1, 2}}), "ok");
}

TEST(ExchangeLowering, AnErrorInALaterPhaseReturnsNothing) {
  Schedule schedule = relay_schedule();
  // Phase 1 adds a self transfer; the valid phase 0 lowered before it is not returned either.
  schedule.phases.push_back(Phase{Phase::Exchange{{{TensorId{1}, 4, 3, 3}}}});
  EXPECT_EQ(lowering_error(schedule), "invalid graph: invalid exchange transfer");
}

}  // namespace
}  // namespace kez::compiler
