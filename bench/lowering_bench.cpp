// Lowering of the full acceptance schedule: 24 phases, up to 1472 transfer
// groups in one exchange phase.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kez/exchange/topology.hpp"
#include "kez/hardware_e2e/acceptance.hpp"

namespace {

void BM_LowerTilePrograms_All(benchmark::State& state) {
  const auto made = kez::hardware_e2e::acceptance_case("all");
  if (!made) {
    state.SkipWithError(made.error().message.c_str());
    return;
  }
  const auto topology = kez::exchange::Topology::k910();
  for (auto _ : state) {
    auto programs = made->graph.schedule.lower_tile_programs(topology);
    if (!programs) {
      state.SkipWithError(programs.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(programs);
  }
}
BENCHMARK(BM_LowerTilePrograms_All)->Unit(benchmark::kMillisecond);

void BM_LowerExchanges_All(benchmark::State& state) {
  const auto made = kez::hardware_e2e::acceptance_case("all");
  if (!made) {
    state.SkipWithError(made.error().message.c_str());
    return;
  }
  const auto topology = kez::exchange::Topology::k910();
  for (auto _ : state) {
    auto lowered = made->graph.schedule.lower_exchanges(topology);
    benchmark::DoNotOptimize(lowered);
  }
}
BENCHMARK(BM_LowerExchanges_All)->Unit(benchmark::kMillisecond);

}  // namespace
