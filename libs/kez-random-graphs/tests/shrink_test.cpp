// Shrinking keeps what a failure needs and drops the rest; dropping a phase
// moves the later phases' staging buffers and lifetimes down with it.

#include <gtest/gtest.h>

#include "kez/random_graphs/expectation.hpp"
#include "kez/random_graphs/generator.hpp"
#include "kez/random_graphs/shrink.hpp"
#include "small_graph.hpp"

namespace kez::random_graphs {
namespace {

using compiler::AllocationKind;

TEST(WithoutPhase, MovesLaterPhasesDown) {
  // Phase 2 is appended after the small graph's exchange and compute phases.
  auto graph = test::small_graph();
  // Phase 2 reads tensor 0 again from tile 12, whose buffer lives until 3.
  graph.schedule.phases.push_back(
      compiler::Phase{compiler::Phase::Exchange{{{compiler::TensorId{0}, 8, 12, 20}}}});
  // Fields run kind, tensor, tile, address, size, live_from, live_until: an 8-byte staging buffer
  // on tile 20 for phase 2, live 2..3.
  graph.schedule.allocations.push_back(
      {AllocationKind::staging(2), compiler::TensorId{0}, 20, 0x50000, 8, 2, 3});
  graph.schedule.allocations[3].live_until = 3;

  // Removing phase 1 leaves two phases, and every number above 1 drops by one.
  const auto without_compute = without_phase(graph, 1);
  ASSERT_EQ(without_compute.schedule.phases.size(), 2U);
  // live_until 3 becomes 2.
  EXPECT_EQ(without_compute.schedule.allocations[3].live_until, 2U);
  const auto& moved = without_compute.schedule.allocations.back();
  // staging(2) with live 2..3 becomes staging(1) with live 1..2.
  EXPECT_EQ(moved.kind, AllocationKind::staging(1));
  EXPECT_EQ(moved.live_from, 1U);
  EXPECT_EQ(moved.live_until, 2U);
  EXPECT_TRUE(expect(without_compute).may_run);

  // Removing phase 0 drops the buffers staged for it.
  const auto without_first = without_phase(graph, 0);
  for (const auto& allocation : without_first.schedule.allocations) {
    EXPECT_NE(allocation.kind, AllocationKind::staging(0)) << allocation.tensor.value;
  }
  // The appended buffer is still last, now staging(1).
  EXPECT_EQ(without_first.schedule.allocations.back().kind, AllocationKind::staging(1));
}

TEST(Shrink, KeepsOnlyWhatTheFailureNeeds) {
  // Seed 9100 with at most 8 phases and no defect gives the graph to shrink.
  const auto made = generate_graph(9100, {.max_phases = 8, .invalid_percent = 0});
  // The failure: some transfer leaves the tile of the first one.
  const auto* first = [&]() -> const compiler::Transfer* {
    for (const auto& phase : made.graph.schedule.phases) {
      if (const auto* exchange = phase.exchange(); exchange && !exchange->transfers.empty()) {
        return &exchange->transfers.front();
      }
    }
    return nullptr;
  }();
  ASSERT_NE(first, nullptr);
  const auto tile = first->source_tile;
  // Stands in for a failure that needs just one transfer from the chosen tile, so an ideal shrink
  // keeps one phase with one transfer and nothing else.
  const auto fails = [&](const runtime::ExecutableGraph& graph) {
    for (const auto& phase : graph.schedule.phases) {
      if (const auto* exchange = phase.exchange()) {
        for (const auto& transfer : exchange->transfers) {
          if (transfer.source_tile == tile) {
            return true;
          }
        }
      }
    }
    return false;
  };

  // A budget of 2000 predicate calls.
  const auto shrunk = shrink(made.graph, fails, 2000);
  EXPECT_TRUE(fails(shrunk.graph));
  // Every other phase, item and tile must have been dropped.
  ASSERT_EQ(shrunk.graph.schedule.phases.size(), 1U);
  ASSERT_NE(shrunk.graph.schedule.phases[0].exchange(), nullptr);
  EXPECT_EQ(shrunk.graph.schedule.phases[0].exchange()->transfers.size(), 1U);
  EXPECT_TRUE(shrunk.graph.schedule.allocations.empty());
  EXPECT_TRUE(shrunk.graph.initial_buffers.empty());
  EXPECT_TRUE(shrunk.graph.outputs.empty());
  EXPECT_LE(shrunk.checks, 2000U);
}

TEST(Shrink, StopsAtItsBudget) {
  const auto made = generate_graph(9101, {.invalid_percent = 0});
  std::size_t asked = 0;
  // The predicate accepts every candidate, so shrinking never runs out of progress and only the
  // budget of 7 stops it.
  const auto shrunk = shrink(
      made.graph,
      [&](const runtime::ExecutableGraph&) {
        ++asked;
        return true;
      },
      7);
  // Exactly 7 calls: attempt() stops calling the predicate at the budget and does not overshoot
  // it.
  EXPECT_EQ(asked, 7U);
  EXPECT_EQ(shrunk.checks, 7U);
}

}  // namespace
}  // namespace kez::random_graphs
