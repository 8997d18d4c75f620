#include "commands.hpp"

namespace kez::inspect {

void register_commands(CLI::App& app, Output& output) {
  register_topology_command(app, output);
  register_plan_command(app, output);
  register_graph_command(app, output);
  register_lower_command(app, output);
  register_package_command(app, output);
}

int run(CLI::App& app, Output& output, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error, output.out, output.err);
  }
  return output.exit_code;
}

}  // namespace kez::inspect
