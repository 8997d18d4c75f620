#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "run_command.hpp"

namespace kez::inspect {
namespace {

using testing::Outcome;

Outcome run(std::vector<std::string> args) { return testing::run_command(std::move(args)); }

// The "point" case has one 9-word launch, so its memory map is the one the
// packaging lays out for a single exchange: plans end at 0x58024 and the
// completion word sits at 0x58180.
TEST(PackageCommand, SummarisesAPackagedCaseBuiltWithTheSdk) {
  const Outcome result = run({"package", "--case", "point", "--sdk", KEZ_SDK_ROOT, "--json"});
  ASSERT_EQ(result.code, 0) << result.err;
  const auto summary = nlohmann::json::parse(result.out);
  EXPECT_EQ(summary["tiles"], 1472);
  EXPECT_EQ(summary["exchange_launches"], 1);
  EXPECT_EQ(summary["plan_end"], 0x58024);
  EXPECT_EQ(summary["completion_address"], 0x58180);
  EXPECT_EQ(summary["program_base"].get<std::uint32_t>() % 8, 0u);
  EXPECT_EQ(summary["program_base"].get<std::uint32_t>(),
            (0x4C010 + summary["image_bytes"].get<std::uint32_t>() + 7) / 8 * 8);
  EXPECT_GT(summary["max_program_bytes"].get<std::uint32_t>(), 0u);
  EXPECT_EQ(summary["outputs"].back()["name"], "runtime-completion");
  EXPECT_EQ(summary["entry_points"][0]["name"], "graph");
}

TEST(PackageCommand, ShowsOneTileWithItsDisassembledProgram) {
  const Outcome result = run({"package", "--case", "point", "--sdk", KEZ_SDK_ROOT, "--tile", "0"});
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.out.find("segment 0x4c010"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("sync 0x3"), std::string::npos) << result.out;
}

TEST(PackageCommand, FailuresNameTheCauseOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const auto& [args, message] : {
           Case{{"package", "--case", "point", "--sdk", "/nonexistent-sdk"},
                "no SDK tool at /nonexistent-sdk/bin/sovc\n"},
           Case{{"package", "--case", "nope", "--sdk", KEZ_SDK_ROOT},
                "KEZ_GRAPH_TEST must be reduction, reduction-permutation, permutation, point, "
                "fanout, "
                "multicast, or all\n"},
       }) {
    const Outcome result = run(args);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace kez::inspect
