#pragma once

// The harness's --help text; its list of cases comes from the registry.

#include <string>

#include "kez/acceptance/cases.hpp"

namespace kez::hardware_e2e {

[[nodiscard]] std::string help_text(const acceptance::CaseRegistry& cases);

}  // namespace kez::hardware_e2e
