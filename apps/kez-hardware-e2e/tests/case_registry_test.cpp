// A case added as one row of the registry: the harness lists it in its help,
// names it in its error for an unknown case, and runs it on the card.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness.hpp"
#include "help.hpp"
#include "kez/acceptance/cases.hpp"

namespace kez::hardware_e2e {
namespace {

// Adds a row to a copy of the standard registry that keeps only the multicast tensor, keeps the
// multicast source address and expects only the "multicast-tap" output.
acceptance::CaseRegistry with_tap_only() {
  return acceptance::CaseRegistry::standard().with(
      {"tap-only", "the multicast's tap alone",
       acceptance::CaseCut{1,
                           23,
                           [](std::size_t t) { return t == acceptance::kMulticastTensor; },
                           {acceptance::kMulticastSourceAddress},
                           {"multicast-tap"},
                           {}}});
}

// The help wraps the list and puts "or" before the last name, while the error message puts ", or
// all" at the end.
TEST(CaseRegistry, TheStandardHelpAndMessageListTheSevenCases) {
  const auto& cases = acceptance::CaseRegistry::standard();
  EXPECT_NE(help_text(cases).find("  KEZ_GRAPH_TEST      all (default), reduction, "
                                  "reduction-permutation, permutation,\n"
                                  "                      point, fanout or multicast\n"),
            std::string::npos)
      << help_text(cases);
  // The error message is the exact text that a standard run gives for an unknown KEZ_GRAPH_TEST
  // value.
  EXPECT_EQ(cases.unknown_case_message(),
            "KEZ_GRAPH_TEST must be reduction, reduction-permutation, permutation, point, fanout, "
            "multicast, or all");
}

TEST(CaseRegistry, AnAddedRowIsListedNamedAndRun) {
  const auto cases = with_tap_only();
  EXPECT_NE(help_text(cases).find("point, fanout, multicast or tap-only\n"), std::string::npos)
      << help_text(cases);
  EXPECT_EQ(cases.unknown_case_message(),
            "KEZ_GRAPH_TEST must be reduction, reduction-permutation, permutation, point, fanout, "
            "multicast, tap-only, or all");

  ::setenv("SORVEL_SDK_ENABLED", KEZ_SDK_ROOT, 1);
  ::setenv("KEZ_CONFIG", KEZ_SIM_CONFIGURATION, 1);
  ::setenv("KEZ_DEVICE", "sim:k910", 1);
  ::setenv("KEZ_GRAPH_TEST", "tap-only", 1);
  // The case name is accepted only because the registry passed in has the added row.
  const auto outcome = run_acceptance_test(cases);
  EXPECT_TRUE(outcome) << outcome.error().message;
  // The standard registry refuses the same KEZ_GRAPH_TEST value with Usage, which shows that the
  // row alone made the run possible.
  const auto standard = run_acceptance_test();
  ASSERT_FALSE(standard);
  EXPECT_EQ(standard.error().status, ExitStatus::Usage);
  EXPECT_EQ(standard.error().message, acceptance::CaseRegistry::standard().unknown_case_message());
}

}  // namespace
}  // namespace kez::hardware_e2e
