#pragma once

// The diagnostic run: brings the device up, loads and starts an application,
// waits for every output tile's completion trap and reads the outputs back
// through the tile debug interface. When the device does not get there in
// time, the error carries snapshots of the supervisors and of the host-side
// data as the tiles see it.

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kez/driver/device.hpp"
#include "kez/package/application.hpp"
#include "kez/runtime/error.hpp"
#include "kez/runtime/package_graph.hpp"  // kCompletionBinding

namespace kez::runtime {

struct DiagnosticResults {
  // Every output binding's words, the completion binding included.
  std::map<std::string, std::vector<std::uint32_t>> bindings;

  bool operator==(const DiagnosticResults&) const = default;
};

// Blocks all signals of the calling thread, opens `device_path` and runs `app`.
[[nodiscard]] tl::expected<DiagnosticResults, Error> run_diagnostic(
    const package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, std::string_view device_path);

// The same run on a device that is already open (signals are left as they
// are): initialisation, configuration, loading, start, completion and reads.
[[nodiscard]] tl::expected<DiagnosticResults, Error> run_diagnostic_on(
    const driver::Device& device, const package::Application& app,
    std::span<const std::uint8_t> bootloader, std::span<const std::uint8_t> configuration);

// Whether the tile's supervisor is stopped in its completion trap; a timed-out
// state read counts as not yet.
[[nodiscard]] tl::expected<bool, driver::DriverError> completion_reached(
    const driver::Device& device, std::uint16_t physical_tile);

// "0={n} [tiles], 1=..., 2=..., 3=..., errors={n}, active_contexts=[...],
// pc=[...], milestones=[...]"; failures show inside the text.
[[nodiscard]] std::string supervisor_state_summary(const driver::Device& device,
                                                   const package::Application& app);
// "{name}@{tile}:{address}={first word}" for every input and output slice.
[[nodiscard]] std::string host_source_summary(const driver::Device& device,
                                              const package::Application& app);

}  // namespace kez::runtime
