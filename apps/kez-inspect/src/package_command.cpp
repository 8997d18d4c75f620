/*
 * Registers the `package` command, which makes a named acceptance case's graph, compiles the
 * device kernels with an SDK's tools in a private temporary directory, packages the graph with
 * those objects and prints a summary of the application. run_package runs these steps in order and
 * stops at the first failure, which fail reports on the error stream with exit code 1. The summary
 * is always built as JSON first, and the text form reads that JSON back, so both outputs carry the
 * same fields. With --tile, one physical tile's segments and the disassembly of its second segment
 * are added under "tile". The signal hold and the work directory exist only for the length of the
 * kernel build.
 */
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "kez/acceptance/acceptance.hpp"
#include "kez/base/file_io.hpp"
#include "kez/base/hex.hpp"
#include "kez/elf/toolchain.hpp"
#include "kez/isa/isa.hpp"
#include "kez/runtime/package_graph.hpp"
#include "options.hpp"

namespace kez::inspect {
namespace {

namespace fs = std::filesystem;

// Option targets that CLI11 fills while parsing and the callback reads afterwards; tile stays
// empty unless --tile was given.
struct PackageArgs {
  std::string name;
  std::string sdk;
  std::optional<std::uint16_t> tile;
  bool json = false;
};

// Reports a failed step by writing the message to the error stream and setting exit code 1; every
// caller returns right after, so only the first failure is reported.
void fail(const std::string& message, Output& output) {
  output.err << message << '\n';
  output.exit_code = 1;
}

// Holds back the signals that end a process from the terminal or a
// supervisor while it lives, so that a temporary directory is removed before
// they take effect: one that arrived meanwhile ends the process when the
// hold is released. Children started meanwhile are unaffected (kez::elf::run
// clears their signal mask), so an interrupt still stops a running tool.
class TerminationSignalsHeld {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP for the calling thread and saves the mask that was in force;
  // held_ records whether pthread_sigmask succeeded, so after a failure the destructor leaves the
  // mask alone.
  TerminationSignalsHeld() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      sigaddset(&signals, signal);
    }
    held_ = pthread_sigmask(SIG_BLOCK, &signals, &previous_) == 0;
  }
  // Restoring the saved mask unblocks the three signals, so any of them that arrived while held is
  // delivered here with its usual effect.
  ~TerminationSignalsHeld() {
    if (held_) {
      pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
  }
  // Not copyable: each copy would restore the same saved mask again.
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

 private:
  // The thread's mask from before the constructor, put back by the destructor.
  sigset_t previous_{};
  bool held_ = false;
};

// A private directory under TMPDIR (or /tmp), removed with everything in it
// when the value ends; `error()` says why there is none.
class WorkDirectory {
 public:
  // An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in place and creates the
  // directory; on failure error_ keeps the OS error text and path_ stays empty, which is how
  // callers detect it.
  WorkDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    std::string pattern = parent + "/kez-inspect-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = fmt::format("cannot create a work directory in {}: {}", parent,
                           base::os_error_text(errno));
      return;
    }
    path_ = pattern;
  }
  // Removes the whole tree, ignoring errors so destruction never throws; nothing is removed if
  // creation failed.
  ~WorkDirectory() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  // Not copyable: two owners would remove the same directory.
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // Empty exactly when mkdtemp failed.
  fs::path path_;
  std::string error_;
};

// Why `tool` cannot be run, if it cannot: the toolchain's own error would not
// name the file.
std::optional<std::string> tool_problem(const fs::path& tool) {
  struct stat info {};
  // A missing path (ENOENT) gets its own message; any other stat failure carries the OS error
  // text.
  if (::stat(tool.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return fmt::format("no SDK tool at {}", tool.string());
    }
    return fmt::format("cannot use SDK tool {}: {}", tool.string(), base::os_error_text(errno));
  }
  // Rejects directories and other non-regular files, and regular files this process may not
  // execute.
  if (!S_ISREG(info.st_mode) || ::access(tool.c_str(), X_OK) != 0) {
    return fmt::format("SDK tool {} is not an executable file", tool.string());
  }
  return std::nullopt;
}

