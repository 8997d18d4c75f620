#pragma once

// Runs the built SDK tools in a scratch directory for the tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kez::sdk::testing {

inline const std::filesystem::path kSdkBin = std::filesystem::path{KEZ_SDK_ROOT} / "bin";

struct ToolResult {
  int status = -1;  // exit code, or -1 when the tool did not exit normally
  std::vector<std::uint8_t> out;
  std::string err;
};

inline std::vector<std::uint8_t> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spill(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh directory under the system temporary directory, removed at the end.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kez-sdk-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

inline std::string quote(const std::string& arg) {
  std::string quoted = "'";
  for (const char c : arg) {
    quoted += c == '\'' ? std::string{"'\\''"} : std::string{c};
  }
  return quoted + "'";
}

inline ToolResult run_tool(const ScratchDir& dir, const std::string& tool,
                           const std::vector<std::string>& args) {
  std::string command = quote((kSdkBin / tool).string());
  for (const auto& arg : args) {
    command += " " + quote(arg);
  }
  const auto out = dir.path / "tool.out";
  const auto err = dir.path / "tool.err";
  command += " >" + quote(out.string()) + " 2>" + quote(err.string());
  const int raw = std::system(command.c_str());
  ToolResult result;
  result.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = slurp(out);
  const auto err_bytes = slurp(err);
  result.err.assign(err_bytes.begin(), err_bytes.end());
  return result;
}

}  // namespace kez::sdk::testing
