// Generated graphs on the card: every graph that once failed (kept as a
// file) and a fixed run of seeds return exactly the predicted words, or
// are refused with a predicted error.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "card_fixture.hpp"
#include "kez/random_graphs/campaign.hpp"
#include "kez/random_graphs/graph_file.hpp"

namespace kez::random_graphs {
namespace {

// Sized so that the run stays within a minute under the sanitizers.
constexpr std::uint64_t kCampaignSeed = 20260101;
constexpr std::size_t kCampaignGraphs = KEZ_RANDOM_CAMPAIGN_GRAPHS;

std::vector<std::string> regression_files() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(KEZ_RANDOM_REGRESSIONS)) {
    if (entry.path().extension() == ".json") {
      files.push_back(entry.path().filename().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class Regression : public test::WithCard<::testing::TestWithParam<std::string>> {};

TEST_P(Regression, RunsAsPredicted) {
  const auto record = read_record(std::filesystem::path(KEZ_RANDOM_REGRESSIONS) / GetParam());
  ASSERT_TRUE(record) << record.error();
  const auto verdict = check_on_card(setup_, record->graph);
  EXPECT_TRUE(verdict.passed()) << verdict.signature << ": " << verdict.detail
                                << "\nonce: " << record->failure;
}

INSTANTIATE_TEST_SUITE_P(Graphs, Regression, ::testing::ValuesIn(regression_files()),
                         [](const auto& param_info) {
                           std::string name =
                               param_info.param.substr(0, param_info.param.size() - 5);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

class Campaign : public test::WithCard<> {};

TEST_F(Campaign, FixedSeedsRunAsPredicted) {
  CampaignOptions options;
  options.first_seed = kCampaignSeed;
  options.count = kCampaignGraphs;
  options.shrink_budget = 0;
  const auto summary = run_campaign(setup_, options);
  EXPECT_EQ(summary.graphs, kCampaignGraphs);
  EXPECT_GT(summary.ran, 0U);
  EXPECT_GT(summary.refused, 0U);
  // The seeds include graphs that move data to and from the host.
  EXPECT_GT(summary.host_graphs, 0U);
  for (const auto& failure : summary.failures) {
    ADD_FAILURE() << "seed " << failure.seed << ": " << failure.verdict.signature << "\n"
                  << failure.verdict.detail << "\nrecipe: " << failure.recipe
                  << "\n(kez-random --seed " << failure.seed
                  << " --count 1 shrinks it into a graph file)";
  }
}

}  // namespace
}  // namespace kez::random_graphs
