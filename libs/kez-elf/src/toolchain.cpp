/*
 * Builds kernel objects with the SDK tools and reads them back. For each kernel the compiler
 * writes a .gp file, and the dumper then writes the ELF object and the metadata from it into
 * separate files. The object is read and checked with inspect_object before it counts as built.
 * All tools go through run, so a failing step stops the build with that tool's error, and files
 * already written are left in place.
 */
#include "kez/elf/toolchain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "file_descriptor.hpp"
#include "kez/base/log.hpp"

namespace kez::elf {

namespace {

constexpr kez::log::Target log{"kez_elf"};

tl::expected<detail::FileDescriptor, ElfError> create_output(const std::filesystem::path& path) {
  // Existing files are truncated, and 0666 is reduced by the process umask. O_CLOEXEC keeps the
  // descriptor out of spawned tools, except where it is duplicated onto their standard output.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return tl::unexpected(ElfError::io_errno(errno));
  }
  return detail::FileDescriptor(fd);
}

tl::expected<std::vector<std::uint8_t>, ElfError> read_whole_file(
    const std::filesystem::path& path) {
  // A failed open gives -1, which the wrapper never closes, so errno still holds the open's error
  // when read below.
  detail::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return tl::unexpected(ElfError::io_errno(errno));
  }
  std::vector<std::uint8_t> bytes;
  // A 64 KiB read buffer on the stack; `bytes` grows one chunk at a time.
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(ElfError::io_errno(errno));
    }
    // Zero bytes read means end of file; an empty file returns an empty vector.
    if (got == 0) {
      return bytes;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

// Runs the dumper with standard output going into a freshly created file.
tl::expected<void, ElfError> dump_into(const Toolchain& toolchain, const char* mode,
                                       const std::filesystem::path& gp,
                                       const std::filesystem::path& output,
                                       const std::string& tool_name) {
  auto file = create_output(output);
  if (!file) {
    return tl::unexpected(file.error());
  }
  // The dumper is called with the mode, the target, then the .gp path. The output descriptor
  // closes when `file` goes out of scope, after the tool has exited.
  return run(Command{toolchain.sov_objdump, {mode, toolchain.target, gp.native()}, file->get()},
             tool_name);
}

// Runs the three tool steps for one kernel; its object is not yet checked.
tl::expected<KernelArtifact, ElfError> run_tools(const Toolchain& toolchain,
                                                 const std::filesystem::path& source,
                                                 const std::filesystem::path& output_directory,
                                                 const std::string& name,
                                                 std::span<const std::string> flags) {
  log.info("compiling kernel",
           {{"source", source.string()}, {"name", name}, {"target", toolchain.target}});

  std::error_code error;
  // Existing directories are accepted; only a real failure sets `error`.
  std::filesystem::create_directories(output_directory, error);
  if (error) {
    return tl::unexpected(ElfError::io(error));
  }

  // All three files share the kernel name; for example, name add gives add.gp, add.o and add.json.
  KernelArtifact artifact{output_directory / (name + ".gp"), output_directory / (name + ".o"),
                          output_directory / (name + ".json")};

  // Caller flags come after -O2 and before the source and output paths.
  std::vector<std::string> arguments{"--target", toolchain.target, "-O2"};
  arguments.insert(arguments.end(), flags.begin(), flags.end());
  arguments.insert(arguments.end(), {source.native(), "-o", artifact.gp.native()});
  // Whatever the compiler prints is a diagnostic: it goes to standard error,
  // never into the caller's standard output (a JSON document, a log stream).
  // A caller without standard error has it discarded instead.
  detail::FileDescriptor discarded;
  int compiler_output = STDERR_FILENO;
  // F_GETFD fails on a descriptor that is not open, which is how a closed standard error is
  // detected.
  if (::fcntl(STDERR_FILENO, F_GETFD) == -1) {
    discarded = detail::FileDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    compiler_output = discarded.get();
  }
  if (auto ran = run(Command{toolchain.sovc, std::move(arguments), compiler_output}, "sovc");
      !ran) {
    return tl::unexpected(ran.error());
  }
  // Both dumper steps read the .gp file, so they run only after the compiler has succeeded.
  if (auto ran =
          dump_into(toolchain, "extract", artifact.gp, artifact.object, "sov-objdump extract");
      !ran) {
    return tl::unexpected(ran.error());
  }
  if (auto ran =
          dump_into(toolchain, "metadata", artifact.gp, artifact.metadata, "sov-objdump metadata");
      !ran) {
    return tl::unexpected(ran.error());
  }
  return artifact;
}

// The object of a freshly built kernel, read once and refused unless it is
// a kernel object the linker accepts.
tl::expected<std::vector<std::uint8_t>, ElfError> checked_object(const KernelArtifact& artifact) {
  auto bytes = read_whole_file(artifact.object);
  if (!bytes) {
    return tl::unexpected(bytes.error());
  }
  // Only success matters here; the summary itself is dropped.
  if (auto summary = inspect_object(*bytes); !summary) {
    return tl::unexpected(summary.error());
  }
  log.info("kernel artifact created",
           {{"object", artifact.object.string()}, {"metadata", artifact.metadata.string()}});
  return bytes;
}

}  // namespace

std::vector<KernelSource> device_kernel_sources(const std::filesystem::path& device_directory) {
  // A fixed pair of sources under the given directory, each with its kernel name.
  return {{device_directory / "static_runtime.S", "exchange-e2e"},
          {device_directory / "add_u32.S", "add-u32-e2e"}};
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk_root) {
  // Tool paths are fixed under bin of the SDK root, with target kez21.
  return Toolchain{sdk_root / "bin" / "sovc", sdk_root / "bin" / "sov-objdump", "kez21"};
}

tl::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  // Reads the object from disk on every call.
  return read_whole_file(object).and_then(
      [](const std::vector<std::uint8_t>& bytes) { return inspect_object(bytes); });
}

tl::expected<KernelArtifact, ElfError> Toolchain::compile(
    const std::filesystem::path& source, const std::filesystem::path& output_directory,
    const std::string& name, std::span<const std::string> flags) const {
  auto artifact = run_tools(*this, source, output_directory, name, flags);
  if (!artifact) {
    return artifact;
  }
  // The object bytes are read only for the check and then dropped; the artifact holds paths.
  if (auto object = checked_object(*artifact); !object) {
    return tl::unexpected(object.error());
  }
  return artifact;
}

tl::expected<std::vector<std::vector<std::uint8_t>>, ElfError> Toolchain::build_kernels(
    std::span<const KernelSource> kernels, const std::filesystem::path& work,
    std::span<const std::string> flags) const {
  std::vector<std::vector<std::uint8_t>> objects;
  objects.reserve(kernels.size());
  // Kernels are built one at a time in order, all into `work`, and the first failure ends the
  // whole build.
  for (const KernelSource& kernel : kernels) {
    const auto artifact = run_tools(*this, kernel.source, work, kernel.name, flags);
    if (!artifact) {
      return tl::unexpected(artifact.error());
    }
    auto object = checked_object(*artifact);
    if (!object) {
      return tl::unexpected(object.error());
    }
    objects.push_back(std::move(*object));
  }
  return objects;
}

}  // namespace kez::elf
