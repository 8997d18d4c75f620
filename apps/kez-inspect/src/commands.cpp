#include "commands.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace kez::inspect {
namespace {

// The innermost command the parser had entered when it stopped.
CLI::App* innermost_command(CLI::App& app) {
  CLI::App* command = &app;
  while (!command->get_subcommands().empty()) {
    command = command->get_subcommands().front();
  }
  return command;
}

std::string command_path(const CLI::App& command) {
  std::string path = command.get_name();
  for (const CLI::App* parent = command.get_parent(); parent != nullptr;
       parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return path;
}

// One line for a command-line mistake. CLI11 reports a missing or unknown
// command only as "A subcommand is required", lists unexpected arguments last
// to first and words a missing or repeated value as "--case: 1 required CASE
// missing" or "--case: At Most 1 required but received 2"; these are restated.
std::string usage_message(CLI::App& app, CLI::App& command, const CLI::ParseError& error) {
  const auto choices = command.get_subcommands([](const CLI::App*) { return true; });
  if (!choices.empty() && command.get_subcommands().empty()) {
    std::vector<std::string> names;
    for (const auto* choice : choices) {
      names.push_back(choice->get_name());
    }
    for (const auto& argument : command.remaining()) {
      if (!argument.starts_with('-')) {
        return fmt::format("unknown command '{}'; the commands are: {}", argument,
                           fmt::join(names, ", "));
      }
    }
    return fmt::format("missing command; the commands are: {}", fmt::join(names, ", "));
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const auto extras = app.remaining(true);
    if (!extras.empty()) {
      return fmt::format("unexpected argument '{}'", extras.front());
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    const std::string_view text = error.what();
    const auto option = text.substr(0, text.find(": "));
    if (option.size() < text.size() && text.ends_with(" missing")) {
      return fmt::format("{} needs a value", option);
    }
    if (option.size() < text.size() && text.find(": At Most ") != std::string_view::npos) {
      return fmt::format("{} is given more than once", option);
    }
  }
  return error.what();
}

}  // namespace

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
    app.parse(argc, argv);
  } catch (const CLI::Success& help) {
    return app.exit(help, output.out, output.err);
  } catch (const CLI::ParseError& error) {
    CLI::App& command = *innermost_command(app);
    output.err << usage_message(app, command, error) << '\n'
               << fmt::format("Run '{} --help' for usage.\n", command_path(command));
    return kExitUsage;
  } catch (const std::exception& error) {
    // Whatever a command did not foresee still ends in one line, not an abort.
    output.err << error.what() << '\n';
    return kExitFailure;
  }
  return output.exit_code;
}

}  // namespace kez::inspect
