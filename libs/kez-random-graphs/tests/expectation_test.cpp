// The words and errors worked out from a graph alone agree with the
// acceptance cases' own predictions and with what the stack answers.

#include <gtest/gtest.h>

#include <algorithm>

#include "kez/acceptance/acceptance.hpp"
#include "kez/acceptance/cases.hpp"
#include "kez/random_graphs/expectation.hpp"

namespace kez::random_graphs {
namespace {

class AcceptanceMeaning : public ::testing::TestWithParam<std::string> {};

TEST_P(AcceptanceMeaning, PredictsTheCaseWords) {
  // Each acceptance case carries its graph and its own expected words.
  const auto made = acceptance::acceptance_case(GetParam());
  ASSERT_TRUE(made) << made.error().message;
  const auto expectation = expect(made->graph);
  ASSERT_TRUE(expectation.unknowns.empty()) << expectation.unknowns.front();
  ASSERT_TRUE(expectation.may_run);
  EXPECT_TRUE(expectation.errors.empty());
  // Outputs are checked by name: "sum" against the case's sum, "permutation" against its
  // permutation, and every other output against the multicast words.
  for (const auto& output : made->graph.outputs) {
    const auto& words = expectation.outputs.at(output.name);
    if (output.name == "sum") {
      EXPECT_EQ(words, std::vector<std::uint32_t>{made->expected_sum});
    } else if (output.name == "permutation") {
      EXPECT_EQ(words, made->expected_permutation);
    } else {
      EXPECT_EQ(words, made->expected_multicast) << output.name;
    }
  }
  // Every case must also predict a completion word of 1.
  EXPECT_EQ(expectation.outputs.at("runtime-completion"), std::vector<std::uint32_t>{1});
}

std::vector<std::string> case_names() {
  const auto names = acceptance::CaseRegistry::standard().names();
  return {names.begin(), names.end()};
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptanceMeaning, ::testing::ValuesIn(case_names()),
                         [](const auto& param_info) {
                           // Test parameter names may hold only letters, digits and underscores,
                           // so dashes in case names become underscores.
                           std::string name = param_info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace kez::random_graphs
