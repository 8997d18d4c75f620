// The acceptance harness through its real binary, as a bring-up engineer
// meets it: every case on the simulated card, every failure report with its
// exit status, the work directory's rules, and faults injected into the card.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "harness_runner.hpp"
#include "kez/acceptance/acceptance.hpp"
#include "kez/acceptance/cases.hpp"
#include "kez/runtime/package_graph.hpp"

namespace kez::hardware_e2e::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Binds every run to this test's scratch directory, whose "tmp" is the harness's TMPDIR.
class HarnessE2e : public HarnessTest {
 protected:
  std::map<std::string, std::string> environment() const { return card_environment(); }
  HarnessRun run(const std::map<std::string, std::string>& environment,
                 const std::vector<std::string>& arguments = {},
                 const std::function<void(pid_t)>& before_exec = {}) const {
    return run_harness(environment, arguments, scratch_, before_exec);
  }
  // The same name the harness builds, so the child's pid is enough to find or plant its work
  // directory.
  fs::path work_directory(pid_t pid) const {
    return tmp_ / ("kez-stack-e2e-" + std::to_string(pid));
  }
  // The physical tile holding the first slice of a graph output of "point".
  static std::uint16_t output_tile(const std::string& name) {
    // "point" is the case that card_environment runs.
    const auto made = acceptance::acceptance_case("point");
    for (const auto& output : made->graph.outputs) {
      if (output.name == name) {
        return static_cast<std::uint16_t>(output.slices.front().tile);
      }
    }
    // A missing name fails the test, but 0 is returned so that the caller carries on.
    ADD_FAILURE() << "no output " << name;
    return 0;
  }
};

class EveryCase : public HarnessE2e, public ::testing::WithParamInterface<std::string> {};

// Runs through the real binary once for each registered case.
TEST_P(EveryCase, PassesOnTheSimulatedCardAndCleansUp) {
  auto environment = this->environment();
  environment["KEZ_GRAPH_TEST"] = GetParam();
  const auto result = run(environment);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out, HasSubstr("application loaded and initial synchronization completed"));
  // A passing run removes its work directory.
  EXPECT_FALSE(fs::exists(work_directory(result.pid)));
  // The last line says that it passed, what was compared and how long it took.
  ASSERT_TRUE(result.out.ends_with('\n'));
  // Dropping the final newline lets rfind find the start of the last line; when there is only one
  // line, rfind gives npos, npos + 1 is 0, and the whole body is used.
  const auto body = result.out.substr(0, result.out.size() - 1);
  const auto last = body.substr(body.rfind('\n') + 1);
  EXPECT_THAT(last, ::testing::MatchesRegex(".* INFO acceptance case passed case=" + GetParam() +
                                            " outputs=[0-9]+ words=[0-9]+ seconds=[0-9.]+"));
}

// The names are copied into a vector for ValuesIn.
std::vector<std::string> case_names() {
  const auto names = acceptance::CaseRegistry::standard().names();
  return {names.begin(), names.end()};
}

INSTANTIATE_TEST_SUITE_P(Cases, EveryCase, ::testing::ValuesIn(case_names()),
                         [](const auto& param_info) {
                           std::string name = param_info.param;
                           // Test names cannot contain '-', so "reduction-permutation" becomes
                           // "reduction_permutation".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(HarnessE2e, TheDefaultCaseIsAll) {
  auto environment = this->environment();
  environment.erase("KEZ_GRAPH_TEST");
  // Debug logging for kez_runtime makes the run log each binding, which the check for
  // "binding=permutation" relies on.
  environment["SPDLOG_LEVEL"] = "info,kez_runtime=debug";
  const auto result = run(environment);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("binding=permutation"));
  // Four outputs and the completion word: 1 + 1472 + 64 + 64 + 1 words.
  EXPECT_THAT(result.out, HasSubstr("acceptance case passed case=all outputs=5 words=1602 "));
}

// One failure scenario: the changes to the base environment, the arguments, and the outcome
// expected.
struct Report {
  const char* name;
  std::map<std::string, std::string> changes;  // an empty value unsets the variable
  std::vector<std::string> arguments;
  int status;
  std::string message;  // the whole standard error after the program's name
  // Whether the work directory still exists afterwards, which shows whether the failure came
  // before or after it was made.
  bool work_directory_left;
};

