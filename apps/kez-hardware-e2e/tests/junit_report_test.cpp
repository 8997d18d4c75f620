// The JUnit report of a run, and the per-binding comparison it is made of.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "junit_report.hpp"
#include "kez/acceptance/acceptance.hpp"
#include "verification.hpp"
#include "xml_reader.hpp"

namespace kez::hardware_e2e {
namespace {

namespace fs = std::filesystem;
namespace xml = kez::testing::xml;

// Parses a report. On a parse error it fails the test with the error and the full text, then
// returns an empty element.
xml::Element parsed(const std::string& report) {
  auto document = xml::parse(report);
  EXPECT_TRUE(document.root) << document.error << "\n" << report;
  return document.root.value_or(xml::Element{});
}

// at(0) throws std::out_of_range when there is no testsuite, which gtest reports as a failure of
// the test.
const xml::Element& suite_of(const xml::Element& root) { return *root.find_all("testsuite").at(0); }

std::map<std::string, std::string> counts(const xml::Element& element) {
  return {{"tests", element.attribute_or("tests")},
          {"failures", element.attribute_or("failures")},
          {"errors", element.attribute_or("errors")}};
}

// Maps each property name to its value; a duplicate name keeps the last value.
std::map<std::string, std::string> properties(const xml::Element& suite) {
  std::map<std::string, std::string> found;
  for (const auto* property : suite.find_all("property")) {
    found[property->attribute_or("name")] = property->attribute_or("value");
  }
  return found;
}

TEST(JunitReport, OneCasePerBindingWithTheFatalMessageOfEachFailure) {
  RunRecord record("point", "sim:k910");
  for (const char* step : {"environment", "kernels", "graph", "packaging", "device-run"}) {
    // Every step passed to enter() must later appear as a step.<name>.seconds property. finish()
    // is called before the report is built.
    record.enter(step);
  }
  record.enter("comparison");
  const Failure differs{ExitStatus::ResultDiffers,
                        "output \"tap\" differs at word 2: actual [0x1] expected [0x2] <&>"};
  // Bindings become testcases in this order. A nullopt entry is a pass, and a Failure becomes a
  // failure child.
  record.bindings = {{"sum", std::nullopt}, {"tap", differs}, {"runtime-completion", std::nullopt}};
  record.finish();

  // The run's outcome is passed separately. Its ResultDiffers status gives exit_status "1" and the
  // type "result differs".
  const auto root = parsed(junit_report(record, tl::unexpected(differs)));
  const std::map<std::string, std::string> expected{
      {"tests", "3"}, {"failures", "1"}, {"errors", "0"}};
  EXPECT_EQ(counts(root), expected);
  const auto& suite = suite_of(root);
  EXPECT_EQ(counts(suite), expected);
  // The suite name and every classname are "kez-hardware-e2e." followed by the case name.
  EXPECT_EQ(suite.attribute_or("name"), "kez-hardware-e2e.point");

  std::vector<std::string> names;
  for (const auto* testcase : suite.find_all("testcase")) {
    names.push_back(testcase->attribute_or("name"));
    EXPECT_EQ(testcase->attribute_or("classname"), "kez-hardware-e2e.point");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sum", "tap", "runtime-completion"}));
  const auto failures = suite.find_all("failure");
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0]->attribute_or("message"), differs.message);
  EXPECT_EQ(failures[0]->text, differs.message);
  EXPECT_EQ(failures[0]->attribute_or("type"), "result differs");

