#pragma once

// Many generated graphs run on the card one after another: each verdict
// counted, each failure shrunk and written out as a graph file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kez/random_graphs/card_run.hpp"
#include "kez/random_graphs/generator.hpp"

namespace kez::random_graphs {

struct CampaignOptions {
  std::uint64_t first_seed = 1;
  std::size_t count = 100;
  GeneratorOptions generator;
  // Checks a shrink may spend on one failure; 0 keeps failures whole.
  std::size_t shrink_budget = 400;
  // Where failing graphs are written; nothing is written when empty.
  std::filesystem::path failure_directory;
};

struct CampaignFailure {
  std::uint64_t seed = 0;
  std::string recipe;
  std::string defect;
  Verdict verdict;
  std::filesystem::path original;  // the graph as drawn
  std::filesystem::path shrunk;    // the smallest graph that fails the same way
  std::size_t shrink_checks = 0;
};

struct CampaignSummary {
  std::size_t graphs = 0;
  std::size_t ran = 0;      // ran clean with every word as predicted
  std::size_t refused = 0;  // refused with the predicted error
  std::size_t failed = 0;
  std::size_t unpredictable = 0;
  double seconds = 0;           // spent on graphs, shrinking included
  std::size_t host_graphs = 0;  // graphs with host bindings
  double host_seconds = 0;      // spent on those
  std::vector<CampaignFailure> failures;
};

// Called after every graph with the summary so far.
using Progress = std::function<void(const CampaignSummary&)>;

[[nodiscard]] CampaignSummary run_campaign(const CardSetup& setup, const CampaignOptions& options,
                                           const Progress& progress = {});

// The failing graph cut down and written beside the whole one as
// "seed-{seed}.json" and "seed-{seed}-whole.json".
[[nodiscard]] CampaignFailure record_failure(const CardSetup& setup, const GeneratedGraph& made,
                                             const Verdict& verdict,
                                             const CampaignOptions& options);

}  // namespace kez::random_graphs
