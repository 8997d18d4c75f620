#pragma once

#include <string_view>

namespace kez::package::detail {

// Stops the process after writing `what` to standard error: for broken
// internal invariants that no caller could handle.
[[noreturn]] void invariant_failure(std::string_view what);

}  // namespace kez::package::detail
