// Packaging of the full acceptance graph with the real device kernels, the
// lowering included. The kernels are built once, before timing, with the SDK
// stand-in of the build tree.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kez/elf/toolchain.hpp"
#include "kez/hardware_e2e/acceptance.hpp"
#include "kez/runtime/package_graph.hpp"

namespace {

namespace fs = std::filesystem;

// The static runtime and add_u32 objects, in link order; empty on failure.
std::vector<std::vector<std::uint8_t>> device_kernels(std::string& failure) {
  std::string pattern = (fs::temp_directory_path() / "kez-bench-kernels-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    failure = "cannot create a work directory";
    return {};
  }
  const fs::path work = pattern;
  const auto toolchain = kez::elf::Toolchain::from_sdk(KEZ_SDK_ROOT);
  std::vector<std::vector<std::uint8_t>> objects;
  for (const char* name : {"static_runtime", "add_u32"}) {
    const auto artifact =
        toolchain.compile(fs::path(KEZ_DEVICE_DIR) / (std::string(name) + ".S"), work, name, {});
    if (!artifact) {
      failure = artifact.error().message();
      objects.clear();
      break;
    }
    std::ifstream in(artifact->object, std::ios::binary);
    objects.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return objects;
}

void BM_PackageGraph_All(benchmark::State& state) {
  const auto made = kez::hardware_e2e::acceptance_case("all");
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

}  // namespace
