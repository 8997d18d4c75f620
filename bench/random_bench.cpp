// Generated graphs run as kez-random runs them: the kernels built once, then
// each graph packaged, loaded onto a fresh card, run and judged. The same
// seeds every time, so runs compare; a third of them carry host bindings.

#include <benchmark/benchmark.h>

#include "kez/driver/device.hpp"
#include "kez/random_graphs/campaign.hpp"
#include "kez/random_graphs/card_run.hpp"
#include "kez/sim/card.hpp"

namespace {

using namespace kez::random_graphs;

void BM_RandomGraphsOnCard(benchmark::State& state) {
  static const auto setup = prepare_card(KEZ_SDK_ROOT, KEZ_DEVICE_DIR, KEZ_SIM_CONFIGURATION, [] {
    return kez::driver::Device::open_with(kez::sim::backend(), kez::sim::kCardPath);
  });
  if (!setup) {
    state.SkipWithError(setup.error().c_str());
    return;
  }
  CampaignOptions options;
  options.first_seed = 5000;
  options.count = static_cast<std::size_t>(state.range(0));
  options.shrink_budget = 0;
  CampaignSummary summary;
  double seconds = 0;
  double host_seconds = 0;
  std::size_t host_graphs = 0;
  for (auto _ : state) {
    summary = run_campaign(*setup, options);
    seconds += summary.seconds;
    host_seconds += summary.host_seconds;
    host_graphs += summary.host_graphs;
  }
  if (summary.failed != 0 || summary.unpredictable != 0) {
    state.SkipWithError("a graph failed: run kez-random on these seeds");
    return;
  }
  const auto graphs = static_cast<double>(summary.graphs) * static_cast<double>(state.iterations());
  state.counters["graphs_per_second"] = graphs / seconds;
  state.counters["host_graphs_per_second"] = static_cast<double>(host_graphs) / host_seconds;
  state.counters["other_graphs_per_second"] =
      (graphs - static_cast<double>(host_graphs)) / (seconds - host_seconds);
}
BENCHMARK(BM_RandomGraphsOnCard)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
