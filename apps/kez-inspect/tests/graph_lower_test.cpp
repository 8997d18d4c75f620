/*
 * Tests kez-inspect's graph and lower commands and its --case option by running commands through
 * testing::run_command and checking exit codes, standard output and standard error. The expected
 * counts, words and messages are fixed for the standard case registry, so any change to the
 * acceptance cases or their lowering shows up here. The case-option tests check three things:
 * unknown names are usage errors that list the offered cases; every offered case builds in the
 * acceptance library; and a registry extended by one row offers the new case in graph runs, help
 * text and error lists.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "kez/acceptance/acceptance.hpp"
#include "kez/acceptance/cases.hpp"
#include "options.hpp"
#include "run_command.hpp"

namespace kez::inspect {
namespace {

using testing::Outcome;

// Uses the standard registry; the registry test calls run_command with its own.
Outcome run(std::vector<std::string> args) { return testing::run_command(std::move(args)); }

TEST(GraphCommand, SummarisesTheAllCase) {
  const Outcome result = run({"graph", "--case", "all", "--json"});
  ASSERT_EQ(result.code, 0) << result.err;
  // Compares the whole JSON summary of the "all" case, so any changed count fails the test.
  EXPECT_EQ(
      nlohmann::json::parse(result.out),
      (nlohmann::json{{"tile_count", 1472},
                      {"phases", 24},
                      {"exchange_phases", 13},
                      {"allocations", 5891},
                      {"initial_buffers", 4417},
                      {"outputs", {"sum", "permutation", "multicast-tap", "relay-destination"}}}));

  const Outcome text = run({"graph", "--case", "point"});
  ASSERT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("multicast-tap"), std::string::npos) << text.out;
}

// The acceptance library's own message names the harness's variable; the
// tool names its option and the cases it offers.
TEST(CaseOption, UnknownCasesAreUsageErrorsListingTheCases) {
  // The same usage error, with exit code 2 and empty standard output, is expected from three
  // subcommands; only the help hint changes with args[0].
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"graph", "--case", "everything"},
           {"lower", "--case", "everything", "--tile", "3"},
           {"package", "--case", "everything", "--sdk", KEZ_SDK_ROOT},
       }) {
    const Outcome result = run(args);
    EXPECT_EQ(result.code, 2) << args[0];
    EXPECT_EQ(result.err,
              "kez-inspect: --case must be one of: all, reduction, reduction-permutation, "
              "permutation, point, fanout, multicast (got 'everything'); see 'kez-inspect " +
                  args[0] + " --help'\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST(CaseOption, EveryOfferedCaseIsOneTheAcceptanceLibraryBuilds) {
  for (const auto name : acceptance::CaseRegistry::standard().names()) {
    const auto made = kez::acceptance::acceptance_case(name);
    EXPECT_TRUE(made.has_value()) << name << ": " << made.error().message;
  }
}

// A case added as one row of a registry is offered, listed and built.
TEST(CaseOption, ARowAddedToTheRegistryIsOfferedEverywhere) {
  // Adds one row, "tap-only", selecting the multicast tensor and expecting only the
  // "multicast-tap" output; it is passed explicitly to each run below.
  const auto cases = acceptance::CaseRegistry::standard().with(
      {"tap-only", "the multicast's tap alone",
       acceptance::CaseCut{1,
                           23,
                           [](std::size_t t) { return t == acceptance::kMulticastTensor; },
                           {acceptance::kMulticastSourceAddress},
                           {"multicast-tap"},
                           {}}});
  const Outcome graph = testing::run_command({"graph", "--case", "tap-only", "--json"}, cases);
  ASSERT_EQ(graph.code, 0) << graph.err;
  EXPECT_EQ(nlohmann::json::parse(graph.out)["outputs"], (nlohmann::json{"multicast-tap"}));
  const Outcome help = testing::run_command({"graph", "--help"}, cases);
  // The help lists case names comma-separated, with the added row last.
  EXPECT_NE(help.out.find("multicast, tap-only"), std::string::npos) << help.out;
  const Outcome unknown = testing::run_command({"lower", "--case", "nothing"}, cases);
  EXPECT_NE(unknown.err.find("permutation, point, fanout, multicast, tap-only (got 'nothing')"),
            std::string::npos)
      << unknown.err;
}

TEST(LowerCommand, PrintsComposedProgramsAndCostPerExchangePhase) {
  const Outcome result = run({"lower", "--case", "multicast", "--json"});
  ASSERT_EQ(result.code, 0) << result.err;
  const auto json = nlohmann::json::parse(result.out);
  // The multicast case has exactly one exchange phase, phase 0, lowered to one epoch.
  ASSERT_EQ(json["exchange_phases"].size(), 1U);
  const auto& phase = json["exchange_phases"][0];
  EXPECT_EQ(phase["phase"], 0);
  EXPECT_EQ(phase["cost"],
            (nlohmann::json{{"estimated_cycles", 284}, {"payload_words", 128}, {"launches", 1}}));
  ASSERT_EQ(phase["epochs"].size(), 1U);
  const auto& rows = phase["epochs"][0]["tile_rows"];
  EXPECT_EQ(rows.size(), 4U);
  // JSON object keys are strings, so tiles are looked up as "0" and "1286". Each row is compared
  // word for word.
  EXPECT_EQ(rows["0"], (std::vector<std::uint32_t>{0x41800003, 0x40A00016, 0x7FEC2003, 0x40A000C4,
                                                   0x43A00000}));
  EXPECT_EQ(rows["1286"],
            (std::vector<std::uint32_t>{0x41800003, 0x40A0008D, 0x64050020, 0x61994C00, 0x6402C640,
                                        0x40A00038, 0x43A00000}));
}

TEST(LowerCommand, PrintsOneTilesSteps) {
  const Outcome result = run({"lower", "--case", "reduction", "--tile", "0", "--json"});
  ASSERT_EQ(result.code, 0) << result.err;
  const auto json = nlohmann::json::parse(result.out);
  EXPECT_EQ(json["tile"], 0);
  // Tile 0's program in the reduction case starts with an exchange step and then a compute step.
  ASSERT_EQ(json["steps"].size(), 22U);
  EXPECT_EQ(json["steps"][0]["kind"], "exchange");
  EXPECT_EQ(json["steps"][1]["kind"], "compute");
  EXPECT_EQ(json["steps"][1]["input_addresses"], (std::vector<std::uint32_t>{0x60000, 0x51040}));

  const Outcome idle = run({"lower", "--case", "reduction", "--tile", "1"});
  ASSERT_EQ(idle.code, 0);
  // Tile 1 has no work in this compute step, and the text output names it idle.
  EXPECT_NE(idle.out.find("idle compute phase 1 op 736"), std::string::npos) << idle.out;

  // 1472 is one past the last logical tile, so it is a usage error with exit code 2.
  const Outcome outside = run({"lower", "--case", "point", "--tile", "1472"});
  EXPECT_EQ(outside.code, 2);
  EXPECT_EQ(outside.err,
            "kez-inspect: --tile must be a number from 0 to 1471 (got '1472'); "
            "see 'kez-inspect lower --help'\n");
}

}  // namespace
}  // namespace kez::inspect
