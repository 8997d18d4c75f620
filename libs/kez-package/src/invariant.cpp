/*
 * Writes the broken invariant to standard error, flushes it, then aborts the process.
 */
#include "invariant.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace kez::package::detail {

void invariant_failure(std::string_view what) {
  fmt::print(stderr, "kez_package: internal invariant broken: {}\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kez::package::detail
