// kez-hardware-e2e: the end-to-end acceptance test of the stack on one card.

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "harness.hpp"
#include "help.hpp"
#include "kez/acceptance/cases.hpp"
#include "kez/driver/error.hpp"

int main(int argc, char** argv) {
  using kez::hardware_e2e::ExitStatus;
  // Help is recognized only as the sole argument; "--help" followed by anything else falls through
  // to the refusal below.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    fmt::print("{}", kez::hardware_e2e::help_text(kez::acceptance::CaseRegistry::standard()));
    // The help is buffered, so a failed write shows only after the flush; that case exits with 1
    // rather than 0.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      fmt::print(stderr, "kez-hardware-e2e: cannot write the help text to standard output\n");
      return 1;
    }
    return 0;
  }
  // Any other argument is refused before the environment is read, and the message names only the
  // first one.
  if (argc > 1) {
    fmt::print(stderr,
               "kez-hardware-e2e: takes no arguments, got {}; see 'kez-hardware-e2e --help'\n",
               kez::driver::quoted(argv[1]));
    return static_cast<int>(ExitStatus::Usage);
  }
  const auto outcome = kez::hardware_e2e::run_acceptance_test();
  if (!outcome) {
    fmt::print(stderr, "kez-hardware-e2e: {}\n", outcome.error().message);
    // The failure's own status becomes the exit code, so each kind of failure has a distinct code.
    return static_cast<int>(outcome.error().status);
  }
  return static_cast<int>(ExitStatus::Passed);
}
