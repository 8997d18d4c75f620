// KEZ_REPORT through the real binary: the JUnit report of a passing run, of a
// run whose card corrupts an output word, and of a run the card stops before
// the comparison; and a report that cannot be written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "harness_runner.hpp"
#include "kez/acceptance/acceptance.hpp"
#include "xml_reader.hpp"

namespace kez::hardware_e2e::test {
namespace {

namespace fs = std::filesystem;
namespace xml = kez::testing::xml;

// Fixture for runs of the binary with the card environment plus KEZ_REPORT. It also keeps the
// "point" acceptance case, so tests take the expected testcase names and output tiles from the
// same graph the binary runs.
class ReportE2e : public HarnessTest {
 protected:
  void SetUp() override {
    HarnessTest::SetUp();
    // A failed ASSERT here ends SetUp with a fatal failure, and gtest then skips the test body
    // instead of running it with an empty case.
    auto made = acceptance::acceptance_case("point");
    ASSERT_TRUE(made);
    made_ = std::move(*made);
  }

  // An empty `faults` leaves KEZ_SIM_FAULTS unset rather than empty. `report` is passed through as
  // given, so an empty path sets KEZ_REPORT to the empty string, which AnEmptyValueAsksForNoReport
  // relies on.
  HarnessRun run(const std::string& faults, const fs::path& report) const {
    auto environment = card_environment();
    environment["KEZ_REPORT"] = report.string();
    if (!faults.empty()) {
      environment["KEZ_SIM_FAULTS"] = faults;
    }
    return run_harness(environment, {}, scratch_);
  }

  // The report as parsed; a test fails if it is not well-formed.
  static xml::Element report_of(const fs::path& path) {
    auto document = xml::parse(slurp(path));
    EXPECT_TRUE(document.root) << document.error;
    // A report that does not parse marks the test failed but returns an empty element, so the
    // checks after it compare against missing attributes instead of dereferencing an empty
    // optional.
    return document.root.value_or(xml::Element{});
  }
  // The three suite totals are collected as strings in one map, so a single EXPECT_EQ shows every
  // mismatched total at once.
  static std::map<std::string, std::string> counts(const xml::Element& element) {
    return {{"tests", element.attribute_or("tests")},
            {"failures", element.attribute_or("failures")},
            {"errors", element.attribute_or("errors")}};
  }
  // The message of the one line the harness printed, without its prefix.
  static std::string fatal_message(const HarnessRun& run) {
    const std::string prefix = "kez-hardware-e2e: ";
    EXPECT_TRUE(run.err.starts_with(prefix)) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n"));
    // Drops the prefix and the one trailing newline. For example, "kez-hardware-e2e: device
    // timeout\n" gives "device timeout".
    return run.err.substr(prefix.size(), run.err.size() - prefix.size() - 1);
  }
  // Gives the tile of the named output's first slice as a decimal string for a fault spec. An
  // unknown name fails the test but still returns "0", so the run goes ahead.
  std::string output_tile(const std::string& name) const {
    for (const auto& output : made_.graph.outputs) {
      if (output.name == name) {
        return std::to_string(output.slices.front().tile);
      }
    }
    ADD_FAILURE() << "no output " << name;
    return "0";
  }

