// The comparison that decides a run, on results made by hand.

#include <gtest/gtest.h>

#include "kez/acceptance/acceptance.hpp"
#include "verification.hpp"

namespace kez::hardware_e2e {
namespace {

// Fixture holding the "all" case and results that match every binding, so each test spoils just
// one thing.
class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = acceptance::acceptance_case("all");
    ASSERT_TRUE(made) << made.error().message;
    made_ = std::move(*made);
    // relay-destination is expected to hold the same words as multicast-tap, and a completion word
    // of 1 is what a good run reports.
    results_.bindings = {{"sum", {made_.expected_sum}},
                         {"permutation", made_.expected_permutation},
                         {"multicast-tap", made_.expected_multicast},
                         {"relay-destination", made_.expected_multicast},
                         {"runtime-completion", {1}}};
  }

  acceptance::AcceptanceCase made_;
  runtime::DiagnosticResults results_;
};

TEST_F(Verification, ExpectedWordsPassAndExtraEntriesAreIgnored) {
  // "host-output" is not an output of the case, so verification never looks at it.
  results_.bindings["host-output"] = {7, 8};
  const auto verified = verify_results(made_, results_);
  ASSERT_TRUE(verified);
  // Four outputs and the completion word; the extra entry is not counted.
  EXPECT_EQ(*verified, (Compared{5, 1 + 1472 + 64 + 64 + 1}));
}

TEST_F(Verification, TheFirstDifferenceEndsTheRun) {
  struct Case {
    const char* name;
    std::function<void(runtime::DiagnosticResults&)> spoil;
    std::string message;
  };
  // Only message prefixes are compared, since a difference message may go on to list the words.
  const Case cases[] = {
      {"a sum of two words", [](auto& r) { r.bindings["sum"].push_back(1); },
       "output \"sum\" has 2 words where 1 are expected: actual [0x108ae0, 0x1] expected "
       "[0x108ae0]"},
      {"the poison left at destination 17",
       [](auto& r) { r.bindings["permutation"][17] = 0xDEAD0011; },
       "output \"permutation\" differs at word 17"},
      {"a missing output", [](auto& r) { r.bindings.erase("multicast-tap"); },
       "the device results have no output \"multicast-tap\""},
      {"completion word 0 after equal outputs",
       [](auto& r) { r.bindings["runtime-completion"] = {0}; },
       "output \"runtime-completion\" differs at word 0: actual [0x0] expected [0x1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils its own copy, so the fixture's results stay whole for the next case.
    auto results = results_;
    c.spoil(results);
    const auto verified = verify_results(made_, results);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().status, ExitStatus::ResultDiffers);
    EXPECT_EQ(verified.error().message.substr(0, c.message.size()), c.message);
  }
}

TEST_F(Verification, AnOutputWithoutExpectationIsNamedQuoted) {
  // An output named total, after the outputs before it have passed.
  made_.graph.outputs.push_back({"to\"tal\n", "u32", {1}, {}});
  const auto verified = verify_results(made_, results_);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message,
            "acceptance graph contains unchecked output \"to\\\"tal\\n\"");
}

TEST_F(Verification, OnlyTheCasesOwnOutputsAreCompared) {
  auto point = acceptance::acceptance_case("point");
  ASSERT_TRUE(point);
  runtime::DiagnosticResults results;
  results.bindings = {{"multicast-tap", point->expected_multicast}, {"runtime-completion", {1}}};
  const auto verified = verify_results(*point, results);
  ASSERT_TRUE(verified);
  // The "point" case has only multicast-tap and the completion word, so results for the other
  // outputs are neither required nor counted.
  EXPECT_EQ(*verified, (Compared{2, 65}));
}

}  // namespace
}  // namespace kez::hardware_e2e
