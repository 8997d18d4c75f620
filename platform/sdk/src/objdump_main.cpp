// sov-objdump extract|metadata|disasm TARGET FILE.gp
// extract: the ELF object to standard output; metadata: the JSON; disasm:
// a listing of the code.

#include <unistd.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kez/base/file_io.hpp"
#include "kez/sdk/disasm.hpp"
#include "kez/sdk/gp.hpp"
#include "tool_support.hpp"

namespace {

using kez::sdk::tool::kFailure;

// Printed only for a lone --help or -h. The statuses it lists are kFailure and the status returned
// by tool::usage.
constexpr std::string_view kHelp = R"(Usage: sov-objdump extract|metadata|disasm kez21 FILE.gp

  extract   the ELF object inside FILE.gp, to standard output
  metadata  its metadata, as JSON
  disasm    a listing of its code

Exit status: 0 done, 1 an unreadable or damaged file or standard output that
cannot be written (one line on standard error), 2 a command-line mistake.
)";

// Prefixes the tool name; report keeps the message on one line whatever bytes a path or error
// holds.
int fail(const std::string& message) {
  kez::sdk::tool::report("sov-objdump: " + message);
  return kFailure;
}

int usage(const std::string& message) { return kez::sdk::tool::usage("sov-objdump", message); }

// Runs the checks in order: help, argument count, command, target, then reading and validating the
// file. Nothing reaches standard output before every check has passed.
int run(int argc, char** argv) {
  if (kez::sdk::tool::asks_for_help(argc, argv)) {
    return kez::sdk::tool::help("sov-objdump", kHelp);
  }
  if (argc != 4) {
    // For "sov-objdump extract" argc is 2, giving "got 1 argument"; every other count takes the
    // plural.
    return usage(fmt::format("expects a command, the target and a file, got {} argument{}",
                             argc - 1, argc == 2 ? "" : "s"));
  }
  const std::string_view command = argv[1];
  const std::string_view target = argv[2];
  const std::string path = argv[3];
  if (command != "extract" && command != "metadata" && command != "disasm") {
    return usage(fmt::format("unknown command '{}' (extract, metadata, disasm)", command));
  }
  if (target != "kez21") {
    return usage(fmt::format("unsupported target '{}' (supported: kez21)", target));
  }
  const auto bytes = kez::base::read_file(path);
  if (!bytes) {
    return fail(bytes.error());
  }
  // Every command checks the whole file, so that none of them passes a damaged one on.
  const auto gp = kez::sdk::read_gp(*bytes);
  if (!gp) {
    return fail(fmt::format("{}: {}", path, gp.error()));
  }
  if (auto checked = kez::sdk::check_gp_contents(*gp); !checked) {
    return fail(fmt::format("{}: {}", path, checked.error()));
  }
  // listing owns the disassembly, so output, a view, stays valid until the write. The other
  // commands view gp directly.
  std::string listing;
  std::string_view output;
  if (command == "extract") {
    // The object's raw bytes are written unchanged.
    output = {reinterpret_cast<const char*>(gp->object.data()), gp->object.size()};
  } else if (command == "metadata") {
    output = gp->metadata;
  } else {
    auto disassembled = kez::sdk::disassemble_object(gp->object);
    if (!disassembled) {
      return fail(fmt::format("{}: {}", path, disassembled.error()));
    }
    listing = std::move(*disassembled);
    output = listing;
  }
  // write_all takes the descriptor itself; "standard output" is the name used in its error.
  if (auto written = kez::base::write_all(STDOUT_FILENO, output, "standard output"); !written) {
    return fail(written.error());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Through guarded, an exception leaving run ends the tool with one line and status 1.
  return kez::sdk::tool::guarded("sov-objdump", [&] { return run(argc, argv); });
}
