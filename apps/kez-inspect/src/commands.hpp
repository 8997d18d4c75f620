#pragma once

// The command families of kez-inspect. Each family registers its subcommands
// on the application in its own file; main.cpp calls one function per family.

#include <CLI/CLI.hpp>

#include <ostream>

#include "kez/acceptance/cases.hpp"

namespace kez::inspect {

// Exit statuses: success is 0.
inline constexpr int kExitFailure = 1;  // the command failed; its message went to `err`
inline constexpr int kExitUsage = 2;    // a command-line mistake (kez::cli::kExitUsage)

// Where commands write, and the exit status of the command that ran: 0, or
// kExitFailure after an error's display text went to `err`; and the
// acceptance cases the commands offer.
struct Output {
  std::ostream& out;
  std::ostream& err;
  int exit_code = 0;
  const acceptance::CaseRegistry& cases = acceptance::CaseRegistry::standard();
};

// `topology [--json]`: the physical tile of every logical tile of k910.
void register_topology_command(CLI::App& app, Output& output);

// `plan point-to-point ...` and `plan multicast ...`: exchange rows as the
// planner returns them.
void register_plan_command(CLI::App& app, Output& output);

// `graph --case NAME [--json]`: counts and output names of an acceptance case.
void register_graph_command(CLI::App& app, Output& output);

// `lower --case NAME [--tile T] [--json]`: every exchange phase's composed
// per-tile programs and cost, or one tile's lowered step list.
void register_lower_command(CLI::App& app, Output& output);

// `package --case NAME --sdk DIR [--tile P] [--json]`: the case packaged with
// kernels built by the SDK at DIR, or one physical tile's segments and program.
void register_package_command(CLI::App& app, Output& output);

// `timeline --case NAME --phase N [--tiles LIST] [-o FILE]`: one exchange
// phase drawn as an SVG, a row per tile and cycles across.
void register_timeline_command(CLI::App& app, Output& output);

// Every command family, as the tool offers them.
void register_commands(CLI::App& app, Output& output);

// Parses `argv` and runs the chosen command; the process exit status. Help
// goes to `out` with status 0. A command-line mistake is one line on `err`
// ending in a hint that names the command's help, status kExitUsage; an
// exception out of a command is one line on `err`, status kExitFailure.
int run(CLI::App& app, Output& output, int argc, char** argv);

}  // namespace kez::inspect