  acceptance::AcceptanceCase made_;
};

TEST_F(ReportE2e, APassingRunHasOnePassingCasePerBinding) {
  const auto path = scratch_ / "report.xml";
  const auto result = run("", path);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto root = report_of(path);
  // There is one testcase per output binding plus one for "runtime-completion", so N outputs give
  // tests = N + 1.
  const std::string tests = std::to_string(made_.graph.outputs.size() + 1);
  EXPECT_EQ(counts(root), (std::map<std::string, std::string>{
                              {"tests", tests}, {"failures", "0"}, {"errors", "0"}}));
  std::vector<std::string> names;
  for (const auto* testcase : root.find_all("testcase")) {
    names.push_back(testcase->attribute_or("name"));
    // A passing testcase carries no child element, that is, neither a failure nor an error.
    EXPECT_TRUE(testcase->children.empty()) << testcase->attribute_or("name");
  }
  std::vector<std::string> expected;
  for (const auto& output : made_.graph.outputs) {
    expected.push_back(output.name);
  }
  expected.push_back("runtime-completion");
  EXPECT_EQ(names, expected);
  std::map<std::string, std::string> properties;
  for (const auto* property : root.find_all("property")) {
    properties[property->attribute_or("name")] = property->attribute_or("value");
  }
  // Each of the six steps must appear exactly once as a step.<name>.seconds property.
  for (const char* step :
       {"environment", "kernels", "graph", "packaging", "device-run", "comparison"}) {
    EXPECT_EQ(properties.count(std::string("step.") + step + ".seconds"), 1U) << step;
  }
  EXPECT_EQ(properties["case"], "point");
  EXPECT_EQ(properties["exit_status"], "0");
}

TEST_F(ReportE2e, AFlippedOutputWordIsOneFailureWithTheFatalMessage) {
  const auto path = scratch_ / "report.xml";
  // The fault targets the tile of the multicast-tap output, so only that binding can fail, and the
  // run must exit with status 1.
  const auto result = run("flip=" + output_tile("multicast-tap") + ":2:0", path);
  ASSERT_EQ(result.status, 1) << result.err;
  const auto root = report_of(path);
  EXPECT_EQ(counts(root), (std::map<std::string, std::string>{
                              {"tests", std::to_string(made_.graph.outputs.size() + 1)},
                              {"failures", "1"},
                              {"errors", "0"}}));
  const auto failures = root.find_all("failure");
  ASSERT_EQ(failures.size(), 1U);
  // Both the failure text and its message attribute must equal the stderr line without its prefix,
  // so the report and the console say the same thing.
  EXPECT_EQ(failures[0]->text, fatal_message(result));
  EXPECT_EQ(failures[0]->attribute_or("message"), fatal_message(result));
  for (const auto* testcase : root.find_all("testcase")) {
    // Only the multicast-tap testcase has children; every other testcase stays empty.
    EXPECT_EQ(testcase->children.empty(), testcase->attribute_or("name") != "multicast-tap");
  }
}

TEST_F(ReportE2e, ARunStoppedBeforeTheComparisonIsOneError) {
  const auto path = scratch_ / "report.xml";
  // This fault stops the run in the device-run step with status 4. No per-binding testcases are
  // made: the single testcase is named after the stopped step and holds an error, not a failure.
  const auto result = run("mark-stuck=1", path);
  ASSERT_EQ(result.status, 4) << result.err;
  const auto root = report_of(path);
  EXPECT_EQ(counts(root), (std::map<std::string, std::string>{
                              {"tests", "1"}, {"failures", "0"}, {"errors", "1"}}));
  const auto cases = root.find_all("testcase");
  ASSERT_EQ(cases.size(), 1U);
  EXPECT_EQ(cases[0]->attribute_or("name"), "device-run");
  const auto errors = root.find_all("error");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0]->text, fatal_message(result));
}

TEST_F(ReportE2e, AReportThatCannotBeWrittenIsNamed) {
  // The parent directory does not exist, so the write fails with the system's ENOENT text.
  const auto path = scratch_ / "missing" / "report.xml";
  const std::string line = "kez-hardware-e2e: KEZ_REPORT: cannot write " + path.string() +
                           ": No such file or directory\n";
  // A passing run fails as an environment mistake.
  const auto passing = run("", path);
  EXPECT_EQ(passing.status, 2);
  EXPECT_EQ(passing.err, line);
  // A failing run keeps its own status, and its message stays the last line.
  const auto failing = run("mark-stuck=1", path);
  EXPECT_EQ(failing.status, 4);
  EXPECT_TRUE(failing.err.starts_with(line)) << failing.err;
  EXPECT_THAT(failing.err, ::testing::EndsWith(": expected 0, observed 1\n"));
  // There are exactly two lines: the report error first, then the run's own fatal message. The
  // run's status 4 wins over the usage status 2.
  EXPECT_EQ(std::count(failing.err.begin(), failing.err.end(), '\n'), 2);
  // The harness does not create the missing directory on the way.
  EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST_F(ReportE2e, AnEmptyValueAsksForNoReport) {
  // An empty KEZ_REPORT writes nothing and prints nothing to stderr.
  const auto result = run("", "");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

TEST_F(ReportE2e, TheHelpNamesTheVariable) {
  const auto result = run_harness({}, {"--help"}, scratch_);
  EXPECT_EQ(result.status, 0);
  // The match includes the column spacing, so a change to the help layout breaks this check.
  EXPECT_THAT(result.out, ::testing::HasSubstr("KEZ_REPORT          write a JUnit XML report"));
}

}  // namespace
}  // namespace kez::hardware_e2e::test
