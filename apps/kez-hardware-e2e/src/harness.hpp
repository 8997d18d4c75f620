#pragma once

// One acceptance run, configured from the environment: build the device
// kernels, build and package the case's graph, run it on the device and
// compare every word read back.

#include "failure.hpp"

namespace kez::hardware_e2e {

[[nodiscard]] Step<void> run_acceptance_test();

}  // namespace kez::hardware_e2e