// The statuses come from the binary's exit: 2 is the Usage status, the one that main gives for an
// argument.
TEST_F(HarnessE2e, FailureReportsAndTheirExitStatuses) {
  const std::string missing = (scratch_ / "missing").string();
  const std::string garbage = (scratch_ / "garbage.kezcfg").string();
  // A file that exists but holds no valid configuration image, so the failure comes from the
  // device rather than from opening the file.
  std::ofstream(garbage) << "not a configuration";
  // An empty value, which the loop below treats as unsetting the variable.
  const std::string unset;
  const Report reports[] = {
      {"an argument",
       {},
       {"--case"},
       2,
       "takes no arguments, got \"--case\"; see 'kez-hardware-e2e --help'",
       false},
      {"no SDK root",
       {{"SORVEL_SDK_ENABLED", unset}},
       {},
       2,
       "SORVEL_SDK_ENABLED must be set for the hardware test",
       false},
      {"SDK root not UTF-8",
       {{"SORVEL_SDK_ENABLED", "\xff"}},
       {},
       2,
       "SORVEL_SDK_ENABLED must be set for the hardware test",
       false},
      {"no configuration",
       {{"KEZ_CONFIG", unset}},
       {},
       2,
       "KEZ_CONFIG must be set for the hardware test",
       false},
      {"configuration and bootloader missing",
       {{"KEZ_CONFIG", missing}, {"KEZ_BOOTLOADER", missing}},
       {},
       2,
       "configuration file " + missing + ": No such file or directory",
       false},
      {"configuration is a directory",
       {{"KEZ_CONFIG", scratch_.string()}},
       {},
       2,
       "configuration file " + scratch_.string() + ": Is a directory",
       false},
      {"empty bootloader path",
       {{"KEZ_BOOTLOADER", ""}},
       {},
       2,
       "bootloader file : No such file or directory",
       false},
      {"SDK without tools",
       {{"SORVEL_SDK_ENABLED", scratch_.string()},
        {"KEZ_BOOTLOADER", std::string(KEZ_SDK_ROOT) + "/bin/kez/tile_bootloader_kez2.elf"}},
       {},
       3,
       "",
       true},
      {"unknown case",
       {{"KEZ_GRAPH_TEST", "everything"}},
       {},
       2,
       "KEZ_GRAPH_TEST must be reduction, reduction-permutation, permutation, point, fanout, "
       "multicast, or all",
       true},
      {"temporary directory missing",
       {{"TMPDIR", missing}},
       {},
       2,
       "no temporary directory for the work directory (check TMPDIR): No such file or directory",
       false},
      {"malformed fault list",
       {{"KEZ_SIM_FAULTS", "mark-stuck=3,melt=1"}},
       {},
       2,
       "KEZ_SIM_FAULTS: melt=1: unknown fault",
       false},
      {"absent device file",
       {{"KEZ_DEVICE", missing}},
       {},
       4,
       "open KEZ device: No such file or directory",
       true},
      {"unknown simulated card",
       {{"KEZ_DEVICE", "sim:k911"}},
       {},
       4,
       "open KEZ device: No such file or directory",
       true},
      {"bad configuration image",
       {{"KEZ_CONFIG", garbage}},
       {},
       4,
       "invalid device data: bad configuration image",
       true},
  };
  for (const auto& report : reports) {
    SCOPED_TRACE(report.name);
    auto environment = this->environment();
    for (const auto& [name, value] : report.changes) {
      // KEZ_BOOTLOADER is the exception, so the "empty bootloader path" row sets it to an empty
      // path rather than removing it.
      if (value.empty() && name != "KEZ_BOOTLOADER") {
        environment.erase(name);
      } else {
        environment[name] = value;
      }
    }
    const auto result = run(environment, report.arguments);
    EXPECT_EQ(result.status, report.status) << result.err;
    // An empty message checks only the form, one line after the program's name, because for that
    // row the exact text is not pinned.
    if (!report.message.empty()) {
      EXPECT_EQ(result.err, "kez-hardware-e2e: " + report.message + "\n");
    } else {
      EXPECT_THAT(result.err, StartsWith("kez-hardware-e2e: "));
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    // Usage and early device failures leave no work directory, while the unknown case and later
    // failures leave it behind.
    EXPECT_EQ(fs::exists(work_directory(result.pid)), report.work_directory_left);
  }
}

// The case name is checked only after both kernel objects have been built in the work directory,
// and the failure leaves them there.
TEST_F(HarnessE2e, UnknownCaseIsReportedAfterBothKernelBuilds) {
  auto environment = this->environment();
  environment["KEZ_GRAPH_TEST"] = "everything";
  const auto result = run(environment);
  ASSERT_EQ(result.status, 2) << result.err;
  for (const char* file : {"exchange-e2e.o", "add-u32-e2e.o"}) {
    EXPECT_TRUE(fs::exists(work_directory(result.pid) / file)) << file;
  }
}

TEST_F(HarnessE2e, HelpExplainsTheProgram) {
  // An empty environment shows that the help needs none of the variables.
  const auto result = run({}, {"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.out, HasSubstr("Usage: kez-hardware-e2e"));
  EXPECT_THAT(result.out, HasSubstr("KEZ_SIM_FAULTS"));
  EXPECT_EQ(result.err, "");
}

// Something already under the work directory's name that is not this
// user's private directory is refused and left as it was.
TEST_F(HarnessE2e, WorkDirectoryRules) {
  // The target of the planted link; it must stay empty, which shows that nothing was written
  // through the link.
  const fs::path elsewhere = scratch_ / "elsewhere";
  fs::create_directory(elsewhere);
  struct Rule {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string reason;
    bool needs_root;
  };
  const Rule rules[] = {
      {"a symbolic link", [&](const fs::path& at) { fs::create_directory_symlink(elsewhere, at); },
       "is a symbolic link", false},
      {"another user's directory",
       [](const fs::path& at) {
         fs::create_directory(at);
         chmod(at.c_str(), 0700);
         // uid 65534 is only a user other than this one. A failed chown makes the child exit with
         // 125, a code distinct from run_harness's 126 and 127, so the status check catches it.
         if (chown(at.c_str(), 65534, 65534) != 0) {
           _exit(125);
         }
       },
       "belongs to user 65534", true},
      {"a group-writable directory",
       [](const fs::path& at) {
         fs::create_directory(at);
         chmod(at.c_str(), 0770);
       },
       "is writable by group or others", false},
      {"a file", [](const fs::path& at) { std::ofstream(at) << "x"; },
       "exists and is not a directory", false},
  };
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.name);
    // A rule that needs root is skipped otherwise, so unprivileged runs check three of the four
    // rules.
    if (rule.needs_root && geteuid() != 0) {
      continue;  // only root can make a directory that belongs to someone else
    }
    // The entry is planted in the child after fork and before exec, under the exact name that the
    // binary will derive from its own pid.
    const auto result = run(environment(), {}, [&](pid_t pid) { rule.plant(work_directory(pid)); });
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_THAT(result.err, HasSubstr(rule.reason));
    const auto planted = work_directory(result.pid);
    // symlink_status checks the planted entry itself, so a link counts as left in place whatever
    // its target is.
    EXPECT_TRUE(fs::exists(fs::symlink_status(planted))) << "left in place";
    EXPECT_TRUE(fs::is_empty(elsewhere));
    std::error_code ignored;
    // The planted entry is removed so that tmp_ holds nothing from this rule when the next one
    // runs.
    fs::remove_all(planted, ignored);
  }
  // This user's own private directory is used and cleaned up.
  const auto result =
      run(environment(), {}, [&](pid_t pid) { mkdir(work_directory(pid).c_str(), 0700); });
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(fs::exists(work_directory(result.pid)));
}

TEST_F(HarnessE2e, FaultsInjectedIntoTheCard) {
  // The tile of "multicast-tap" in "point", used to aim the tile-specific faults at that output.
  const auto tap = std::to_string(output_tile("multicast-tap"));
  struct Fault {
    std::string list;
    int status;
    std::vector<std::string> fragments;
  };
  // Each list is the KEZ_SIM_FAULTS value, and every fragment must appear in standard error; the
  // flip entry expects the comparison to report word 2 of "multicast-tap", with status 1.
  const Fault faults[] = {
      {"mark-stuck=3",
       4,
       {"device timeout: bootloader batch 3: device timeout: HSP register 0x302c: expected 0, "
        "observed 1"}},
      {"supervisor-hang=" + tap,
       4,
       {"diagnostic graph did not reach its completion trap; supervisor states: ",
        "; device outputs: ", "multicast-tap@" + tap + ":"}},
      {"flip=" + tap + ":2:0", 1, {"output \"multicast-tap\" differs at word 2: actual ["}},
      {"icu-reply", 4, {"invalid device data: unexpected ICU reset response"}},
      {"open=ENODEV", 4, {"open KEZ device: No such device"}},
      {"map=ENOMEM", 4, {"map configuration BAR: Cannot allocate memory"}},
      {"ioctl=notify-reset:EIO", 4, {"notify reset: Input/output error"}},
      {"autoloader-busy", 4, {"device timeout: hardware autoloader"}},
      {"mark-stuck=sentinel", 4, {"device timeout: execute sentinel: device timeout: "}},
      {"mark-stuck=start", 4, {"device timeout: application initial sync: device timeout: "}},
      {"tdi-busy=" + tap, 4, {"device timeout: TDI instruction"}},
      {"drop-stores=" + tap, 4, {"diagnostic completion rendezvous preceded the completion store"}},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.list);
    auto environment = this->environment();
    environment["KEZ_SIM_FAULTS"] = fault.list;
    const auto result = run(environment);
    EXPECT_EQ(result.status, fault.status) << result.err;
    for (const auto& fragment : fault.fragments) {
      EXPECT_THAT(result.err, HasSubstr(fragment));
    }
    // Each fault is reported as a single line, however deep its cause.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    EXPECT_THAT(result.out, ::testing::Not(HasSubstr("acceptance case passed")));
    // Every fault here fails after the work directory was made, and a failed run leaves it behind.
    EXPECT_TRUE(fs::exists(work_directory(result.pid)));
  }
}

}  // namespace
}  // namespace kez::hardware_e2e::test
