/*
 * Drives a campaign: for each seed from first_seed onward it draws a graph, judges it on the card
 * through check_on_card, and tallies the verdict in a CampaignSummary that the progress callback
 * sees after every graph. Unpredictable and failed graphs go through record_failure. It writes the
 * whole graph and, for a Failed verdict with a nonzero shrink budget, a shrunk graph that still
 * fails with the same signature. Each shrink candidate is a fresh run on the card, so shrinking
 * adds to the time of the graph being recorded.
 */
#include "kez/random_graphs/campaign.hpp"

#include <fmt/format.h>

#include <chrono>

#include "kez/random_graphs/graph_file.hpp"
#include "kez/random_graphs/host_data.hpp"
#include "kez/random_graphs/shrink.hpp"

namespace kez::random_graphs {

CampaignFailure record_failure(const CardSetup& setup, const GeneratedGraph& made,
                               const Verdict& verdict, const CampaignOptions& options) {
  // Both paths stay empty and shrink_checks stays zero unless the matching file below is written.
  CampaignFailure failure{made.seed, made.recipe, made.defect, verdict, {}, {}, 0};
  if (options.failure_directory.empty()) {
    return failure;
  }
  // A directory that cannot be made is not reported here; it shows up only as write_record
  // failing, which leaves the path empty.
  std::error_code ignored;
  std::filesystem::create_directories(options.failure_directory, ignored);
  GraphRecord record{made.seed, made.recipe, made.defect, verdict.signature + ": " + verdict.detail,
                     made.graph};
  const auto whole = options.failure_directory / fmt::format("seed-{}-whole.json", made.seed);
  if (write_record(whole, record)) {
    failure.original = whole;
  }
  // Unpredictable graphs are kept whole only, since check_on_card never runs them and there is no
  // card failure to reproduce while cutting.
  if (verdict.kind != Verdict::Kind::Failed || options.shrink_budget == 0) {
    return failure;
  }
  // Holds the verdict of the last candidate that still failed the same way, so the shrunk file's
  // failure text describes the graph it holds rather than the original.
  Verdict last = verdict;
  const auto shrunk = shrink(
      made.graph,
      [&](const runtime::ExecutableGraph& candidate) {
        auto again = check_on_card(setup, candidate);
        if (again.kind == Verdict::Kind::Failed && again.signature == verdict.signature) {
          last = std::move(again);
          return true;
        }
        return false;
      },
      options.shrink_budget);
  failure.shrink_checks = shrunk.checks;
  record.graph = shrunk.graph;
  record.failure = last.signature + ": " + last.detail;
  const auto small = options.failure_directory / fmt::format("seed-{}.json", made.seed);
  if (write_record(small, record)) {
    failure.shrunk = small;
  }
  return failure;
}

CampaignSummary run_campaign(const CardSetup& setup, const CampaignOptions& options,
                             const Progress& progress) {
  CampaignSummary summary;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < options.count; ++i) {
    const auto began = std::chrono::steady_clock::now();
    const auto made = generate_graph(options.first_seed + i, options.generator);
    const auto verdict = check_on_card(setup, made.graph);
    ++summary.graphs;
    const bool host = has_host_bindings(made.graph);
    switch (verdict.kind) {
      case Verdict::Kind::Passed:
        // A refusal with an allowed error is a pass too; refused decides which counter grows.
        ++(verdict.refused ? summary.refused : summary.ran);
        break;
      case Verdict::Kind::Unpredictable:
        ++summary.unpredictable;
        summary.failures.push_back(record_failure(setup, made, verdict, options));
        break;
      case Verdict::Kind::Failed:
        ++summary.failed;
        summary.failures.push_back(record_failure(setup, made, verdict, options));
        break;
    }
    const auto now = std::chrono::steady_clock::now();
    // seconds is wall time since the campaign began, shrinking included; host_seconds adds only
    // the span of each graph with host bindings, measured from its own start.
    summary.seconds = std::chrono::duration<double>(now - start).count();
    if (host) {
      ++summary.host_graphs;
      summary.host_seconds += std::chrono::duration<double>(now - began).count();
    }
    if (progress) {
      progress(summary);
    }
  }
  return summary;
}

}  // namespace kez::random_graphs
