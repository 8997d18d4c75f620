/*
 * Runs an external tool directly through posix_spawn, with optional redirection of standard output
 * and an empty signal mask, and waits for it. Any outcome other than exit status 0 becomes a tool
 * error carrying a readable description of how the tool ended.
 */
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kez/elf/toolchain.hpp"

// The current environment, handed unchanged to every spawned tool.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace kez::elf {

namespace {

std::string signal_name(int number) {
  // sigabbrev_np gives the name without its SIG prefix, or null for numbers it does not know.
  if (const char* abbrev = ::sigabbrev_np(number)) {
    return fmt::format("SIG{}", abbrev);
  }
  // Real-time signals are named by their distance from SIGRTMIN, for example SIGRTMIN+3.
  if (number >= SIGRTMIN && number <= SIGRTMAX) {
    const int offset = number - SIGRTMIN;
    return offset == 0 ? std::string("SIGRTMIN") : fmt::format("SIGRTMIN+{}", offset);
  }
  return "unknown signal";
}

// Spawn attributes and file actions, released on every exit path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  // Each flag is set only after its init succeeds, so the destructor destroys only initialized
  // objects.
  bool actions_ready = false;
  bool attributes_ready = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready) {
      posix_spawn_file_actions_destroy(&actions);
    }
    if (attributes_ready) {
      posix_spawnattr_destroy(&attributes);
    }
  }
};

}  // namespace

std::string display_exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  }
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    return fmt::format("signal: {} ({}){}", number, signal_name(number),
                       WCOREDUMP(wait_status) ? " (core dumped)" : "");
  }
  // Any other status is shown raw in hex.
  return fmt::format("unrecognised wait status: {:#x}", static_cast<unsigned>(wait_status));
}

tl::expected<void, ElfError> run(const Command& command, const std::string& tool_name) {
  // argv[0] is the program path; no shell ever sees the arguments.
  std::vector<std::string> strings;
  strings.reserve(command.arguments.size() + 1);
  strings.push_back(command.program.native());
  strings.insert(strings.end(), command.arguments.begin(), command.arguments.end());
  // argv points into `strings`, which is complete before argv is built and stays unchanged until
  // the spawn, so the pointers stay valid; the final null ends the list.
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (auto& s : strings) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
    return tl::unexpected(ElfError::io_errno(rc));
  }
  setup.actions_ready = true;
  // A negative stdout_fd leaves the child with the caller's standard output.
  if (command.stdout_fd >= 0) {
    if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, command.stdout_fd, STDOUT_FILENO);
        rc != 0) {
      return tl::unexpected(ElfError::io_errno(rc));
    }
  }
  if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) {
    return tl::unexpected(ElfError::io_errno(rc));
  }
  setup.attributes_ready = true;
  // The tools start with no blocked signals, whatever the caller blocks.
  sigset_t empty;
  sigemptyset(&empty);
  if (int rc = posix_spawnattr_setsigmask(&setup.attributes, &empty); rc != 0) {
    return tl::unexpected(ElfError::io_errno(rc));
  }
  // The mask is applied only when this flag is set.
  if (int rc = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK); rc != 0) {
    return tl::unexpected(ElfError::io_errno(rc));
  }

  pid_t pid = 0;
  // posix_spawn returns its error number rather than setting errno.
  if (int rc = posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes,
                           argv.data(), environ);
      rc != 0) {
    return tl::unexpected(ElfError::io_errno(rc));
  }

  int status = 0;
  // A wait interrupted by a signal is retried; any other failure returns without reaping the
  // child.
  while (::waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) {
      return tl::unexpected(ElfError::io_errno(errno));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return {};
  }
  return tl::unexpected(
      ElfError::tool(fmt::format("{} exited with {}", tool_name, display_exit_status(status))));
}

}  // namespace kez::elf
