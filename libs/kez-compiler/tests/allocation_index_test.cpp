/*
 * Tests how AllocationIndex picks an address for a tensor on a tile at a phase, plus the transfer
 * checks validate_transfers, exchange_groups_conflict and exchange_word_count. Each test builds a
 * short allocation list with the home and staging helpers, indexes it, and compares both the
 * address found and the exact message of each failed lookup.
 */
#include "kez/compiler/allocation_index.hpp"

#include <gtest/gtest.h>

namespace kez::compiler {
namespace {

// A 4-byte home allocation alive from phase 0 with no end.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address) {
  return Allocation{AllocationKind::home(), TensorId{tensor}, tile, address, 4, 0,
                    kUnboundedLifetime};
}

// A 4-byte staging allocation made for `phase`, alive from live_from to live_until.
Allocation staging(std::size_t phase, std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::size_t live_from, std::size_t live_until) {
  return Allocation{
      AllocationKind::staging(phase), TensorId{tensor}, tile, address, 4, live_from, live_until};
}

// Gives "ok" for a found address, else the error message, so failures can be compared as text.
std::string error_text(const tl::expected<std::uint32_t, CompileError>& result) {
  return result ? std::string("ok") : result.error().message();
}

TEST(AllocationIndex, KeepsEveryAllocationInScheduleOrder) {
  const std::vector<Allocation> allocations{home(1, 2, 0x100), staging(0, 1, 2, 0x200, 0, 1),
                                            home(1, 2, 0x300), home(1, 3, 0x400)};
  const AllocationIndex index(allocations);
  const auto at = index.at(TensorId{1}, 2);
  ASSERT_EQ(at.size(), 3U);
  EXPECT_EQ(at[0], &allocations[0]);
  EXPECT_EQ(at[1], &allocations[1]);
  EXPECT_EQ(at[2], &allocations[2]);
  EXPECT_TRUE(index.at(TensorId{5}, 12).empty());

  // Tile 2 holds two home allocations of tensor 1; the first in list order is the one returned.
  EXPECT_EQ(index.home_address(TensorId{1}, 2), 0x100U);
  EXPECT_EQ(error_text(index.home_address(TensorId{5}, 12)),
            "SRAM allocation failed: missing home allocation for tensor 5 on tile 12");
}

TEST(AllocationIndex, ComputeInputsPreferTheStagingBufferEndingAtThePhase) {
  const std::vector<Allocation> allocations{home(4, 1, 0x60000), staging(0, 4, 1, 0x51040, 0, 1),
                                            staging(2, 4, 1, 0x51080, 2, 3)};
  const AllocationIndex index(allocations);
  // Phase 1 picks the phase-0 buffer whose life ends at 1, phase 3 the one ending at 3, and phase
  // 5, which no buffer reaches, falls back to the home.
  EXPECT_EQ(index.compute_input_address(TensorId{4}, 1, 1), 0x51040U);
  EXPECT_EQ(index.compute_input_address(TensorId{4}, 1, 3), 0x51080U);
  EXPECT_EQ(index.compute_input_address(TensorId{4}, 1, 5), 0x60000U);
  // Tile 2 has nothing at all, so the error names the missing home.
  EXPECT_EQ(error_text(index.compute_input_address(TensorId{4}, 2, 1)),
            "SRAM allocation failed: missing home allocation for tensor 4 on tile 2");
}

TEST(AllocationIndex, SourcePrefersDataHeldBeforeThePhaseElseTheRelayBuffer) {
  // Phase 4: tile 1 holds tensor 9 at home; tile 2 only receives it in phase 4
  // (a relay); tile 3 got it in phase 2 and still holds it; tile 4's phase-2
  // buffer has expired, so it too can only relay.
  const std::vector<Allocation> allocations{
      staging(4, 9, 1, 0x53000, 4, 5), home(9, 1, 0x61000),
      staging(4, 9, 2, 0x53100, 4, 5), staging(4, 9, 3, 0x53200, 4, 5),
      staging(2, 9, 3, 0x53300, 2, 5), home(9, 3, 0x61100),
      staging(2, 9, 4, 0x53400, 2, 4), staging(4, 9, 4, 0x53500, 4, 5)};
  const AllocationIndex index(allocations);
  EXPECT_EQ(index.source_address(TensorId{9}, 1, 4), 0x61000U);
  EXPECT_EQ(index.source_address(TensorId{9}, 2, 4), 0x53100U);
  // Tile 3 has a home too, yet its phase-2 buffer, alive until 5, is returned; tile 4's phase-2
  // buffer ends at 4 and so does not count as held before phase 4.
  EXPECT_EQ(index.source_address(TensorId{9}, 3, 4), 0x53300U);
  EXPECT_EQ(index.source_address(TensorId{9}, 4, 4), 0x53500U);
  EXPECT_TRUE(index.available_before(TensorId{9}, 3, 4));
  EXPECT_FALSE(index.available_before(TensorId{9}, 4, 4));
  EXPECT_EQ(error_text(index.source_address(TensorId{9}, 5, 4)),
            "SRAM allocation failed: missing source allocation for tensor 9 on tile 5");
}

TEST(AllocationIndex, DestinationsNeedAStagingBufferOfThisPhase) {
  const std::vector<Allocation> allocations{staging(3, 9, 1, 0x53000, 3, 4), home(9, 2, 0x61000),
                                            staging(1, 9, 2, 0x53100, 1, 4)};
  const AllocationIndex index(allocations);
  const std::vector<std::uint16_t> one{1};
  EXPECT_EQ(index.destination_addresses(TensorId{9}, one, 3),
            (std::vector<std::uint32_t>{0x53000}));
  // Tile 2 has a home and a phase-1 buffer still alive at phase 3, but only a staging buffer made
  // for phase 3 is accepted; the error names tile 2, the first listed tile without one.
  const std::vector<std::uint16_t> both{1, 2, 3};
  const auto missing = index.destination_addresses(TensorId{9}, both, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "SRAM allocation failed: missing staging allocation for tensor 9 on tile 2");
}

TEST(ValidateTransfers, RejectsBadTransfersAndDoubleDeliveries) {
  struct Case {
    std::vector<Transfer> transfers;
    std::string expected;
  };
  // Transfers read tensor, bytes, source tile, destination tile; two sends of one tensor to tile 4
  // clash even when identical, while zero bytes or a tile sending to itself is invalid.
  const std::vector<Case> cases{
      {{{TensorId{1}, 4, 3, 4}, {TensorId{1}, 4, 5, 4}},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {{{TensorId{1}, 0, 3, 4}}, "invalid graph: invalid exchange transfer"},
      {{{TensorId{1}, 4, 3, 3}}, "invalid graph: invalid exchange transfer"},
      // The first failure decides, even when a later one is of another kind.
      {{{TensorId{1}, 4, 3, 4}, {TensorId{1}, 4, 3, 4}, {TensorId{2}, 0, 3, 4}},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {{{TensorId{1}, 4, 3, 4}, {TensorId{1}, 4, 3, 5}, {TensorId{2}, 4, 3, 4}}, "ok"},
      {{}, "ok"},
  };
  for (const auto& c : cases) {
    const auto result = validate_transfers(c.transfers);
    EXPECT_EQ(result ? std::string("ok") : result.error().message(), c.expected);
  }
}

TEST(ExchangeGroupsConflict, GroupsConflictExactlyWhenTheyShareATile) {
  using Tiles = std::vector<std::uint16_t>;
  // Conflicts cover a shared source, one group's source among the other's destinations in either
  // direction, and a shared destination.
  EXPECT_FALSE(exchange_groups_conflict(0, Tiles{1}, 2, Tiles{3}));
  EXPECT_TRUE(exchange_groups_conflict(0, Tiles{1}, 1, Tiles{3}));
  EXPECT_TRUE(exchange_groups_conflict(1, Tiles{3}, 0, Tiles{1}));
  EXPECT_TRUE(exchange_groups_conflict(0, Tiles{1, 2}, 3, Tiles{2}));
  EXPECT_TRUE(exchange_groups_conflict(0, Tiles{1}, 0, Tiles{2}));
}

TEST(ExchangeWordCount, NeedsWholeWords) {
  EXPECT_EQ(exchange_word_count(TensorId{3}, 256), 64U);
  // Zero bytes is rejected along with a size that is not a multiple of four.
  for (const std::uint32_t bytes : {0U, 6U}) {
    const auto result = exchange_word_count(TensorId{3}, bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "invalid graph: tensor 3 exchange size is not whole words");
  }
}

}  // namespace
}  // namespace kez::compiler
