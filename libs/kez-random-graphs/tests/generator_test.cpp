// Generated graphs: a seed names one graph, every graph's answer is fixed by
// the graph alone, defective graphs are refused by the stack with an error
// the expectation allows, and graph files keep a graph whole.

#include <gtest/gtest.h>

#include "card_fixture.hpp"
#include "kez/random_graphs/expectation.hpp"
#include "kez/random_graphs/generator.hpp"
#include "kez/random_graphs/graph_file.hpp"
#include "kez/runtime/package_graph.hpp"

namespace kez::random_graphs {
namespace {

constexpr std::uint64_t kFirstSeed = 9000;
// 24 seeds starting at 9000.
constexpr std::uint64_t kSeeds = 24;

TEST(Generator, ASeedNamesOneGraph) {
  const auto first = generate_graph(kFirstSeed);
  EXPECT_EQ(generate_graph(kFirstSeed).graph, first.graph);
  EXPECT_EQ(generate_graph(kFirstSeed).recipe, first.recipe);
  // The next seed must give a different graph.
  EXPECT_NE(generate_graph(kFirstSeed + 1).graph, first.graph);
}

TEST(Generator, EveryGraphFixesItsAnswer) {
  std::size_t running = 0;
  for (auto seed = kFirstSeed; seed < kFirstSeed + kSeeds; ++seed) {
    const auto made = generate_graph(seed);
    const auto expectation = expect(made.graph);
    EXPECT_TRUE(expectation.unknowns.empty()) << seed << ": " << expectation.unknowns.front();
    // A graph may run exactly when the generator put no defect into it.
    EXPECT_EQ(expectation.may_run, made.defect.empty()) << seed << " " << made.defect;
    running += expectation.may_run ? 1 : 0;
  }
  // More than half of the seeds, that is over 12, must give runnable graphs.
  EXPECT_GT(running, kSeeds / 2);
}

TEST(Generator, GraphFilesKeepTheGraphWhole) {
  for (auto seed = kFirstSeed; seed < kFirstSeed + 4; ++seed) {
    // Even seeds are made with no defects and odd seeds with a defect always, so both sorts
    // round-trip through the file format.
    const auto made = generate_graph(seed, {.invalid_percent = seed % 2 == 0 ? 0U : 100U});
    const GraphRecord record{made.seed, made.recipe, made.defect, "none", made.graph};
    const auto read = from_json(to_json(record));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->graph, made.graph);
    EXPECT_EQ(read->seed, seed);
    EXPECT_EQ(read->recipe, made.recipe);
    EXPECT_EQ(read->defect, made.defect);
  }
  // A wrong format tag and text that is not JSON are both rejected.
  EXPECT_FALSE(from_json("{\"format\": \"something else\"}"));
  EXPECT_FALSE(from_json("not json"));
}

class DefectiveGraphs : public test::WithCard<> {};

TEST_F(DefectiveGraphs, AreRefusedWithAnAllowedError) {
  for (auto seed = kFirstSeed; seed < kFirstSeed + kSeeds; ++seed) {
    // With invalid_percent at 100 every seed must carry a defect.
    const auto made = generate_graph(seed, {.invalid_percent = 100});
    ASSERT_FALSE(made.defect.empty());
    const auto expectation = expect(made.graph);
    ASSERT_FALSE(expectation.may_run) << seed << " " << made.defect;
    const auto packaged = runtime::package_graph(made.graph, setup_.kernels);
    ASSERT_FALSE(packaged) << seed << " packaged with " << made.defect;
    // Here any of the predicted errors may match, not only the last one.
    const auto allowed = std::any_of(
        expectation.errors.begin(), expectation.errors.end(),
        [&](const ErrorPattern& error) { return error.matches(packaged.error().message); });
    EXPECT_TRUE(allowed) << seed << " " << made.defect << ": " << packaged.error().message;
  }
}

}  // namespace
}  // namespace kez::random_graphs
