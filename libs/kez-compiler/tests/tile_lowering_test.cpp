/*
 * Checks that lowering a Schedule gives one program per tile, indexed by tile, with steps that
 * follow the phases. An exchange phase gives a step carrying the tile's row of the lowered epoch.
 * A compute phase gives compute steps with tensors resolved to SRAM addresses, or an idle step for
 * a tile with no command. `reduction` is the shared three-tile schedule that later tests edit by
 * allocation index.
 */
#include <gtest/gtest.h>

#include "kez/compiler/schedule.hpp"

namespace kez::compiler {
namespace {

using Step = LoweredTileStep;

// A home region starts at phase 0 and has no end of life, so it can serve its tensor in every
// phase.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                std::uint32_t size = 4) {
  return Allocation{AllocationKind::home(), TensorId{tensor}, tile, address, size, 0,
                    kUnboundedLifetime};
}

// A staging region of `phase` lives until `phase + 1`, the compute phase in which lowering reads
// the received input from it.
Allocation staging(std::size_t phase, std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint32_t size = 4) {
  return Allocation{
      AllocationKind::staging(phase), TensorId{tensor}, tile, address, size, phase, phase + 1};
}

// An add on `tile` that reads the accumulator and the received tensor and writes back into the
// accumulator. Its arguments, kernel description and metadata are fixed so tests can compare them
// as copied into the lowered command.
KernelCommand add(std::uint16_t tile, std::size_t accumulator, std::size_t received) {
  return KernelCommand{tile, {TensorId{accumulator}, TensorId{received}}, TensorId{accumulator},
                       {9},  {"add_u32", {1}, "reduction-0", 4, 1},       {{"note", "x"}}};
}

// With tile_count left at its default, lowering succeeds and yields no programs even though a
// phase exists.
TEST(TileLowering, NoTilesGiveNoPrograms) {
  Schedule schedule;
  schedule.phases.push_back(Phase{Phase::Exchange{}});
  const auto programs = schedule.lower_tile_programs(exchange::Topology::k910());
  ASSERT_TRUE(programs);
  EXPECT_TRUE(programs->empty());
}

// Tiles 1 and 2 send their words to tile 0 (phase 0), which adds the one from
// tile 1 in phase 1 while tile 2 adds its own word twice; tile 1 idles.
Schedule reduction() {
  Schedule schedule;
  schedule.tile_count = 3;
  schedule.phases.push_back(Phase{Phase::Exchange{{{TensorId{1}, 4, 1, 0}}}});
  schedule.phases.push_back(
      Phase{Phase::Compute{OpId{7}, {add(0, 0, 1), add(2, 2, 2), add(2, 2, 2)}}});
  // Index 3 is tile 0's staging copy of tensor 1, and index 4 is its home copy, the fallback when
  // no staging buffer matches.
  schedule.allocations = {home(0, 0, 0x60000), home(1, 1, 0x60000), home(2, 2, 0x60000),
                          staging(0, 1, 0, 0x51040), home(1, 0, 0x60100)};
  return schedule;
}

TEST(TileLowering, EveryTileGetsAStepForEveryPhase) {
  const auto programs = reduction().lower_tile_programs(exchange::Topology::k910());
  ASSERT_TRUE(programs) << programs.error().message();
  ASSERT_EQ(programs->size(), 3U);

  // The expected rows come from lowering the exchanges alone: one launch, and its first epoch.
  const auto lowered = reduction().lower_exchanges(exchange::Topology::k910());
  ASSERT_TRUE(lowered);
  const auto& epoch = lowered->front().epochs.front();

  for (std::uint16_t tile = 0; tile < 3; ++tile) {
    const auto& program = (*programs)[tile];
    EXPECT_EQ(program.tile, tile);
    ASSERT_GE(program.steps.size(), 2U);
    const auto* exchange = std::get_if<Step::Exchange>(&program.steps[0].kind);
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(exchange->phase, 0U);
    EXPECT_EQ(exchange->epoch, 0U);
    EXPECT_EQ(exchange->row, epoch.row_for(tile));
  }
  // Tile 2 takes no part in the exchange: it idles through it.
  EXPECT_EQ(std::get<Step::Exchange>((*programs)[2].steps[0].kind).row,
            (std::vector<std::uint32_t>{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));

  // Tile 0 reads the received word from the buffer whose life ends here.
  ASSERT_EQ((*programs)[0].steps.size(), 2U);
  // Inputs resolve to the home of tensor 0 and to the staging buffer 0x51040, whose live_until of
  // 1 is this phase; the rest of the command is copied unchanged.
  const auto& command = std::get<Step::Compute>((*programs)[0].steps[1].kind);
  EXPECT_EQ(command, (LoweredComputeCommand{OpId{7},
                                            1,
                                            TensorId{0},
                                            0x60000,
                                            {TensorId{0}, TensorId{1}},
                                            {0x60000, 0x51040},
                                            {9},
                                            {"add_u32", {1}, "reduction-0", 4, 1},
                                            {{"note", "x"}}}));

  ASSERT_EQ((*programs)[1].steps.size(), 2U);
  // Tile 1 has no command in phase 1, so it gets an idle step naming the op and the phase.
  EXPECT_EQ((*programs)[1].steps[1].kind, (Step{Step::IdleCompute{OpId{7}, 1}}.kind));

  // Tile 2 has two commands in phase 1, so its exchange step is followed by two compute steps.
  ASSERT_EQ((*programs)[2].steps.size(), 3U);
  EXPECT_TRUE(std::holds_alternative<Step::Compute>((*programs)[2].steps[1].kind));
  EXPECT_TRUE(std::holds_alternative<Step::Compute>((*programs)[2].steps[2].kind));
}

TEST(TileLowering, KeepsCommandOrderPerTileAndSkipsTilesOutsideTheSchedule) {
  Schedule schedule;
  schedule.tile_count = 2;
  // Distinct arguments tell the two tile-1 commands apart, so their order among the steps can be
  // checked.
  auto first = add(1, 1, 1);
  first.arguments = {1};
  auto second = add(1, 1, 1);
  second.arguments = {2};
  // Tile 3 is not one of the schedule's tiles and has no regions: never lowered.
  schedule.phases.push_back(
      Phase{Phase::Compute{OpId{4}, {first, add(3, 3, 3), add(0, 0, 0), second}}});
  schedule.phases.push_back(Phase{Phase::Compute{OpId{5}, {add(1, 1, 1)}}});
  schedule.allocations = {home(0, 0, 0x60000), home(1, 1, 0x60004)};
  const auto programs = schedule.lower_tile_programs(exchange::Topology::k910());
  ASSERT_TRUE(programs) << programs.error().message();
  ASSERT_EQ(programs->size(), 2U);

  ASSERT_EQ((*programs)[0].steps.size(), 2U);
  EXPECT_EQ(std::get<Step::Compute>((*programs)[0].steps[0].kind).output_address, 0x60000U);
  EXPECT_EQ((*programs)[0].steps[1].kind, (Step{Step::IdleCompute{OpId{5}, 1}}.kind));

  const auto& steps = (*programs)[1].steps;
  ASSERT_EQ(steps.size(), 3U);
  EXPECT_EQ(std::get<Step::Compute>(steps[0].kind).arguments, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(std::get<Step::Compute>(steps[1].kind).arguments, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(std::get<Step::Compute>(steps[2].kind).phase, 1U);
}

TEST(TileLowering, InputsWithoutAMatchingStagingBufferComeFromHome) {
  Schedule schedule = reduction();
  // Move the staging buffer's end of life away from the compute phase.
  schedule.allocations[3].live_until = 5;
  const auto programs = schedule.lower_tile_programs(exchange::Topology::k910());
  ASSERT_TRUE(programs);
  // With no staging buffer ending in phase 1, the received input falls back to the home at
  // 0x60100.
  EXPECT_EQ(std::get<Step::Compute>((*programs)[0].steps[1].kind).input_addresses,
            (std::vector<std::uint32_t>{0x60000, 0x60100}));
}

TEST(TileLowering, MissingRegionsAndExchangeErrorsStopTheLowering) {
  Schedule no_output = reduction();
  // Erasing index 2 removes tile 2's home of tensor 2, which its add writes.
  no_output.allocations.erase(no_output.allocations.begin() + 2);
  auto programs = no_output.lower_tile_programs(exchange::Topology::k910());
  ASSERT_FALSE(programs);
  EXPECT_EQ(programs.error().message(),
            "SRAM allocation failed: missing home allocation for tensor 2 on tile 2");

  Schedule bad_exchange = reduction();
  // A transfer of zero bytes is rejected by exchange lowering, and that failure ends the whole
  // call.
  bad_exchange.phases[0] = Phase{Phase::Exchange{{{TensorId{1}, 0, 1, 0}}}};
  programs = bad_exchange.lower_tile_programs(exchange::Topology::k910());
  ASSERT_FALSE(programs);
  EXPECT_EQ(programs.error().message(), "invalid graph: invalid exchange transfer");
}

}  // namespace
}  // namespace kez::compiler