  const auto found = properties(suite);
  EXPECT_EQ(found.at("case"), "point");
  EXPECT_EQ(found.at("device"), "sim:k910");
  EXPECT_EQ(found.at("exit_status"), "1");
  for (const char* step :
       {"environment", "kernels", "graph", "packaging", "device-run", "comparison"}) {
    const auto value = found.find(std::string("step.") + step + ".seconds");
    ASSERT_NE(value, found.end()) << step;
    // Step timings are only checked to be non-negative, because wall-clock values vary from run to
    // run.
    EXPECT_GE(std::stod(value->second), 0.0);
  }
}

TEST(JunitReport, ARunStoppedBeforeTheComparisonIsOneErrorOfItsStep) {
  // The comparison step is never entered and there are no bindings, so the report holds one
  // testcase named after the last step entered.
  RunRecord record("all", "sim:k910");
  record.enter("environment");
  record.enter("kernels");
  record.enter("graph");
  record.enter("packaging");
  record.enter("device-run");
  record.finish();
  const Failure stopped{ExitStatus::Device, "device timeout: bootloader batch 1: \x01\xff"};
  const auto root = parsed(junit_report(record, tl::unexpected(stopped)));
  EXPECT_EQ(counts(root), (std::map<std::string, std::string>{
                              {"tests", "1"}, {"failures", "0"}, {"errors", "1"}}));
  const auto cases = root.find_all("testcase");
  ASSERT_EQ(cases.size(), 1U);
  EXPECT_EQ(cases[0]->attribute_or("name"), "device-run");
  const auto errors = root.find_all("error");
  ASSERT_EQ(errors.size(), 1U);
  // The non-printing bytes of the message come out as backslash-x escapes, so the XML stays
  // well-formed.
  EXPECT_EQ(errors[0]->text, "device timeout: bootloader batch 1: \\x01\\xff");
  EXPECT_EQ(errors[0]->attribute_or("type"), "device");
  EXPECT_EQ(properties(suite_of(root)).at("exit_status"), "4");
  // A step that was never entered gets no timing property.
  EXPECT_EQ(properties(suite_of(root)).count("step.comparison.seconds"), 0U);
}

TEST(JunitReport, APassingRunHasNoFailureOrError) {
  RunRecord record("multicast", "/dev/kez0");
  record.enter("comparison");
  record.bindings = {{"multicast-tap", std::nullopt}, {"runtime-completion", std::nullopt}};
  record.finish();
  // An empty outcome is a pass. The bindings alone decide the test count, here 2.
  const auto root = parsed(junit_report(record, {}));
  EXPECT_EQ(counts(root), (std::map<std::string, std::string>{
                              {"tests", "2"}, {"failures", "0"}, {"errors", "0"}}));
  EXPECT_TRUE(root.find_all("failure").empty());
  EXPECT_EQ(properties(suite_of(root)).at("exit_status"), "0");
}

TEST(JunitReport, IsWrittenWholeOrNotAtAll) {
  // The per-process directory name keeps parallel test processes apart.
  const fs::path directory =
      fs::temp_directory_path() / ("kez-junit-test-" + std::to_string(getpid()));
  fs::create_directories(directory);
  const fs::path file = directory / "report.xml";
  ASSERT_TRUE(write_junit_report(file, "<a/>\n"));
  // The second write replaces the first, and the directory still holds exactly one file
  // afterwards, so no temporary file is left beside the report.
  ASSERT_TRUE(write_junit_report(file, "<b/>\n"));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<b/>\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);

  // A missing parent directory is a usage error, and the message names the path along with the
  // system's error text.
  const auto missing = write_junit_report(directory / "no" / "report.xml", "<a/>\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, ExitStatus::Usage);
  EXPECT_EQ(missing.error().message, "KEZ_REPORT: cannot write " +
                                         (directory / "no" / "report.xml").string() +
                                         ": No such file or directory");
  fs::remove_all(directory);
}

TEST(CheckBindings, EveryBindingIsComparedAndTheRunStopsAtTheFirstDifference) {
  auto made = acceptance::acceptance_case("all");
  ASSERT_TRUE(made) << made.error().message;
  runtime::DiagnosticResults results;
  // The sum is off by one, relay-destination is absent, and the completion word is 0; the other
  // two bindings match.
  results.bindings = {{"sum", {made->expected_sum + 1}},
                      {"permutation", made->expected_permutation},
                      {"multicast-tap", made->expected_multicast},
                      {"runtime-completion", {0}}};
  const auto outcomes = check_bindings(*made, results);
  std::vector<std::string> names;
  std::vector<bool> passed;
  for (const auto& outcome : outcomes) {
    names.push_back(outcome.name);
    passed.push_back(!outcome.failure);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sum", "permutation", "multicast-tap",
                                             "relay-destination", "runtime-completion"}));
  // Every output of the case gets an outcome even after the first difference. The absent
  // relay-destination fails, and so does a completion word of 0.
  EXPECT_EQ(passed, (std::vector<bool>{false, true, true, false, false}));
  EXPECT_EQ(outcomes[3].failure->message,
            "the device results have no output \"relay-destination\"");
  const auto verified = verify_results(*made, results);
  ASSERT_FALSE(verified);
  // verify_results stops at the first difference, so its error equals the first outcome's failure.
  EXPECT_EQ(verified.error(), *outcomes[0].failure);
}

}  // namespace
}  // namespace kez::hardware_e2e
