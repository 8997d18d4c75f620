#pragma once

// One acceptance run, configured from the environment: build the device
// kernels, build and package the case's graph, run it on the device and
// compare every word read back.

#include "failure.hpp"
#include "kez/acceptance/cases.hpp"

namespace kez::hardware_e2e {

// `cases` names the cases KEZ_GRAPH_TEST may choose.
[[nodiscard]] Step<void> run_acceptance_test(
    const acceptance::CaseRegistry& cases = acceptance::CaseRegistry::standard());

}  // namespace kez::hardware_e2e
