#pragma once

// Runs the built SDK tools in a scratch directory for the tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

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

// A node of the full device (1, 7) made privately in `dir` where the user may, so that a tool that
// wrongly removed or replaced it could never damage the machine's own /dev; otherwise /dev/full,
// which such a user cannot remove either. None for a privileged user who cannot make nodes.
inline std::optional<std::filesystem::path> full_device(const ScratchDir& dir) {
  const auto node = dir.path / "full";
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {
    return node;
  }
  if (::geteuid() == 0) {
    return std::nullopt;
  }
  return std::filesystem::path{"/dev/full"};
}

inline std::string quote(const std::string& arg) {
  std::string quoted = "'";
  for (const char c : arg) {
    quoted += c == '\'' ? std::string{"'\\''"} : std::string{c};
  }
  return quoted + "'";
}

struct RunOptions {
  // Where standard output goes instead of the captured file (then `out` stays empty).
  std::optional<std::filesystem::path> stdout_path;
  // A file size limit (RLIMIT_FSIZE, bytes) for the tool, which makes its file writes fail past it.
  std::optional<rlim_t> file_size_limit;
};

inline ToolResult run_tool(const ScratchDir& dir, const std::string& tool,
                           const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::string command = quote((kSdkBin / tool).string());
  for (const auto& arg : args) {
    command += " " + quote(arg);
  }
  const auto out = dir.path / "tool.out";
  const auto err = dir.path / "tool.err";
  command += " >" + quote(options.stdout_path.value_or(out).string()) + " 2>" + quote(err.string());
  // The limit is inherited by the shell and the tool; SIGXFSZ stays ignored across exec, so the
  // tool sees EFBIG instead of being killed.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const auto saved_handler = options.file_size_limit ? ::signal(SIGXFSZ, SIG_IGN) : SIG_DFL;
  if (options.file_size_limit) {
    rlimit limited = saved;
    limited.rlim_cur = *options.file_size_limit;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  const int raw = std::system(command.c_str());
  if (options.file_size_limit) {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, saved_handler);
  }
  ToolResult result;
  result.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = options.stdout_path ? std::vector<std::uint8_t>{} : slurp(out);
  const auto err_bytes = slurp(err);
  result.err.assign(err_bytes.begin(), err_bytes.end());
  return result;
}

}  // namespace kez::sdk::testing
