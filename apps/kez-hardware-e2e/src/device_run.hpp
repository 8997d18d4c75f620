#pragma once

// Runs the application on the device the path names: a "sim:" path on the
// simulated card, any other through the kernel driver's device file.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "failure.hpp"
#include "kez/package/application.hpp"
#include "kez/runtime/diagnostic.hpp"
#include "kez/runtime/executable_graph.hpp"

namespace kez::hardware_e2e {

// A KEZ_SIM_FAULTS or KEZ_SIM_TRACE_TILES value the simulated card would
// refuse, named before any work is done (the card itself can only fail its
// open).
[[nodiscard]] Step<void> check_simulated_card_faults(const std::string& device_path);

// The physical tiles a trace of the simulated card follows unless
// KEZ_SIM_TRACE_TILES names others: the tiles of the application's outputs
// and, with the graph, every tile its schedule sends to one of them from.
// The card never sees bindings, so the harness picks them.
[[nodiscard]] std::vector<std::uint16_t> default_trace_tiles(const package::Application& app,
                                                             const runtime::ExecutableGraph* graph);

// `graph` (may be null) only chooses the tiles a KEZ_SIM_TRACE trace follows.
// A trace that cannot be written fails the run with "KEZ_SIM_TRACE: ...".
[[nodiscard]] Step<runtime::DiagnosticResults> run_on_device(
    const package::Application& app, const runtime::ExecutableGraph* graph,
    std::span<const std::uint8_t> bootloader, std::span<const std::uint8_t> configuration,
    const std::string& device_path);

[[nodiscard]] inline Step<runtime::DiagnosticResults> run_on_device(
    const package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, const std::string& device_path) {
  return run_on_device(app, nullptr, bootloader, configuration, device_path);
}

}  // namespace kez::hardware_e2e
