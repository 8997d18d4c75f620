// kez-inspect: looks inside the stack's encodings for engineers bringing it
// up. Each command family registers itself from its own file.

#include <CLI/CLI.hpp>

#include <iostream>

#include "commands.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Inspect the kez stack's exchange encoding", "kez-inspect"};
  app.require_subcommand(1);
  kez::inspect::Output output{std::cout, std::cerr};
  kez::inspect::register_commands(app, output);
  return kez::inspect::run(app, output, argc, argv);
}
