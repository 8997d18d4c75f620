#include "harness.hpp"

#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "device_run.hpp"
#include "environment.hpp"
#include "junit_report.hpp"
#include "kez/acceptance/acceptance.hpp"
#include "kez/base/log.hpp"
#include "kez/elf/toolchain.hpp"
#include "kez/runtime/package_graph.hpp"
#include "kez/runtime/tracing.hpp"
#include "verification.hpp"
#include "work_directory.hpp"

namespace kez::hardware_e2e {

namespace fs = std::filesystem;

namespace {

constexpr kez::log::Target harness_log{"kez_hardware_e2e"};

// The runtime library's source directory in the checkout this program was
// built from; the device kernels lie two levels above it.
constexpr const char* kRuntimeSourceDirectory = KEZ_RUNTIME_SOURCE_DIR;

// The run's steps in order, each entered in `record` as it starts.
Step<void> run_steps(RunRecord& record, const acceptance::CaseRegistry& cases) {
  record.enter("environment");
  const auto sdk_root = required_env("SORVEL_SDK_ENABLED");
  if (!sdk_root) {
    return tl::unexpected(sdk_root.error());
  }
  const auto configuration_path = required_env("KEZ_CONFIG");
  if (!configuration_path) {
    return tl::unexpected(configuration_path.error());
  }
  const auto configuration = read_whole_file(*configuration_path, "configuration file");
  if (!configuration) {
    return tl::unexpected(configuration.error());
  }
  const fs::path bootloader_path =
      raw_env("KEZ_BOOTLOADER")
          .value_or((fs::path(*sdk_root) / "bin/kez/tile_bootloader_kez2.elf").string());
  const auto bootloader = read_whole_file(bootloader_path, "bootloader file");
  if (!bootloader) {
    return tl::unexpected(bootloader.error());
  }
  const std::string device_path = unicode_env("KEZ_DEVICE").value_or("/dev/kez0");
  if (auto faults = check_simulated_card_faults(device_path); !faults) {
    return faults;
  }

  const auto work = work_directory_path();
  if (!work) {
    return tl::unexpected(work.error());
  }
  if (auto prepared = prepare_work_directory(*work); !prepared) {
    return prepared;
  }
  record.enter("kernels");
  const auto toolchain = elf::Toolchain::from_sdk(*sdk_root);
  // Joined, not normalised: the kernels of the checkout this was built from.
  const auto kernels = toolchain.build_kernels(
      elf::device_kernel_sources(fs::path(kRuntimeSourceDirectory) / "../../device"), *work);
  if (!kernels) {
    return fail(ExitStatus::Build, kernels.error().message());
  }

  record.enter("graph");
  const std::string case_name = unicode_env("KEZ_GRAPH_TEST").value_or("all");
  const auto made = cases.make(case_name);
  if (!made) {
    return fail(ExitStatus::Usage, made.error().message);
  }
  record.enter("packaging");
  const auto app = runtime::package_graph(made->graph, *kernels);
  if (!app) {
    return fail(status_of(app.error()), app.error().message);
  }
  record.enter("device-run");
  // Compiling and packaging freed megabytes that the heap keeps in pieces;
  // hand those pages back before the load adds the transport buffer and the
  // card's memory, so that they do not raise the run's peak.
  static_cast<void>(malloc_trim(0));
  const auto results = run_on_device(*app, &made->graph, *bootloader, *configuration, device_path);
  if (!results) {
    return tl::unexpected(results.error());
  }
  record.enter("comparison");
  record.bindings = check_bindings(*made, *results);
  const auto verified = verify_results(*made, *results);
  if (!verified) {
    return tl::unexpected(verified.error());
  }
  remove_work_directory(*work);
  // Exit status 0 says the same; this line says it to whoever reads the log.
  harness_log.info("acceptance case passed", {{"case", case_name},
                                              {"outputs", verified->outputs},
                                              {"words", verified->words},
                                              {"seconds", record.elapsed_seconds()}});
  return {};
}

}  // namespace

Step<void> run_acceptance_test(const acceptance::CaseRegistry& cases) {
  runtime::init_tracing();
  const auto report_path = raw_env("KEZ_REPORT");
  RunRecord record(unicode_env("KEZ_GRAPH_TEST").value_or("all"),
                   unicode_env("KEZ_DEVICE").value_or("/dev/kez0"));
  auto outcome = run_steps(record, cases);
  record.finish();
  // Empty counts as unset, as for the card's trace file.
  if (!report_path || report_path->empty()) {
    return outcome;
  }
  auto written = write_junit_report(*report_path, junit_report(record, outcome));
  if (written || !outcome) {
    if (!written) {
      // The run's own failure keeps the status and the last line; the
      // report's problem comes first.
      fmt::print(stderr, "kez-hardware-e2e: {}\n", written.error().message);
    }
    return outcome;
  }
  return written;
}

}  // namespace kez::hardware_e2e
