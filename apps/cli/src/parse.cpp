#include "kez/cli/parse.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace kez::cli {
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

// What is wrong, in the programs' own words. CLI11 reports a missing or
// unknown command only as "A subcommand is required", lists unexpected
// arguments last to first and words a missing or repeated value as "--case: 1
// required CASE missing" or "--case: At Most 1 required but received 2";
// these are restated.
std::string what_is_wrong(CLI::App& app, CLI::App& command, const CLI::ParseError& error) {
  const auto choices = command.get_subcommands([](const CLI::App*) { return true; });
  if (!choices.empty() && command.get_require_subcommand_min() > 0 &&
      command.get_subcommands().empty()) {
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

std::string usage_line(const std::string& program, const std::string& message,
                       const std::string& command) {
  return fmt::format("{}: {}; see '{} --help'", program, message, command);
}

std::optional<int> parse(CLI::App& app, int argc, char** argv, std::ostream& out,
                         std::ostream& err) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& help) {
    return app.exit(help, out, err);
  } catch (const CLI::ParseError& error) {
    CLI::App& command = *innermost_command(app);
    err << usage_line(app.get_name(), what_is_wrong(app, command, error), command_path(command))
        << '\n';
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace kez::cli
