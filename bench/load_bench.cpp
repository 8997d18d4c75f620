// Host-side cost of loading: framing tile images and streaming a full card's
// batches through the transport buffer, against the recording backend (the
// device's answers cost nothing; its clock is virtual).

#include <benchmark/benchmark.h>

#include "kez/driver/loader.hpp"
#include "kez/driver/testing/elf_file.hpp"
#include "kez/driver/testing/recording_backend.hpp"

namespace {

using namespace kez;

package::Application application(std::size_t tiles) {
  package::Application app;
  // Every tile shares this one 0x4000-byte blob. Each segment maps the whole blob at 0x4C010,
  // which is also the entry point.
  const std::size_t blob = app.add_blob(std::vector<std::uint8_t>(0x4000, 0x5A));
  for (std::uint32_t t = 0; t < tiles; ++t) {
    app.tiles.push_back(
        package::TileImage{.physical_tile = t,
                           .entry_point = 0x4C010,
                           .command_address = 0,
                           .diagnostic_address = 0x58000,
                           .segments = {package::Segment{blob, 0, 0x4C010, 0x4000, 0x4000, 5}}});
  }
  app.entry_points.push_back(package::EntryPoint{"graph", 0, 1});
  return app;
}

void BM_FrameTile(benchmark::State& state) {
  // 0x4134 is 16692 bytes, so the reported throughput is 16692 bytes per iteration.
  const std::vector<std::uint8_t> image(0x4134, 0xA5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(driver::frame_tile(7, image));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_FrameTile);

void BM_LoadApplication(benchmark::State& state) {
  const auto app = application(static_cast<std::size_t>(state.range(0)));
  auto card = std::make_shared<driver::testing::RecordingCard>();
  // The recording card is set up before the loader is created, and the same card and loader serve
  // every iteration.
  card->consumed_marks = {driver::kHspMarkRegister};
  card->autoloader_idle = true;
  auto device = driver::testing::open_recording(card);
  auto loader = driver::Loader::create(*device, driver::testing::elf_file({{.data = {1, 2, 3}}}));
  for (auto _ : state) {
    // Clearing the recorded accesses keeps the log from growing across iterations.
    card->accesses.clear();
    // A failed load stops the run and reports an error instead of a time.
    if (!loader->load(app, 0)) {
      state.SkipWithError("load failed");
      break;
    }
  }
}
// The argument is the tile count, giving the application 64 or 2048 tiles.
BENCHMARK(BM_LoadApplication)->Arg(64)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
