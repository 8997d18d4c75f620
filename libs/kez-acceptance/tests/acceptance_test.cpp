/*
 * Tests pin the acceptance workload's contract with worked numbers: the formulas, the full graph's
 * phase, allocation and buffer counts, the output bindings, each case's cut, the rejection of
 * unknown names, and that the compiler lowers every case. The full graph is built once by all()
 * and shared by the tests that only read it. The counts follow from the builder: for example, the
 * 5891 allocations are 1472 + 1471 for the reduction, 1472 + 1472 for the permutation and 4 for
 * the multicast.
 */
#include "kez/acceptance/acceptance.hpp"
#include "kez/acceptance/cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "kez/compiler/exchange_slots.hpp"

namespace kez::acceptance {
namespace {

using compiler::Phase;

std::vector<std::string> output_names(const runtime::ExecutableGraph& graph) {
  std::vector<std::string> names;
  for (const auto& output : graph.outputs) {
    names.push_back(output.name);
  }
  return names;
}

// Built on the first call; later calls return the same graph.
const AcceptanceCase& all() {
  static const AcceptanceCase full = [] {
    auto made = acceptance_case("all");
    EXPECT_TRUE(made);
    return *made;
  }();
  return full;
}

TEST(AcceptanceFormulas, MatchTheirDefinitions) {
  EXPECT_EQ(affine_destination(0), 17U);
  EXPECT_EQ(affine_destination(1), 22U);
  // 291 * 5 + 17 = 1472, which wraps to tile 0; 1471 gives 7372 - 5 * 1472 = 12.
  EXPECT_EQ(affine_destination(291), 0U);
  EXPECT_EQ(affine_destination(1471), 12U);
  EXPECT_EQ(permutation_value(0), 97U);
  EXPECT_EQ(permutation_value(291), 291000970U);
  EXPECT_FALSE(permutation_value(65535));  // overflows 32 bits
  EXPECT_EQ(multicast_word(0), 0x13579BDFU);
  EXPECT_EQ(multicast_word(1), 0xB18F1590U);
}

TEST(AcceptanceGraph, HoldsTheWholeWorkload) {
  const auto& full = all();
  const auto& schedule = full.graph.schedule;
  EXPECT_EQ(schedule.tile_count, 1472U);
  // 22 reduction phases, the permutation and the multicast.
  ASSERT_EQ(schedule.phases.size(), 24U);
  EXPECT_EQ(schedule.allocations.size(), 5891U);
  // 1472 reduction words, 1472 source and 1472 poisoned destination words, and the multicast
  // payload.
  EXPECT_EQ(full.graph.initial_buffers.size(), 4417U);
  EXPECT_EQ(output_names(full.graph),
            (std::vector<std::string>{"sum", "permutation", "multicast-tap", "relay-destination"}));
  EXPECT_TRUE(full.graph.host_inputs.empty());
  EXPECT_TRUE(full.graph.host_outputs.empty());

  // Eleven reduction levels: exchange phases even, compute phases odd.
  const std::vector<std::size_t> ops{736,  1104, 1288, 1380, 1426, 1449,
                                     1460, 1466, 1469, 1470, 1471};
  // The op ids are running totals of additions, level by level 736, 368, 184, 92, 46, 23, 11, 6,
  // 3, 1 and 1.
  for (std::size_t level = 0; level < 11; ++level) {
    ASSERT_NE(schedule.phases[2 * level].exchange(), nullptr);
    const auto* compute = schedule.phases[2 * level + 1].compute();
    ASSERT_NE(compute, nullptr);
    EXPECT_EQ(compute->op.value, ops[level]);
  }
  const auto& first_commands = schedule.phases[1].compute()->commands;
  ASSERT_EQ(first_commands.size(), 736U);
  // Command 5 of level one pairs receiver 10 with sender 11 and takes the sixth operation number.
  EXPECT_EQ(first_commands[5].tile, 10U);
  EXPECT_EQ(first_commands[5].inputs,
            (std::vector<compiler::TensorId>{compiler::TensorId{10}, compiler::TensorId{11}}));
  EXPECT_EQ(first_commands[5].specialization.role, "reduction-5");
  // Phase 21 is the last level, a single addition whose number is 1470.
  EXPECT_EQ(schedule.phases[21].compute()->commands.front().specialization.role, "reduction-1470");

  EXPECT_EQ(schedule.phases[22].exchange()->transfers.size(), 1472U);
  // Transfers read {tensor, bytes, source, destination}; 256 bytes are the 64 payload words.
  EXPECT_EQ(schedule.phases[23].exchange()->transfers,
            (std::vector<compiler::Transfer>{{compiler::TensorId{2944}, 256, 0, 736},
                                             {compiler::TensorId{2944}, 256, 0, 274},
                                             {compiler::TensorId{2944}, 256, 736, 1286}}));

  EXPECT_EQ(full.expected_sum, 1084128U);
  ASSERT_EQ(full.expected_permutation.size(), 1472U);
  // Slot 0 holds source 291's word, since 291 maps to 0, and slot 17 holds source 0's word, 97.
  EXPECT_EQ(full.expected_permutation[0], 291000970U);
  EXPECT_EQ(full.expected_permutation[17], 97U);
  ASSERT_EQ(full.expected_multicast.size(), 64U);
  EXPECT_EQ(full.expected_multicast[1], 0xB18F1590U);

  // The permutation destination of source 0 starts poisoned.
  const auto poison = std::find_if(
      full.graph.initial_buffers.begin(), full.graph.initial_buffers.end(),
      [](const runtime::InitialBuffer& b) { return b.tile == 17 && b.address == 0x54000; });
  ASSERT_NE(poison, full.graph.initial_buffers.end());
  EXPECT_EQ(poison->words, (std::vector<std::uint32_t>{0xDEAD0011}));
}

TEST(AcceptanceGraph, OutputsNamePhysicalTilesWithRunningOffsets) {
  const auto topology = exchange::Topology::k910();
  const auto& outputs = all().graph.outputs;
  const auto& permutation = outputs[1];
  EXPECT_EQ(permutation.dtype, "u32");
  EXPECT_EQ(permutation.shape, (std::vector<std::uint32_t>{1472}));
  ASSERT_EQ(permutation.slices.size(), 1472U);
  // Slice 45 starts at 45 * 4 = 180 bytes.
  EXPECT_EQ(permutation.slices[45],
            (package::RegionSlice{180, 4, *topology.physical(45), 0x54000}));
  // The tap is a single 256-byte slice at file offset 0, with a shape of 64 words.
  EXPECT_EQ(outputs[2].slices,
            (std::vector<package::RegionSlice>{{0, 256, *topology.physical(274), 0x53000}}));
  EXPECT_EQ(outputs[2].shape, (std::vector<std::uint32_t>{64}));
  EXPECT_EQ(outputs[3].slices.front().tile, *topology.physical(1286));
}

TEST(AcceptanceCase, CutsTheGraphDownToOneCase) {
  const auto reduction = acceptance_case("reduction");
  ASSERT_TRUE(reduction);
  EXPECT_EQ(reduction->graph.schedule.phases.size(), 22U);
  // 1472 accumulators plus one staging region per transfer of the tree, 1471; the last is staged
  // for phase 20, the tree's final exchange.
  EXPECT_EQ(reduction->graph.schedule.allocations.size(), 1472U + 1471U);
  EXPECT_EQ(reduction->graph.schedule.allocations.back().kind,
            compiler::AllocationKind::staging(20));
  EXPECT_EQ(reduction->graph.initial_buffers.size(), 1472U);
  EXPECT_EQ(output_names(reduction->graph), (std::vector<std::string>{"sum"}));
  EXPECT_EQ(reduction->expected_multicast, all().expected_multicast);

  const auto both = acceptance_case("reduction-permutation");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->graph.schedule.phases.size(), 23U);
  // Only the multicast's four allocations are dropped.
  EXPECT_EQ(both->graph.schedule.allocations.size(), 5891U - 4U);
  // The multicast source is the only buffer dropped.
  EXPECT_EQ(both->graph.initial_buffers.size(), 4416U);
  EXPECT_EQ(output_names(both->graph), (std::vector<std::string>{"sum", "permutation"}));

