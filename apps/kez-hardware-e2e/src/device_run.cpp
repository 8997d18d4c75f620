#include "device_run.hpp"

#include <cstdlib>

#include "kez/driver/device.hpp"
#include "kez/sim/card.hpp"

namespace kez::hardware_e2e {

Step<void> check_simulated_card_faults(const std::string& device_path) {
  if (!sim::is_simulated_path(device_path)) {
    return {};
  }
  const char* faults = std::getenv("KEZ_SIM_FAULTS");
  if (const auto error = sim::fault_list_error(faults == nullptr ? "" : faults)) {
    return fail(ExitStatus::Usage, "KEZ_SIM_FAULTS: " + *error);
  }
  return {};
}

Step<runtime::DiagnosticResults> run_on_device(const package::Application& app,
                                               std::span<const std::uint8_t> bootloader,
                                               std::span<const std::uint8_t> configuration,
                                               const std::string& device_path) {
  auto results = [&]() -> tl::expected<runtime::DiagnosticResults, runtime::Error> {
    if (!sim::is_simulated_path(device_path)) {
      return runtime::run_diagnostic(app, bootloader, configuration, device_path);
    }
    // The simulated card stands where the kernel driver would: the same
    // bring-up, with the card's backend under the device.
    if (auto blocked = driver::block_device_interrupt_signals(); !blocked) {
      return tl::unexpected(runtime::error_from(blocked.error()));
    }
    auto device = driver::Device::open_with(sim::backend(), device_path);
    if (!device) {
      return tl::unexpected(runtime::error_from(device.error()));
    }
    return runtime::run_diagnostic_on(*device, app, bootloader, configuration);
  }();
  if (!results) {
    return fail(ExitStatus::Device, results.error().message);
  }
  return std::move(*results);
}

}  // namespace kez::hardware_e2e
