#pragma once

// Runs the real kez-hardware-e2e binary as a new user would: a given
// environment and arguments, standard output and error captured, its exit
// status and its process id (which names its work directory).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace kez::hardware_e2e::test {

struct HarnessRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  pid_t pid = 0;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `before_exec` runs in the child after fork, with the child's pid, before
// the binary replaces it (for example to create something under its work
// directory's name).
inline HarnessRun run_harness(const std::map<std::string, std::string>& environment,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path& scratch,
                              const std::function<void(pid_t)>& before_exec = {}) {
  const auto out_path = scratch / "stdout";
  const auto err_path = scratch / "stderr";
  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment) {
    env_text.push_back(name + "=" + value);
  }
  std::vector<std::string> argv_text{KEZ_HARNESS_BINARY};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> envp;
  for (auto& entry : env_text) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& entry : argv_text) {
    argv.push_back(entry.data());
  }
  argv.push_back(nullptr);

  HarnessRun run;
  const pid_t child = fork();
  if (child == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      _exit(126);
    }
    if (before_exec) {
      before_exec(getpid());
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  run.pid = child;
  int wait_status = 0;
  if (child > 0 && waitpid(child, &wait_status, 0) == child && WIFEXITED(wait_status)) {
    run.status = WEXITSTATUS(wait_status);
  }
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

// A scratch directory per test, whose "tmp" is the harness's TMPDIR, and the
// environment of a run of "point" on the simulated card.
class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kez-harness-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    tmp_ = scratch_ / "tmp";
    std::filesystem::create_directory(tmp_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  [[nodiscard]] std::map<std::string, std::string> card_environment() const {
    return {{"SORVEL_SDK_ENABLED", KEZ_SDK_ROOT},
            {"KEZ_CONFIG", KEZ_SIM_CONFIGURATION},
            {"KEZ_DEVICE", "sim:k910"},
            {"KEZ_GRAPH_TEST", "point"},
            {"TMPDIR", tmp_.string()}};
  }

  std::filesystem::path scratch_;
  std::filesystem::path tmp_;
};

}  // namespace kez::hardware_e2e::test
