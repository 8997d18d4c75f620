// kez-random: generated graphs run on the simulated card, each compared
// with the words the graph alone predicts. Failures are shrunk and written
// out as graph files that --replay (and the regression test) run again.

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "kez/cli/numbers.hpp"
#include "kez/cli/parse.hpp"
#include "kez/driver/device.hpp"
#include "kez/random_graphs/campaign.hpp"
#include "kez/random_graphs/graph_file.hpp"
#include "kez/runtime/tracing.hpp"
#include "kez/sim/card.hpp"

namespace {

using namespace kez::random_graphs;

// Status 1 covers failed graphs and unusable files. Command-line mistakes instead return whatever
// status kez::cli::parse gives.
constexpr int kPassed = 0;
constexpr int kFailed = 1;
// Seeds are added to: the last graph's seed must not wrap.
constexpr std::uint64_t kLastSeed = std::numeric_limits<std::uint64_t>::max() / 2;
// 2^32, the upper bound of --count and --shrink-budget.
constexpr std::size_t kMostGraphs = std::size_t{1} << 32;

// Zero elapsed time gives a rate of 0 instead of a division by zero.
double rate(std::size_t graphs, double seconds) { return seconds > 0 ? graphs / seconds : 0.0; }

std::string counts(const CampaignSummary& summary) {
  // Graphs without host bindings. Their rate uses the time left once the host-binding graphs' time
  // is taken out.
  const std::size_t plain = summary.graphs - summary.host_graphs;
  // The failed count reported is failures and unpredictable graphs together.
  return fmt::format(
      "{} graphs, {:.2f} graphs/s: {} ran clean, {} refused as predicted, {} failed, {} with host "
      "bindings ({:.2f} graphs/s), {} without ({:.2f} graphs/s)",
      summary.graphs, rate(summary.graphs, summary.seconds), summary.ran, summary.refused,
      summary.failed + summary.unpredictable, summary.host_graphs,
      rate(summary.host_graphs, summary.host_seconds), plain,
      rate(plain, summary.seconds - summary.host_seconds));
}

void report_failure(const CampaignFailure& failure) {
  // Detail is cut to its first 600 characters. The flush puts each failure out before the next
  // progress line on standard error.
  fmt::print("FAIL seed {}: {}\n  {}\n  recipe: {}\n", failure.seed, failure.verdict.signature,
             failure.verdict.detail.substr(0, 600), failure.recipe);
  // Defect, graph file and shrunk file are each printed only when present.
  if (!failure.defect.empty()) {
    fmt::print("  defect: {}\n", failure.defect);
  }
  if (!failure.original.empty()) {
    fmt::print("  graph: {}\n", failure.original.string());
  }
  if (!failure.shrunk.empty()) {
    fmt::print("  shrunk ({} checks): {}\n", failure.shrink_checks, failure.shrunk.string());
  }
  std::fflush(stdout);
}

// Each file runs on the prepared setup. A file that cannot be read stops the replay at once with
// status 1. A graph that fails is reported, and the remaining files still run.
int replay(const CardSetup& setup, const std::vector<std::string>& files) {
  int status = kPassed;
  for (const auto& file : files) {
    const auto record = read_record(file);
    if (!record) {
      fmt::print(stderr, "kez-random: {}\n", record.error());
      return kFailed;
    }
    const auto verdict = check_on_card(setup, record->graph);
    if (verdict.passed()) {
      // A refused graph passes, and the refusal's reason is shown.
      fmt::print("pass {}{}\n", file, verdict.refused ? " (refused: " + verdict.detail + ")" : "");
    } else {
      // Replay shows up to 2000 characters of detail, more than a campaign failure's 600.
      fmt::print("FAIL {}: {}\n  {}\n", file, verdict.signature, verdict.detail.substr(0, 2000));
      status = kFailed;
    }
  }
  return status;
}

int run_program(int argc, char** argv) {
  CLI::App app{"Run generated graphs on the simulated card and compare every word", "kez-random"};
  CampaignOptions options;
  std::string sdk = KEZ_RANDOM_SDK_ROOT;
  std::string device = KEZ_RANDOM_DEVICE_DIR;
  std::string configuration = KEZ_RANDOM_CONFIGURATION;
  std::string failures = "kez-random-failures";
  std::vector<std::string> replays;
  std::string write_to;
  bool quiet = false;
  // The upper bound is half the uint64 maximum, so seed + i cannot wrap for any allowed count. For
  // example, 9223372036854775807 + 4294967296 stays below 2^64.
  kez::cli::add_number_option<std::uint64_t>(app, "--seed", options.first_seed, 0, kLastSeed,
                                             "seed of the first graph; graph i uses seed + i");
  kez::cli::add_number_option<std::size_t>(app, "--count", options.count, 1, kMostGraphs,
                                           "number of graphs");
  app.add_option("--failures", failures, "directory for the graph files of failures");
  kez::cli::add_number_option<std::size_t>(app, "--shrink-budget", options.shrink_budget, 0,
                                           kMostGraphs,
                                           "graphs a shrink may try per failure (0: keep "
                                           "failures whole)");
  kez::cli::add_number_option<unsigned>(
      app, "--invalid-percent", options.generator.invalid_percent, 0, 100,
      "graphs out of 100 that carry a defect the stack must refuse");
  kez::cli::add_number_option<std::size_t>(app, "--max-phases", options.generator.max_phases, 1,
                                           200, "phases per graph at most");
  kez::cli::add_number_option<std::size_t>(app, "--max-output-words",
                                           options.generator.max_output_words, 16, 1U << 20,
                                           "words read back per graph at most");
  app.add_option("--sdk", sdk, "SDK root with bin/sovc and the bootloader");
  app.add_option("--device", device, "directory of the device kernel sources");
  app.add_option("--config", configuration, "the card's captured device configuration file");
  app.add_option("--replay", replays, "graph files to run instead of generated graphs");
  app.add_option("--write", write_to, "write the graph of --seed to this file and stop");
  app.add_flag("--quiet", quiet, "no progress line");
  // A returned status means stop now, for help or a mistake. No status means carry on.
  if (const auto status = kez::cli::parse(app, argc, argv, std::cout, std::cerr)) {
    return *status;
  }
  // Copied only after parsing, so the option's value is the one used.
  options.failure_directory = failures;
  // The stack's events only when asked for: a soak would drown in them.
  if (std::getenv("SPDLOG_LEVEL") != nullptr) {
    kez::runtime::init_tracing();
  }

  // --write generates only the graph of --seed and stops before any card is prepared.
  if (!write_to.empty()) {
    const auto made = generate_graph(options.first_seed, options.generator);
    const auto written =
        write_record(write_to, GraphRecord{made.seed, made.recipe, made.defect, {}, made.graph});
    if (!written) {
      fmt::print(stderr, "kez-random: {}\n", written.error());
      return kFailed;
    }
    return kPassed;
  }

  // The program composes: every graph runs on a fresh simulated card.
  const auto setup = prepare_card(sdk, device, configuration, [] {
    return kez::driver::Device::open_with(kez::sim::backend(), kez::sim::kCardPath);
  });
  if (!setup) {
    fmt::print(stderr, "kez-random: cannot prepare the card's runs: {}\n", setup.error());
    return kFailed;
  }
  // Replay replaces the campaign but still needs the prepared card.
  if (!replays.empty()) {
    return replay(*setup, replays);
  }

  // The progress line is rewritten in place only when standard error is a terminal and --quiet is
  // not given.
  const bool live = !quiet && isatty(STDERR_FILENO) == 1;
  std::size_t reported = 0;
  // reported counts failures already printed, so each failure the callback sees is printed exactly
  // once, in order, even under --quiet.
  const auto summary = run_campaign(*setup, options, [&](const CampaignSummary& so_far) {
    while (reported < so_far.failures.size()) {
      if (live) {
        // Clears the in-place progress line so a failure report does not run into it.
        fmt::print(stderr, "\r\033[K");
      }
      report_failure(so_far.failures[reported++]);
    }
    if (quiet) {
      return;
    }
    const auto line = fmt::format("[{}/{}] seed {}: {}", so_far.graphs, options.count,
                                  options.first_seed + so_far.graphs - 1, counts(so_far));
    if (live) {
      fmt::print(stderr, "\r\033[K{}", line);
    } else if (so_far.graphs % 100 == 0 || so_far.graphs == options.count) {
      fmt::print(stderr, "{}\n", line);
    }
  });
  if (live) {
    // Ends the in-place progress line before the final report.
    fmt::print(stderr, "\n");
  }
  fmt::print("seeds {}..{}: {}\n", options.first_seed, options.first_seed + options.count - 1,
             counts(summary));
  for (const auto& failure : summary.failures) {
    fmt::print("  seed {}: {} -> {}\n", failure.seed, failure.verdict.signature,
               failure.shrunk.empty() ? failure.original.string() : failure.shrunk.string());
  }
  return summary.failures.empty() ? kPassed : kFailed;
}

}  // namespace

// Standard output may be a full device: the run then fails with one line
// instead of passing with its report lost.
int main(int argc, char** argv) {
  int status = kFailed;
  try {
    status = run_program(argc, argv);
  } catch (const std::filesystem::filesystem_error& error) {
    fmt::print(stderr, "kez-random: {}\n", error.what());
    return kFailed;
  } catch (const std::system_error& error) {
    // What the report's printing throws when a write fails.
    fmt::print(stderr, "kez-random: cannot write standard output: {}\n", error.code().message());
    return kFailed;
  }
  // Flushing the still-buffered report surfaces a write failure, such as a full device; errno then
  // names the cause.
  if (std::fflush(stdout) != 0) {
    fmt::print(stderr, "kez-random: cannot write standard output: {}\n",
               std::generic_category().message(errno));
    return kFailed;
  }
  // Catches an earlier write error on standard output that the flush itself did not report.
  if (std::ferror(stdout) != 0) {
    fmt::print(stderr, "kez-random: cannot write standard output\n");
    return kFailed;
  }
  return status;
}