  const auto permutation = acceptance_case("permutation");
  ASSERT_TRUE(permutation);
  ASSERT_EQ(permutation->graph.schedule.phases.size(), 1U);
  EXPECT_EQ(permutation->graph.schedule.phases[0].exchange()->transfers.size(), 1472U);
  // 1472 source homes and 1472 destination stagings, all moved to phase 0.
  EXPECT_EQ(permutation->graph.schedule.allocations.size(), 2944U);
  for (const auto& allocation : permutation->graph.schedule.allocations) {
    EXPECT_EQ(allocation.live_from, 0U);
    EXPECT_EQ(allocation.live_until, 1U);
    EXPECT_TRUE(allocation.kind.is_home() ||
                allocation.kind == compiler::AllocationKind::staging(0));
  }
  EXPECT_EQ(permutation->graph.initial_buffers.size(), 2944U);
  EXPECT_EQ(output_names(permutation->graph), (std::vector<std::string>{"permutation"}));

  const auto point = acceptance_case("point");
  ASSERT_TRUE(point);
  EXPECT_EQ(
      point->graph.schedule.phases,
      (std::vector<Phase>{Phase{Phase::Exchange{{{compiler::TensorId{2944}, 256, 0, 274}}}}}));
  // The point edit changes only transfers, so the home and all three stagings stay.
  EXPECT_EQ(point->graph.schedule.allocations.size(), 4U);
  EXPECT_EQ(point->graph.initial_buffers.size(), 1U);
  EXPECT_EQ(output_names(point->graph), (std::vector<std::string>{"multicast-tap"}));

