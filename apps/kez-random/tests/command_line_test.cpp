// kez-random's binary as a new user meets it: command-line mistakes, help,
// and files that cannot be read or written.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// status stays -1 when the process did not exit normally.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class KezRandomBinary : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, hence the mutable string. Each test gets its own
  // directory, removed in TearDown.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kez-random-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome run(const std::string& args, std::optional<fs::path> out_to = std::nullopt) const {
    const auto out = out_to.value_or(dir_ / "out");
    const auto err = dir_ / "err";
    // Runs through the shell with both streams redirected to files. Arguments are pasted in
    // unquoted, so they must not need shell quoting.
    const std::string command =
        std::string(KEZ_RANDOM_BINARY) + " " + args + " >" + out.string() + " 2>" + err.string();
    // A process ended by a signal yields status -1 rather than an exit status.
    const int status = std::system(command.c_str());
    // A device given for standard output is not read back.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out_to ? std::string() : slurp(out),
            slurp(err)};
  }
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

TEST_F(KezRandomBinary, CommandLineMistakesAreOneLineWithStatusTwo) {
  struct Case {
    std::string args;
    std::string message;
  };
  // 4294967296 is 2^32, the most graphs allowed. 9223372036854775807 is half the uint64 maximum.
  const Case cases[] = {
      {"--bogus", "unexpected argument '--bogus'"},
      {"extra", "unexpected argument 'extra'"},
      {"--count x", "--count must be a number from 1 to 4294967296 (got 'x')"},
      {"--count 0", "--count must be a number from 1 to 4294967296 (got '0')"},
      {"--seed -1", "--seed must be a number from 0 to 9223372036854775807 (got '-1')"},
      {"--invalid-percent 101", "--invalid-percent must be a number from 0 to 100 (got '101')"},
      {"--max-phases", "--max-phases needs a value"},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.args);
    EXPECT_EQ(outcome.status, 2) << c.args;
    EXPECT_EQ(outcome.err, "kez-random: " + c.message + "; see 'kez-random --help'\n");
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(KezRandomBinary, HelpIsStandardOutputWithStatusZero) {
  const auto outcome = run("--help");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.out.find("--replay"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

TEST_F(KezRandomBinary, UnusableFilesAreOneLineWithStatusOne) {
  const auto damaged = dir_ / "damaged.json";
  // JSON cut off before its closing brace.
  std::ofstream(damaged) << "{\"format\": 1";
  const auto not_a_configuration = dir_ / "k910.kezcfg";
  // Seven bytes of text, which the card setup rejects as a configuration image.
  std::ofstream(not_a_configuration) << "KEZCFG1";
  const std::string configuration =
      "kez-random: cannot prepare the card's runs: the card's captured configuration: ";
  struct Case {
    std::string args;
    std::string starts_with;
  };
  const Case cases[] = {
      {"--replay " + (dir_ / "missing.json").string(), "kez-random: cannot read "},
      {"--replay " + dir_.string(), "kez-random: cannot read "},
      {"--replay " + damaged.string(), "kez-random: " + damaged.string() + ": malformed graph"},
      {"--write /dev/full", "kez-random: cannot write /dev/full: "},
      {"--write " + (dir_ / "no" / "such.json").string(), "kez-random: cannot write "},
      {"--write " + dir_.string(), "kez-random: cannot write "},
      // Refused before any graph runs, not as the failure of every graph.
      {"--config " + not_a_configuration.string(),
       configuration + not_a_configuration.string() +
           ": invalid device data: bad configuration image"},
      {"--config " + dir_.string(), configuration},
  };
  for (const auto& c : cases) {
    // Every case gets --count 1 and a failures directory. Each error must come before any graph
    // runs, so that directory must never be created.
    const auto outcome = run(c.args + " --count 1 --failures " + (dir_ / "failures").string());
    EXPECT_EQ(outcome.status, 1) << c.args;
    // rfind from position 0 tests that err starts with the expected prefix.
    EXPECT_EQ(outcome.err.rfind(c.starts_with, 0), 0U) << outcome.err;
    // Exactly one line on standard error.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_FALSE(fs::exists(dir_ / "failures")) << c.args;
  }
}

// The report goes to standard output; a run whose report is lost fails.
TEST_F(KezRandomBinary, AReportThatCannotBeWrittenFailsTheRun) {
  const auto graph = dir_ / "graph.json";
  // Writes seed 7's graph so the replay has a valid file to run.
  ASSERT_EQ(run("--write " + graph.string() + " --seed 7").status, 0);
  // Standard output goes to /dev/full, so every write fails. The run must then exit 1 instead of
  // passing with its report lost.
  const auto outcome = run("--replay " + graph.string(), "/dev/full");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "kez-random: cannot write standard output: No space left on device\n");
}

}  // namespace
