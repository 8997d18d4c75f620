#include "commands.hpp"

#include <exception>

#include "kez/cli/parse.hpp"

namespace kez::inspect {

void register_commands(CLI::App& app, Output& output) {
  register_topology_command(app, output);
  register_plan_command(app, output);
  register_graph_command(app, output);
  register_lower_command(app, output);
  register_package_command(app, output);
  register_timeline_command(app, output);
}

int run(CLI::App& app, Output& output, int argc, char** argv) {
  try {
    if (const auto status = cli::parse(app, argc, argv, output.out, output.err)) {
      return *status;
    }
  } catch (const std::exception& error) {
    // Whatever a command did not foresee still ends in one line, not an abort.
    output.err << error.what() << '\n';
    return kExitFailure;
  }
  return output.exit_code;
}

}  // namespace kez::inspect
