#pragma once

// Runs the application on the device the path names: a "sim:" path on the
// simulated card, any other through the kernel driver's device file.

#include <cstdint>
#include <span>
#include <string>

#include "failure.hpp"
#include "kez/package/application.hpp"
#include "kez/runtime/diagnostic.hpp"

namespace kez::hardware_e2e {

// A fault list the simulated card would refuse, named before any work is
// done (the card itself can only fail its open).
[[nodiscard]] Step<void> check_simulated_card_faults(const std::string& device_path);

[[nodiscard]] Step<runtime::DiagnosticResults> run_on_device(
    const package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, const std::string& device_path);

}  // namespace kez::hardware_e2e
