// Every acceptance case, packaged by the stack, runs on the card and returns
// exactly the words the case predicts. The card never sees the expected
// values: the test compares.

#include <gtest/gtest.h>

#include <algorithm>

#include "card_fixture.hpp"
#include "kez/runtime/diagnostic.hpp"

namespace kez::sim::test {
namespace {

class AcceptanceOnCard : public WithDeviceKernels<::testing::TestWithParam<std::string>> {};

TEST_P(AcceptanceOnCard, ReturnsThePredictedWords) {
  const auto made = acceptance::acceptance_case(GetParam());
  ASSERT_TRUE(made) << made.error().message;
  const auto app = runtime::package_graph(made->graph, objects_);
  ASSERT_TRUE(app) << app.error().message;
  auto device = open_card();
  ASSERT_TRUE(device) << device.error().message();
  const auto results =
      runtime::run_diagnostic_on(*device, *app, sdk_bootloader(), captured_configuration());
  ASSERT_TRUE(results) << results.error().message.substr(0, 2000);
  for (const auto& [name, words] : expected_outputs(*made)) {
    ASSERT_TRUE(results->bindings.contains(name)) << name;
    EXPECT_EQ(results->bindings.at(name), words) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptanceOnCard,
                         ::testing::Values("point", "fanout", "multicast", "reduction",
                                           "permutation", "reduction-permutation", "all"),
                         [](const auto& param_info) {
                           std::string name = param_info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace kez::sim::test
