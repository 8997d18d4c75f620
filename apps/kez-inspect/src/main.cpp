// kez-inspect: looks inside the stack's encodings for engineers bringing it
// up. Each command family registers itself from its own file.

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <iostream>
#include <sstream>

#include "commands.hpp"
#include "kez/base/file_io.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Inspect the kez stack's exchange encoding", "kez-inspect"};
  app.require_subcommand(1);
  // Standard output is collected and written once at the end, so that a
  // single checked write covers every byte (a full disk, a closed pipe).
  std::ostringstream out;
  kez::inspect::Output output{out, std::cerr};
  kez::inspect::register_commands(app, output);
  const int status = kez::inspect::run(app, output, argc, argv);
  if (const auto written = kez::base::write_all(STDOUT_FILENO, out.view(), "standard output");
      !written) {
    std::cerr << written.error() << '\n';
    return kez::inspect::kExitFailure;
  }
  return status;
}