  const auto fanout = acceptance_case("fanout");
  ASSERT_TRUE(fanout);
  const auto& transfers = fanout->graph.schedule.phases[0].exchange()->transfers;
  ASSERT_EQ(transfers.size(), 3U);
  for (const auto& transfer : transfers) {
    EXPECT_EQ(transfer.source_tile, 0U);
  }
  EXPECT_EQ(transfers[2].destination_tile, 1286U);
  EXPECT_EQ(output_names(fanout->graph),
            (std::vector<std::string>{"multicast-tap", "relay-destination"}));

  const auto multicast = acceptance_case("multicast");
  ASSERT_TRUE(multicast);
  // Without an edit the relay is still sent by 736.
  EXPECT_EQ(multicast->graph.schedule.phases[0].exchange()->transfers[2].source_tile, 736U);
}

TEST(AcceptanceCase, RejectsUnknownNames) {
  // Names match exactly: a different case, the empty name and a trailing space all fail.
  for (const char* name : {"", "ALL", "multicast ", "relay"}) {
    const auto made = acceptance_case(name);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message,
              "KEZ_GRAPH_TEST must be reduction, reduction-permutation, permutation, point, "
              "fanout, multicast, or all");
  }
}

TEST(AcceptanceLowering, AllCaseLowersToTheKnownShapes) {
  const auto topology = exchange::Topology::k910();
  const auto& schedule = all().graph.schedule;
  const auto lowered = schedule.lower_exchanges(topology);
  ASSERT_TRUE(lowered) << lowered.error().message();
  // One lowered exchange per exchange phase: 11 reduction levels, the permutation and the
  // multicast.
  ASSERT_EQ(lowered->size(), 13U);

  // First reduction level: 736 single-word point-to-point sends in one slot.
  const auto& first = lowered->front();
  EXPECT_EQ(first.phase, 0U);
  EXPECT_EQ(first.cost, (compiler::ExchangeCost{215, 736, 1}));
  EXPECT_EQ(first.epochs.front().groups.size(), 736U);
  EXPECT_EQ(first.epochs.front().tile_rows.size(), 1472U);

  // The permutation needs two slots.
  const auto& transfers = schedule.phases[22].exchange()->transfers;
  const auto groups = compiler::group_transfers(transfers);
  EXPECT_EQ(groups.size(), 1472U);
  const auto colours = compiler::colour_groups(groups);
  ASSERT_TRUE(colours);
  // The highest colour is 1, so the groups need colours 0 and 1, the two slots.
  EXPECT_EQ(*std::max_element(colours->begin(), colours->end()), 1U);
  // Index 11 follows the 11 reduction exchanges and holds phase 22, one word per tile.
  EXPECT_EQ((*lowered)[11].phase, 22U);
  EXPECT_EQ((*lowered)[11].cost.payload_words, 1472U);

  // The multicast phase is the worked example.
  EXPECT_EQ(lowered->back().phase, 23U);
  EXPECT_EQ(lowered->back().cost, (compiler::ExchangeCost{284, 128, 1}));

  const auto programs = schedule.lower_tile_programs(topology);
  ASSERT_TRUE(programs) << programs.error().message();
  ASSERT_EQ(programs->size(), 1472U);
  for (const auto& program : *programs) {
    // Every tile has a step for each of the 24 phases, including those where it has nothing to do.
    EXPECT_EQ(program.steps.size(), 24U);
  }
  // Tile 0 adds the word received from tile 1 in the first compute phase.
  const auto& add = std::get<compiler::LoweredComputeCommand>((*programs)[0].steps[1].kind);
  // Tile 0's first addition reads its home word and the word staged from tile 1, and writes the
  // home word.
  EXPECT_EQ(add.input_addresses, (std::vector<std::uint32_t>{0x60000, 0x51040}));
  EXPECT_EQ(add.output_address, 0x60000U);
  // Tile 1 sent its word in phase 0, so it has no addition in phase 1.
  EXPECT_TRUE(
      std::holds_alternative<compiler::LoweredTileStep::IdleCompute>((*programs)[1].steps[1].kind));
}

TEST(AcceptanceLowering, EverySingleCaseLowers) {
  const auto topology = exchange::Topology::k910();
  // Because the loop walks the registry, a new row is lowered here without editing the test.
  for (const auto& row : CaseRegistry::standard().rows()) {
    const auto& name = row.name;
    const auto made = acceptance_case(name);
    ASSERT_TRUE(made) << name;
    const auto programs = made->graph.schedule.lower_tile_programs(topology);
    EXPECT_TRUE(programs) << name << ": " << programs.error().message();
  }
}

}  // namespace
}  // namespace kez::acceptance
