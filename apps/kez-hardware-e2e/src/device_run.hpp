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

[[nodiscard]] Step<runtime::DiagnosticResults> run_on_device(
    const package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, const std::string& device_path);

}  // namespace kez::hardware_e2e