// The static runtime and add_u32 objects, built as the harness builds them.
bool build_kernels(const fs::path& sdk, std::vector<std::vector<std::uint8_t>>& objects,
                   Output& output) {
  // Both tools are checked before signals are held or a directory is made, so a bad --sdk ends
  // here with no temporary state created.
  const auto toolchain = elf::Toolchain::from_sdk(sdk);
  for (const fs::path& tool : {toolchain.sovc, toolchain.sov_objdump}) {
    if (const auto problem = tool_problem(tool)) {
      fail(*problem, output);
      return false;
    }
  }
  // Declared first so that it is released after the directory is gone.
  const TerminationSignalsHeld held;
  const WorkDirectory work;
  // When creation fails nothing was made, so only the reason is reported.
  if (work.path().empty()) {
    fail(work.error(), output);
    return false;
  }
  // Compiles the sources found under KEZ_INSPECT_DEVICE_DIR, using the work directory for the
  // toolchain's files; the resulting object bytes are moved out before the directory is removed.
  auto built =
      toolchain.build_kernels(elf::device_kernel_sources(KEZ_INSPECT_DEVICE_DIR), work.path());
  if (!built) {
    fail(built.error().message(), output);
    return false;
  }
  // objects is written only on success, so callers must not read it after false.
  objects = std::move(*built);
  return true;
}

// Flattens the application and its layout into JSON. blob_bytes sums every blob's size, e.g. blobs
// of 100 and 28 bytes give 128; max_program_bytes is the span from program_base to program_end.
nlohmann::json summary_json(const runtime::PackagedGraph& packaged) {
  const auto& app = packaged.application;
  const auto& layout = packaged.layout;
  std::size_t blob_bytes = 0;
  for (const auto& blob : app.blobs) {
    blob_bytes += blob.bytes.size();
  }
  nlohmann::json outputs = nlohmann::json::array();
  for (const auto& binding : app.outputs) {
    outputs.push_back({{"name", binding.name}, {"slices", binding.slices.size()}});
  }
  nlohmann::json entry_points = nlohmann::json::array();
  for (const auto& entry : app.entry_points) {
    entry_points.push_back({{"name", entry.name},
                            {"command", entry.command},
                            {"external_syncs", entry.external_syncs}});
  }
  return {{"tiles", app.tiles.size()},
          {"blobs", app.blobs.size()},
          {"blob_bytes", blob_bytes},
          {"program_base", layout.program_base},
          {"image_bytes", layout.image_bytes},
          {"plan_end", layout.plan_end},
          {"completion_address", layout.completion_address},
          {"max_program_bytes", layout.program_end - layout.program_base},
          {"exchange_launches", layout.exchange_launches},
          {"outputs", outputs},
          {"entry_points", entry_points}};
}

// Reads back the keys summary_json wrote, so their names and types must stay in step with it;
// addresses print in hex, sizes and counts in decimal.
void print_summary_text(const nlohmann::json& summary, Output& output) {
  output.out << fmt::format(
      "tiles {}, blobs {} ({} bytes)\nsupport image {} bytes at 0x4c010, program base {}, longest "
      "program {} bytes\nexchange launches {}, plan end {}, completion word {}\n",
      summary["tiles"].get<std::size_t>(), summary["blobs"].get<std::size_t>(),
      summary["blob_bytes"].get<std::size_t>(), summary["image_bytes"].get<std::uint32_t>(),
      base::hex(summary["program_base"].get<std::uint32_t>()),
      summary["max_program_bytes"].get<std::uint32_t>(),
      summary["exchange_launches"].get<std::size_t>(),
      base::hex(summary["plan_end"].get<std::uint32_t>()),
      base::hex(summary["completion_address"].get<std::uint32_t>()));
  for (const auto& binding : summary["outputs"]) {
    output.out << fmt::format("output {}: {} slices\n", binding["name"].get<std::string>(),
                              binding["slices"].get<std::size_t>());
  }
  for (const auto& entry : summary["entry_points"]) {
    output.out << fmt::format(
        "entry point {}: command {}, {} external syncs\n", entry["name"].get<std::string>(),
        entry["command"].get<std::uint32_t>(), entry["external_syncs"].get<std::uint32_t>());
  }
}

// The tile's segments and the disassembly of its generated program (its
// second segment).
nlohmann::json tile_json(const package::Application& app, const package::TileImage& tile) {
  // One entry per segment, in the tile's own order.
  nlohmann::json segments = nlohmann::json::array();
  for (const auto& segment : tile.segments) {
    segments.push_back({{"address", segment.address},
                        {"file_size", segment.file_size},
                        {"memory_size", segment.memory_size},
                        {"flags", segment.flags},
                        {"blob", segment.blob}});
  }
  nlohmann::json program = nlohmann::json::array();
  // A tile with fewer than two segments gets an empty program list.
  if (tile.segments.size() > 1) {
    const auto& segment = tile.segments[1];
    const auto& bytes = app.blobs.at(segment.blob).bytes;
    // Decodes whole 32-bit words only, so a trailing partial word is skipped: a file_size of 10
    // gives words at offsets 0 and 4. at() throws std::out_of_range if the blob index or a byte
    // offset lies outside the blob.
    for (std::size_t offset = 0; offset + 4 <= segment.file_size; offset += 4) {
      const auto at = segment.blob_offset + offset;
      // Little-endian: the byte at the lowest offset supplies the lowest eight bits, so bytes 13
      // 00 00 00 (hex) make 0x13.
      const std::uint32_t word = static_cast<std::uint32_t>(bytes.at(at)) |
                                 static_cast<std::uint32_t>(bytes.at(at + 1)) << 8U |
                                 static_cast<std::uint32_t>(bytes.at(at + 2)) << 16U |
                                 static_cast<std::uint32_t>(bytes.at(at + 3)) << 24U;
      // The address is the segment's load address plus the offset, not the position in the blob.
      program.push_back({{"address", segment.address + offset},
                         {"word", word},
                         {"text", isa::disassemble(word)}});
    }
  }
  return {{"physical_tile", tile.physical_tile},
          {"entry_point", tile.entry_point},
          {"diagnostic_address", tile.diagnostic_address},
          {"segments", segments},
          {"program", program}};
}

