// sovc --target kez21 -O2 [flags] SRC -o OUT.gp
// Assembles one tile assembly source into a `.gp` file (object + metadata).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kez/base/file_io.hpp"
#include "kez/sdk/compile.hpp"
#include "tool_support.hpp"

namespace {

using kez::sdk::tool::kFailure;

// Shown only for a lone --help or -h argument.
constexpr std::string_view kHelp =
    R"(Usage: sovc --target kez21 [-O0|-O1|-O2|-O3] [-g] [-Werror] SRC -o OUT.gp

Assembles one tile assembly source into a .gp file: a little-endian ELF32
relocatable object for the kez21 target with its metadata.

Exit status: 0 assembled, 1 an assembly error or an unreadable or unwritable
file (one line on standard error each), 2 a command-line mistake.
)";

int usage(const std::string& message) { return kez::sdk::tool::usage("sovc", message); }

// Reports the message as given. Read and write errors get their "sovc: " prefix at the call sites;
// compile errors do not.
int fail(const std::string& message) {
  kez::sdk::tool::report(message);
  return kFailure;
}

// Arguments may come in any order. A later --target, -o or -O replaces an earlier one, while -g
// and -Werror are collected in order, repeats included.
int run(int argc, char** argv) {
  if (kez::sdk::tool::asks_for_help(argc, argv)) {
    return kez::sdk::tool::help("sovc", kHelp);
  }
  std::optional<std::string> target;
  std::optional<std::string> output;
  std::optional<std::string> source;
  std::string optimization = "-O2";
  std::vector<std::string> flags;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--target" || arg == "-o") {
      // "-o" or "--target" as the last argument has no value, which is a usage mistake.
      if (i + 1 >= argc) {
        return usage(fmt::format("{} needs a value", arg));
      }
      (arg == "-o" ? output : target) = argv[++i];
    } else if (arg.starts_with("--target=")) {
      // Skips the nine bytes of "--target="; an empty value fails below as the unsupported target
      // ''.
      target = std::string{arg.substr(9)};
    } else if (arg == "-O0" || arg == "-O1" || arg == "-O2" || arg == "-O3") {
      optimization = std::string{arg};
    } else if (arg == "-g" || arg == "-Werror") {
      flags.emplace_back(arg);
    } else if (arg.starts_with("-") && arg != "-") {
      return usage(fmt::format("unknown option '{}'", arg));
    } else if (source) {
      return usage(fmt::format("more than one source: '{}' and '{}'", *source, arg));
    } else {
      source = std::string{arg};
    }
  }
  // Checked in this order, so when several are missing the target is reported first.
  if (!target) {
    return usage("missing --target");
  }
  if (*target != "kez21") {
    return usage(fmt::format("unsupported target '{}' (supported: kez21)", *target));
  }
  if (!source) {
    return usage("missing source file");
  }
  if (!output) {
    return usage("missing -o OUT.gp");
  }

  auto text = kez::base::read_file(*source);
  if (!text) {
    return fail("sovc: " + text.error());
  }
  // The source text is moved into the compile, and the source path and options go along with it.
  const auto gp = kez::sdk::compile_gp(std::move(*text), {*source, *target, optimization, flags});
  if (!gp) {
    return fail(gp.error());
  }
  // Whatever was at the output path stays as it was unless the whole new file is in place.
  if (auto written = kez::base::write_file(*output, *gp); !written) {
    return fail("sovc: " + written.error());
  }
  return 0;
}

}  // namespace

// guarded turns an exception escaping run into one line and status 1.
int main(int argc, char** argv) {
  return kez::sdk::tool::guarded("sovc", [&] { return run(argc, argv); });
}
