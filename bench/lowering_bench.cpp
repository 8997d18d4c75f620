// Lowering of the full acceptance schedule: 24 phases, up to 1472 transfer
// groups in one exchange phase.

#include <benchmark/benchmark.h>

#include "kez/acceptance/acceptance.hpp"
#include "kez/exchange/topology.hpp"

namespace {

using kez::compiler::Schedule;
using kez::exchange::Topology;

// Times `lower` on the "all" schedule; a failing lowering ends the run.
template <class Lower>
void lower_all_case(benchmark::State& state, Lower lower) {
  const auto made = kez::acceptance::acceptance_case("all");
  if (!made) {
    state.SkipWithError(made.error().message.c_str());
    return;
  }
  const auto topology = Topology::k910();
  for (auto _ : state) {
    auto lowered = lower(made->graph.schedule, topology);
    if (!lowered) {
      state.SkipWithError(lowered.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(lowered);
  }
}

void BM_LowerTilePrograms_All(benchmark::State& state) {
  lower_all_case(state, [](const Schedule& schedule, const Topology& topology) {
    return schedule.lower_tile_programs(topology);
  });
}
BENCHMARK(BM_LowerTilePrograms_All)->Unit(benchmark::kMillisecond);

void BM_LowerExchanges_All(benchmark::State& state) {
  lower_all_case(state, [](const Schedule& schedule, const Topology& topology) {
    return schedule.lower_exchanges(topology);
  });
}
BENCHMARK(BM_LowerExchanges_All)->Unit(benchmark::kMillisecond);

}  // namespace
