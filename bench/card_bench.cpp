// The simulated card under the stack: the full acceptance run (load
// included) and a compute-bound kernel on every tile. Instructions per
// second count the supervisors' instructions over the whole run; peak
// memory is the process's, so it bounds the card's from above.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "device_kernels.hpp"
#include "kez/acceptance/acceptance.hpp"
#include "kez/driver/device.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/runtime/diagnostic.hpp"
#include "kez/runtime/package_graph.hpp"
#include "kez/sim/card.hpp"

namespace {

using namespace kez;

std::vector<std::uint8_t> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bootloader() {
  return read_whole(std::filesystem::path(KEZ_SDK_ROOT) / "bin/kez/tile_bootloader_kez2.elf");
}

double peak_resident_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Runs `app` on a fresh card once per iteration and reports the rate. The
// card's trace, when `options` ask for one, is written as the device closes,
// inside the timed iteration.
void run_on_card(benchmark::State& state, const package::Application& app,
                 const sim::CardOptions& options = {}) {
  const auto boot = bootloader();
  const auto configuration = read_whole(KEZ_SIM_CONFIGURATION);
  std::uint64_t instructions = 0;
  for (auto _ : state) {
    auto probe = std::make_shared<sim::CardProbe>();
    {
      auto device = driver::Device::open_with(sim::backend(probe, options), sim::kCardPath);
      if (!device) {
        state.SkipWithError(device.error().message().c_str());
        return;
      }
      auto results = runtime::run_diagnostic_on(*device, app, boot, configuration);
      if (!results) {
        state.SkipWithError(results.error().message.substr(0, 500).c_str());
        return;
      }
      benchmark::DoNotOptimize(results);
    }
    if (const auto error = sim::trace_error(*probe->card)) {
      state.SkipWithError(error->c_str());
      return;
    }
    instructions += sim::instructions_executed(*probe->card);
  }
  state.counters["instructions_per_second"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mb"] = peak_resident_megabytes();
}

// The "all" case packaged with the real kernels; nothing (and the benchmark
// skipped with the reason) when that fails.
std::optional<package::Application> packaged_all(benchmark::State& state) {
  std::string failure;
  const auto objects = bench::device_kernels(failure);
  const auto made = acceptance::acceptance_case("all");
  if (objects.empty() || !made) {
    state.SkipWithError(objects.empty() ? failure.c_str() : made.error().message.c_str());
    return std::nullopt;
  }
  auto app = runtime::package_graph(made->graph, objects);
  if (!app) {
    state.SkipWithError(app.error().message.c_str());
    return std::nullopt;
  }
  return std::move(*app);
}

void BM_DiagnosticAllOnCard(benchmark::State& state) {
  const auto app = packaged_all(state);
  if (!app) {
    return;
  }
  run_on_card(state, *app);
}
BENCHMARK(BM_DiagnosticAllOnCard)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same run traced into a file: every tile, as the harness's default
// (every tile holds an output of "all").
void BM_DiagnosticAllOnCardTraced(benchmark::State& state) {
  const auto app = packaged_all(state);
  if (!app) {
    return;
  }
  sim::CardOptions options;
  options.trace_path =
      (std::filesystem::temp_directory_path() / fmt::format("kez-card-bench-{}.json", getpid()))
          .string();
  options.trace_tiles.emplace();
  for (std::uint16_t tile = 0; tile < acceptance::kTileCount; ++tile) {
    options.trace_tiles->push_back(tile);
  }
  run_on_card(state, *app, options);
  std::error_code missing;
  const auto bytes = std::filesystem::file_size(options.trace_path, missing);
  if (!missing) {
    state.counters["trace_mb"] = static_cast<double>(bytes) / 1e6;
  }
  std::filesystem::remove(options.trace_path, missing);
}
BENCHMARK(BM_DiagnosticAllOnCardTraced)->Unit(benchmark::kMillisecond)->UseRealTime();

// add_u32 that repeats its addition 20000 times: a compute-bound step.
constexpr const char* kLoopingAdd = R"(
    .section .text.kez_stack_add_u32, "ax", @progbits
    .globl kez_stack_add_u32
    .type kez_stack_add_u32, @function
    .align 4
kez_stack_add_u32:
    ldw     $m0, $m3, 0
    ldw     $m1, $m4, 0
    setzi   $m5, 20000
.Lrepeat:
    add     $m0, $m0, $m1
    brnzdec $m5, .Lrepeat
    stw     $m0, $m2, 0
    br      $m10
    .size kez_stack_add_u32, . - kez_stack_add_u32
)";

// Every tile adds two words of its own memory once.
runtime::ExecutableGraph compute_graph() {
  constexpr std::uint16_t kTiles = 1472;
  runtime::ExecutableGraph graph;
  graph.schedule.tile_count = kTiles;
  compiler::Phase::Compute compute{compiler::OpId{0}, {}};
  package::Binding sums{"sums", "u32", {kTiles}, {}};
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
    for (std::uint32_t tensor = 0; tensor < 3; ++tensor) {
      graph.schedule.allocations.push_back(
          compiler::Allocation{compiler::AllocationKind::home(), compiler::TensorId{tensor}, tile,
                               0x60000 + 4 * tensor, 4, 0, compiler::kUnboundedLifetime});
    }
    compute.commands.push_back(
        compiler::KernelCommand{tile,
                                {compiler::TensorId{0}, compiler::TensorId{1}},
                                compiler::TensorId{2},
                                {},
                                {"add_u32", {1}, "bench", 4, 1},
                                {}});
    graph.initial_buffers.push_back({tile, 0x60000, {tile, 1}});
    sums.slices.push_back(
        {std::uint64_t{tile} * 4, 4, exchange::k910_logical_to_physical(tile), 0x60008});
  }
  graph.schedule.phases.push_back(compiler::Phase{std::move(compute)});
  graph.outputs.push_back(std::move(sums));
  return graph;
}

// `graph` packaged with the looping add kernel and run on the card.
void run_compute_bound(benchmark::State& state, const runtime::ExecutableGraph& graph) {
  std::string failure;
  auto objects = bench::device_kernels(failure);
  const auto looping = bench::kernel_from_text(kLoopingAdd, "add_u32", failure);
  if (objects.empty() || looping.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  objects[1] = looping;
  const auto app = runtime::package_graph(graph, objects);
  if (!app) {
    state.SkipWithError(app.error().message.c_str());
    return;
  }
  run_on_card(state, *app);
}

// One compute phase: the interpreter alone.
void BM_ComputeBoundKernelOnCard(benchmark::State& state) {
  run_compute_bound(state, compute_graph());
}
BENCHMARK(BM_ComputeBoundKernelOnCard)->Unit(benchmark::kMillisecond)->UseRealTime();

// The acceptance graph's reductions, permutation and multicast between
// compute-bound additions: the fabric active between the kernels.
void BM_AllWithComputeBoundKernelOnCard(benchmark::State& state) {
  const auto made = acceptance::acceptance_case("all");
  if (!made) {
    state.SkipWithError(made.error().message.c_str());
    return;
  }
  run_compute_bound(state, made->graph);
}
BENCHMARK(BM_AllWithComputeBoundKernelOnCard)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
