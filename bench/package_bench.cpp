// Packaging of the full acceptance graph with the real device kernels, the
// lowering included. The kernels are built once, before timing, with the SDK
// stand-in of the build tree.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device_kernels.hpp"
#include "kez/acceptance/acceptance.hpp"
#include "kez/elf/link.hpp"
#include "kez/runtime/package_graph.hpp"

namespace {

using kez::bench::device_kernels;

void BM_PackageGraph_All(benchmark::State& state) {
  const auto made = kez::acceptance::acceptance_case("all");
  if (!made) {
    state.SkipWithError(made.error().message.c_str());
    return;
  }
  std::string failure;
  const auto objects = device_kernels(failure);
  if (objects.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  std::size_t blobs = 0;
  std::size_t blob_bytes = 0;
  std::size_t tiles = 0;
  for (auto _ : state) {
    auto application = kez::runtime::package_graph(made->graph, objects);
    if (!application) {
      state.SkipWithError(application.error().message.c_str());
      return;
    }
    blobs = application->blobs.size();
    blob_bytes = 0;
    for (const auto& blob : application->blobs) {
      blob_bytes += blob.bytes.size();
    }
    tiles = application->tiles.size();
    benchmark::DoNotOptimize(application);
  }
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["blobs"] = static_cast<double>(blobs);
  state.counters["blob_bytes"] = static_cast<double>(blob_bytes);
}
BENCHMARK(BM_PackageGraph_All)->Unit(benchmark::kMillisecond);

// The support image alone, with the packaging's options for the acceptance
// graph: the static runtime and add_u32 linked at the link base.
void BM_Link_SupportImage(benchmark::State& state) {
  std::string failure;
  const auto objects = device_kernels(failure);
  if (objects.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  kez::elf::LinkOptions options;
  options.image_base = kez::runtime::kSupportImageBase;
  options.entry_symbol = std::string(kez::runtime::kEntrySymbol);
  options.retained_symbols = {"kez_stack_add_u32", "kez_stack_static_complete",
                              "kez_stack_static_host_run", "kez_stack_static_repeat_call",
                              "kez_stack_static_worker_barrier"};
  std::size_t image_bytes = 0;
  for (auto _ : state) {
    auto image = kez::elf::link(objects, options);
    if (!image) {
      state.SkipWithError(fmt::format("{}", image.error()).c_str());
      return;
    }
    image_bytes = image->bytes.size();
    benchmark::DoNotOptimize(image);
  }
  state.counters["image_bytes"] = static_cast<double>(image_bytes);
}
BENCHMARK(BM_Link_SupportImage)->Unit(benchmark::kMicrosecond);

}  // namespace
