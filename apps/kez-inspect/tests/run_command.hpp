/*
 * Builds a CLI::App with the kez-inspect commands registered on string streams, runs one argument
 * list through inspect::run, and returns the status and both captured streams.
 */
#pragma once

// Runs one kez-inspect command line in-process, as main.cpp does, with its
// output captured.

#include <CLI/CLI.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"

namespace kez::inspect::testing {

// The exit status of one run and the text it wrote to each stream.
struct Outcome {
  int code = 0;
  std::string out;
  std::string err;
};

inline Outcome run_command(
    std::vector<std::string> args,
    const acceptance::CaseRegistry& cases = acceptance::CaseRegistry::standard()) {
  std::ostringstream out;
  std::ostringstream err;
  Output output{out, err, 0, cases};
  CLI::App app{"test", "kez-inspect"};
  // Exactly one top-level command must be given.
  app.require_subcommand(1);
  register_commands(app, output);
  // argv[0] is the program name; args is taken by value, so this insertion changes only the copy.
  args.insert(args.begin(), "kez-inspect");
  // argv points into the strings of args, which stay alive until run returns.
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  Outcome result;
  result.code = inspect::run(app, output, static_cast<int>(argv.size()), argv.data());
  result.out = out.str();
  result.err = err.str();
  return result;
}

}  // namespace kez::inspect::testing
