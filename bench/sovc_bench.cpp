// Assembly throughput of the SDK stand-in: a generated kernel library (sovc_source.hpp) through
// compile_gp, the whole of sovc between reading the source and writing the .gp file. Two sizes,
// so that work growing faster than the source shows as a lower rate for the larger one.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kez/sdk/compile.hpp"
#include "sovc_source.hpp"

namespace {

void BM_SovcCompile(benchmark::State& state) {
  const std::string text =
      kez::bench::generated_source(static_cast<std::size_t>(state.range(0)) << 20);
  const std::vector<std::uint8_t> source(text.begin(), text.end());
  const kez::sdk::CompileInfo info{"lib.S", "kez21", "-O2", {}};
  std::size_t gp_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::uint8_t> copy = source;  // compile_gp consumes its source
    state.ResumeTiming();
    auto gp = kez::sdk::compile_gp(std::move(copy), info);
    if (!gp) {
      state.SkipWithError(gp.error().c_str());
      return;
    }
    gp_bytes = gp->size();
    benchmark::DoNotOptimize(gp);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
  state.counters["gp_bytes"] = static_cast<double>(gp_bytes);
}
BENCHMARK(BM_SovcCompile)->Arg(8)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
