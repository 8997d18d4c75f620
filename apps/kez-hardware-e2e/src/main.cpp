// kez-hardware-e2e: the end-to-end acceptance test of the stack on one card.

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "harness.hpp"
#include "kez/driver/error.hpp"

namespace {

constexpr std::string_view kHelp = R"(Usage: kez-hardware-e2e

Builds the device kernels with the SDK, packages one acceptance case over the
1472 tiles of a k910 card, loads and runs it on the card and compares every
word read back. Progress is reported as log events on standard output; a
failure is one message on standard error.

Environment:
  SORVEL_SDK_ENABLED  SDK root: bin/sovc, bin/sov-objdump (required)
  KEZ_CONFIG          captured device configuration file (required)
  KEZ_BOOTLOADER      tile bootloader file (default: bin/kez/tile_bootloader_kez2.elf
                      under the SDK root)
  KEZ_DEVICE          device file (default: /dev/kez0); sim:k910 is the simulated card
  KEZ_GRAPH_TEST      all (default), reduction, reduction-permutation, permutation,
                      point, fanout or multicast
  KEZ_SIM_FAULTS      faults the simulated card injects (see its README)
  KEZ_SIM_TRACE       file the simulated card writes a trace of the run to (trace-event
                      JSON for Perfetto or chrome://tracing; see its README)
  KEZ_SIM_TRACE_TILES tiles the trace follows, e.g. 0-3,17,1400-1471 or all (default:
                      the tiles of the case's outputs and the tiles that send to them)
  SPDLOG_LEVEL        log filter, e.g. info,kez_runtime=debug (default: info)
  KEZ_LOG_FORMAT      json for one JSON object per line
  KEZ_REPORT          write a JUnit XML report of the run to this file (empty: none)

A passing run ends with the log line "acceptance case passed" (the case, the
outputs and words compared, the wall time).

Exit status:
  0  passed
  1  the card answered and a result differs
  2  usage or environment: an argument, variable, file or work directory, or a
     KEZ_REPORT file that cannot be written
  3  a kernel build or the packaging failed
  4  the device failed: open, load, timeout, a run that never completes
)";

}  // namespace

int main(int argc, char** argv) {
  using kez::hardware_e2e::ExitStatus;
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    fmt::print("{}", kHelp);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      fmt::print(stderr, "kez-hardware-e2e: cannot write the help text to standard output\n");
      return 1;
    }
    return 0;
  }
  if (argc > 1) {
    fmt::print(stderr,
               "kez-hardware-e2e: takes no arguments, got {}; see 'kez-hardware-e2e --help'\n",
               kez::driver::quoted(argv[1]));
    return static_cast<int>(ExitStatus::Usage);
  }
  const auto outcome = kez::hardware_e2e::run_acceptance_test();
  if (!outcome) {
    fmt::print(stderr, "kez-hardware-e2e: {}\n", outcome.error().message);
    return static_cast<int>(outcome.error().status);
  }
  return static_cast<int>(ExitStatus::Passed);
}