// Prints the tile header, then each segment indented, then each program word as a right-aligned
// address, eight hex digits and its disassembly.
void print_tile_text(const nlohmann::json& tile, Output& output) {
  output.out << fmt::format("tile {}: entry {}, completion word {}\n",
                            tile["physical_tile"].get<std::uint32_t>(),
                            base::hex(tile["entry_point"].get<std::uint32_t>()),
                            base::hex(tile["diagnostic_address"].get<std::uint32_t>()));
  for (const auto& segment : tile["segments"]) {
    output.out << fmt::format(
        "  segment {}: file {} bytes, memory {} bytes, flags {}, blob {}\n",
        base::hex(segment["address"].get<std::uint32_t>()),
        segment["file_size"].get<std::uint32_t>(), segment["memory_size"].get<std::uint32_t>(),
        segment["flags"].get<std::uint32_t>(), segment["blob"].get<std::size_t>());
  }
  output.out << "  generated program:\n";
  for (const auto& line : tile["program"]) {
    output.out << fmt::format("    {:>8}: {:08x}  {}\n",
                              base::hex(line["address"].get<std::uint32_t>()),
                              line["word"].get<std::uint32_t>(), line["text"].get<std::string>());
  }
}

// Each step returns after fail without writing to output.out, so a failed run prints nothing on
// standard output.
void run_package(const PackageArgs& args, Output& output) {
  const auto made = output.cases.make(args.name);
  if (!made) {
    fail(made.error().message, output);
    return;
  }
  std::vector<std::vector<std::uint8_t>> objects;
  if (!build_kernels(args.sdk, objects, output)) {
    return;
  }
  // Packages the case's graph with the built objects and computes its memory layout.
  const auto packaged = runtime::package_graph_with_layout(made->graph, objects);
  if (!packaged) {
    fail(packaged.error().message, output);
    return;
  }
  auto summary = summary_json(*packaged);
  // Tiles are searched by physical_tile, not by index, so a number inside the option's range can
  // still have no image.
  if (args.tile) {
    const auto physical = *args.tile;
    const auto& tiles = packaged->application.tiles;
    const auto found = std::find_if(tiles.begin(), tiles.end(), [&](const auto& tile) {
      return tile.physical_tile == physical;
    });
    if (found == tiles.end()) {
      fail(fmt::format("physical tile {} has no tile image", physical), output);
      return;
    }
    // Nesting under "tile" keeps JSON output a single object and lets the text path test for it.
    summary["tile"] = tile_json(packaged->application, *found);
  }
  if (args.json) {
    // dump() with no indent gives the whole JSON on one line.
    output.out << summary.dump() << '\n';
    return;
  }
  print_summary_text(summary, output);
  if (summary.contains("tile")) {
    print_tile_text(summary["tile"], output);
  }
}

}  // namespace

// --case and --sdk are required, and --tile is range-checked while parsing. The callback keeps a
// reference to output, so output must outlive parsing.
void register_package_command(CLI::App& app, Output& output) {
  auto* command = app.add_subcommand(
      "package", "Package a case with kernels built by an SDK and summarise the application");
  // Shared so the option targets stay alive in the callback after this function returns.
  auto args = std::make_shared<PackageArgs>();
  add_case_option(*command, args->name, output.cases);
  command->add_option("--sdk", args->sdk, "SDK root holding bin/sovc and bin/sov-objdump")
      ->required();
  add_number_option<std::uint16_t>(*command, "--tile", args->tile, 0, kLastTile,
                                   "Physical tile whose segments and program to print");
  command->add_flag("--json", args->json, "Print JSON");
  command->callback([args, &output] { run_package(*args, output); });
}

}  // namespace kez::inspect
