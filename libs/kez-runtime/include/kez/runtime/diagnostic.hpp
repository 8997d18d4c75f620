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
  // Every output binding's words as the tiles hold them, the completion
  // binding included.
  std::map<std::string, std::vector<std::uint32_t>> bindings;
  // A run with host data: each host output binding's words as the host
  // exchange left them in the host pages.
  std::map<std::string, std::vector<std::uint32_t>> host_outputs;

  bool operator==(const DiagnosticResults&) const = default;
};

// The host's side of an application's host call, for a run with host data:
// the flat words of each host input binding, by name, and the names of the
// host output bindings to read back from the host pages.
struct HostData {
  std::map<std::string, std::vector<std::uint32_t>> inputs;
  std::vector<std::string> outputs;

  bool operator==(const HostData&) const = default;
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

// run_diagnostic for an application with host bindings: once the host pages
// are attached and before the start handshake, each host input binding's
// words are written where the application's host call places them (its
// input host slices); after completion each named host output binding is
// read back from the pages (its output host slices) into `host_outputs`.
// The steps and messages are run_diagnostic's otherwise.
[[nodiscard]] tl::expected<DiagnosticResults, Error> run_with_host_data(
    const package::Application& app, const HostData& host, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, std::string_view device_path);

// The same on a device that is already open.
[[nodiscard]] tl::expected<DiagnosticResults, Error> run_with_host_data_on(
    const driver::Device& device, const package::Application& app, const HostData& host,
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
