/*
 * Runs a packaged application either through the kernel driver's device file or, for a simulated
 * path, on a simulated card opened under the same driver device, and chooses which tiles that card
 * traces. check_simulated_card_faults validates the simulation's environment variables before any
 * work; run_on_device later opens the card with the tiles from default_trace_tiles and, after the
 * run, asks the card's probe whether its trace could be written. A failed run keeps its own status
 * and appends any trace failure to its message; a run that succeeded but whose trace failed ends
 * with the usage status.
 */
#include "device_run.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "kez/driver/device.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/sim/card.hpp"

namespace kez::hardware_e2e {

// Real devices return at once, so these variables are ignored there; an unset variable is checked
// as the empty string.
Step<void> check_simulated_card_faults(const std::string& device_path) {
  if (!sim::is_simulated_path(device_path)) {
    return {};
  }
  const char* faults = std::getenv("KEZ_SIM_FAULTS");
  if (const auto error = sim::fault_list_error(faults == nullptr ? "" : faults)) {
    return fail(ExitStatus::Usage, "KEZ_SIM_FAULTS: " + *error);
  }
  const char* tiles = std::getenv("KEZ_SIM_TRACE_TILES");
  if (const auto error = sim::trace_tiles_error(tiles == nullptr ? "" : tiles)) {
    return fail(ExitStatus::Usage, "KEZ_SIM_TRACE_TILES: " + *error);
  }
  return {};
}

std::vector<std::uint16_t> default_trace_tiles(const package::Application& app,
                                               const runtime::ExecutableGraph* graph) {
  // A set keeps each tile once and hands them back in ascending order; output tiles above 0xFFFF
  // do not fit a 16-bit tile number and are skipped.
  std::set<std::uint16_t> tiles;
  for (const auto& output : app.outputs) {
    for (const auto& slice : output.slices) {
      if (slice.tile <= 0xFFFF) {
        tiles.insert(static_cast<std::uint16_t>(slice.tile));
      }
    }
  }
  // Without a graph only the output tiles are traced.
  if (graph != nullptr) {
    // The schedule speaks of logical tiles; the k910's map places them.
    const auto topology = exchange::Topology::k910();
    const auto physical = [&](std::uint16_t logical) -> std::optional<std::uint16_t> {
      const auto found = topology.physical(logical);
      return found ? std::optional(*found) : std::nullopt;
    };
    // Senders are merged only after the loop, so a tile sending to a sender is not followed; a
    // transfer whose source or destination has no physical place is dropped.
    std::set<std::uint16_t> senders;
    for (const auto& phase : graph->schedule.phases) {
      const auto* exchange = phase.exchange();
      if (exchange == nullptr) {
        continue;
      }
      for (const auto& transfer : exchange->transfers) {
        const auto destination = physical(transfer.destination_tile);
        const auto source = physical(transfer.source_tile);
        if (destination && source && tiles.contains(*destination)) {
          senders.insert(*source);
        }
      }
    }
    tiles.insert(senders.begin(), senders.end());
  }
  return {tiles.begin(), tiles.end()};
}

Step<runtime::DiagnosticResults> run_on_device(const package::Application& app,
                                               const runtime::ExecutableGraph* graph,
                                               std::span<const std::uint8_t> bootloader,
                                               std::span<const std::uint8_t> configuration,
                                               const std::string& device_path) {
  // The probe goes to the card's backend and is read after the lambda returns; probe->card is only
  // examined when set, so a run that never made a card skips the trace check.
  const auto probe = std::make_shared<sim::CardProbe>();
  // The immediately invoked lambda confines the device to its body, so it is destroyed before the
  // trace is examined below.
  auto results = [&]() -> tl::expected<runtime::DiagnosticResults, runtime::Error> {
    if (!sim::is_simulated_path(device_path)) {
      return runtime::run_diagnostic(app, bootloader, configuration, device_path);
    }
    // The simulated card stands where the kernel driver would: the same
    // bring-up, with the card's backend under the device.
    if (auto blocked = driver::block_device_interrupt_signals(); !blocked) {
      return tl::unexpected(runtime::error_from(blocked.error()));
    }
    sim::CardOptions options;
    options.trace_tiles = default_trace_tiles(app, graph);
    auto device = driver::Device::open_with(sim::backend(probe, std::move(options)), device_path);
    if (!device) {
      return tl::unexpected(runtime::error_from(device.error()));
    }
    return runtime::run_diagnostic_on(*device, app, bootloader, configuration);
  }();
  // The device is closed now, so the card has written its trace.
  std::optional<std::string> trace_failure;
  if (probe->card) {
    if (const auto error = sim::trace_error(*probe->card)) {
      trace_failure = "KEZ_SIM_TRACE: " + *error;
    }
  }
  // The run's own failure wins: its status is kept and the trace failure only extends its message.
  if (!results) {
    return fail(status_of(results.error()),
                results.error().message + (trace_failure ? "; " + *trace_failure : ""));
  }
  // A successful run whose trace failed still fails, with the usage status.
  if (trace_failure) {
    return fail(ExitStatus::Usage, *trace_failure);
  }
  return std::move(*results);
}

}  // namespace kez::hardware_e2e
