#pragma once

// Runs the SDK's assembler and object dumper as child processes to turn one
// device kernel source into its graph-program file, ELF object and metadata.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "kez/elf/error.hpp"
#include "kez/elf/inspect.hpp"

namespace kez::elf {

// The three files produced for one kernel; the caller owns them on disk.
struct KernelArtifact {
  std::filesystem::path gp;        // "{name}.gp"
  std::filesystem::path object;    // "{name}.o"
  std::filesystem::path metadata;  // "{name}.json"

  // Reads the object file whole and inspects it.
  [[nodiscard]] tl::expected<ObjectSummary, ElfError> inspect() const;

  bool operator==(const KernelArtifact&) const = default;
};

// One device kernel: its source and the name its build outputs get.
struct KernelSource {
  std::filesystem::path source;
  std::string name;

  bool operator==(const KernelSource&) const = default;
};

// The kernels of a device directory in link order: "static_runtime.S" as
// "exchange-e2e", then "add_u32.S" as "add-u32-e2e". Paths are joined as
// given, never normalised. No I/O.
[[nodiscard]] std::vector<KernelSource> device_kernel_sources(
    const std::filesystem::path& device_directory);

struct Toolchain {
  std::filesystem::path sovc;
  std::filesystem::path sov_objdump;
  std::string target;

  // The tools below "{sdk_root}/bin", target "kez21". No I/O.
  [[nodiscard]] static Toolchain from_sdk(const std::filesystem::path& sdk_root);

  // The compiler's standard output goes to standard error; the dumper's
  // goes into the artifact files.
  [[nodiscard]] tl::expected<KernelArtifact, ElfError> compile(
      const std::filesystem::path& source, const std::filesystem::path& output_directory,
      const std::string& name, std::span<const std::string> flags) const;

  // Compiles each kernel as `compile` does, into `work` (created when
  // missing), in order with `flags`, reading each object once, whole; the
  // objects in the same order. The first failure ends the build: the
  // toolchain's error, or Io for an object that cannot be read.
  [[nodiscard]] tl::expected<std::vector<std::vector<std::uint8_t>>, ElfError> build_kernels(
      std::span<const KernelSource> kernels, const std::filesystem::path& work,
      std::span<const std::string> flags = {}) const;

  bool operator==(const Toolchain&) const = default;
};

// A prepared child process: the program is started directly (no shell) with
// `arguments` after its own name. Standard input and error are inherited;
// standard output goes to `stdout_fd` when it is not -1 (the descriptor is
// borrowed, not closed).
struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  int stdout_fd = -1;

  bool operator==(const Command&) const = default;
};

// Runs the child to completion. Failure to start or wait: Io; an
// unsuccessful exit: Tool "{tool_name} exited with {status}".
[[nodiscard]] tl::expected<void, ElfError> run(const Command& command,
                                               const std::string& tool_name);

// A wait status as shown in tool failures: "exit status: 2",
// "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
[[nodiscard]] std::string display_exit_status(int wait_status);

}  // namespace kez::elf
